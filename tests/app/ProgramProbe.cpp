// A program made of orvane's own composition root, ending as orvane does, for the tests
// that need a process of their own. Each scenario leaves something behind at the moment
// its work is done:
//   report-then-dispose  an interface report arms the connectivity service's settle
//                        timer, then the services are disposed in their order;
//   report-at-the-end    the same report, and the application goes with the timer armed
//                        (a process-wide service's destructor then runs after it);
//   stalled-write PATH   a whole-file write of PATH whose temporary is a fifo nobody reads;
//   time-sync-at-start   the program's own services registered, its error log started,
//                        and the first time synchronisation run as a card's start runs
//                        it, then the services disposed.
// Exit code 0 when the scenario ended as it must, 2 for an unknown scenario, 3 when the
// disposal left the settle timer or the watch behind.
#include "app/CompositionRoot.h"
#include "async/Files.h"
#include "async/Scheduler.h"
#include "lifecycle/ServiceLifecycle.h"
#include "services/net/ConnectivityService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/time/TimeService.h"
#include "support/FakeInterfaceMonitor.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace orvane;

// A resolver that never answers: no probe finishes before the end.
class SilentResolver final : public HostResolver {
public:
    Task<std::vector<QHostAddress>> lookup(QString) override
    {
        const std::shared_ptr<Scheduler> scheduler = Scheduler::system();
        co_await scheduler->sleep(std::chrono::hours(1));
        co_return std::vector<QHostAddress>{};
    }
};

std::shared_ptr<test::FakeInterfaceMonitor> monitor()
{
    static const auto one = [] {
        auto made = std::make_shared<test::FakeInterfaceMonitor>();
        made->kinds = {InterfaceKind::ethernet};
        return made;
    }();
    return one;
}

// Process-wide, as the program's own instance: destroyed after the application object.
std::shared_ptr<ConnectivityService> connectivity()
{
    static const auto instance = std::make_shared<ConnectivityService>(std::make_shared<SilentResolver>(),
                                                                       Scheduler::system(), monitor());
    return instance;
}

// The timer the report armed: the one timer child of the application.
QPointer<QTimer> reportNow(QCoreApplication& app)
{
    connectivity();
    monitor()->report();
    const auto timers = app.findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
    return timers.size() == 1 ? QPointer<QTimer>(timers.front()) : QPointer<QTimer>();
}

void quitSoon(QCoreApplication& app)
{
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
}

int reportThenDispose(QCoreApplication& app)
{
    auto& registry = ServiceRegistry::instance();
    registry.registerLazy<ConnectivityService>([] { return connectivity(); });
    const QPointer<QTimer> settle = reportNow(app);
    if (!settle)
        return 3;
    auto disposing = [](ServiceRegistry& services, QCoreApplication& application) -> Task<> {
        auto shutdown = shutdownServices(services);
        co_await shutdown;
        quitSoon(application);
    };
    auto running = disposing(registry, app);
    app.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (settle || monitor()->watched())
        return 3;
    std::puts("disposed: the settle timer went before the application");
    return 0;
}

int reportAtTheEnd(QCoreApplication& app)
{
    if (!reportNow(app))
        return 3;
    quitSoon(app);
    app.exec();
    return 0;
}

int stalledWrite(QCoreApplication& app, const QString& path)
{
    auto write = [path] { writeFileWhole(path, QByteArray("{\"lastSyncAttemptTime\":\"2024-05-01T12:00:00.000\"}")); };
    spawn(runOnWorker(write), "INTERNAL_ERROR", "ProgramProbe.stalledWrite");
    quitSoon(app);
    app.exec();
    return 0;
}

int timeSyncAtStart(QCoreApplication& app)
{
    auto& registry = ServiceRegistry::instance();
    registerServices(registry);
    startErrorLog(registry);
    auto syncing = [](ServiceRegistry& services, QCoreApplication& application) -> Task<> {
        auto time = services.get<TimeService>();
        auto first = time->ensureStarted();
        co_await first;
        auto shutdown = shutdownServices(services);
        co_await shutdown;
        quitSoon(application);
    };
    auto running = syncing(registry, app);
    app.exec();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string scenario = argc > 1 ? argv[1] : "";
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    int code = 2;
    if (scenario == "report-then-dispose")
        code = reportThenDispose(*app);
    else if (scenario == "report-at-the-end")
        code = reportAtTheEnd(*app);
    else if (scenario == "time-sync-at-start")
        code = timeSyncAtStart(*app);
    else if (scenario == "stalled-write" && argc > 2)
        code = stalledWrite(*app, QString::fromLocal8Bit(argv[2]));
    std::fflush(stdout);
    return finishProgram(code);
}
