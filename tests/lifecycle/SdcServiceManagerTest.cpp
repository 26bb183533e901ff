/*
 * Exercises starting, stopping and restarting a server on real TCP ports, while time is driven by
 * a manual scheduler. The fixture gives each test its own port, one server and a manager that
 * reaches the server and the state record through callbacks. A typical test follows the status
 * stream, runs a start or stop task to its end, flushes the scheduler and then compares messages,
 * running flags and the port itself. The restart tests add a registry-wide restart, polled while
 * virtual time is moved forward.
 */
#include "lifecycle/SdcServiceManager.h"

#include "lifecycle/Initializer.h"
#include "lifecycle/ServiceLifecycle.h"
#include "server/SdcServer.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/AppStateManager.h"
#include "services/state/ProgressService.h"
#include "support/FakePcsc.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"
#include "support/Wait.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::runTask;
namespace text = sdc_manager_text;

// A port no one listens on now (the system's pick), never the product's default.
quint16 freePort()
{
    // The probe closes when the function returns, which frees the number for the caller to bind;
    // the port is read before that.
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QHostAddress::AnyIPv4), 0))
        throw std::runtime_error("no free port");
    return probe.serverPort();
}

// Another program's listener: no shared binding, so the port is closed to the server.
std::unique_ptr<QTcpServer> exclusiveListener(quint16 port)
{
    auto listener = std::make_unique<QTcpServer>();
    if (!listener->listen(QHostAddress(QHostAddress::AnyIPv4), port))
        return nullptr;
    // The port stays held as long as the caller keeps this pointer. Null means the bind failed, so
    // tests use the result both to occupy a port and to ask whether someone holds it.
    return listener;
}

// The subscribed callback keeps the address of this log, so a log must not be copied or moved once
// it follows a stream.
struct StatusLog {
    std::vector<std::string> messages;
    Subscription subscription;
    void follow(Broadcast<std::string>& stream)
    {
        subscription = stream.subscribe([this](const std::string& m) { messages.push_back(m); });
    }
};

// The constructor body runs after all member initializers, so port is already chosen when
// makeServer reads it, although it is declared after appState.
class SdcServiceManagerTest : public ::testing::Test {
protected:
    SdcServiceManagerTest()
    {
        registry.registerLazy<ProgressService>([] { return std::make_shared<ProgressService>(); });
        appState = AppStateManager::create(scheduler, registry);
        scheduler->advance(0ms);
        server = makeServer(std::to_string(port));
        // Both callbacks read the fixture's members when called, through a raw this, so the
        // manager must not be used after the fixture is gone.
        manager = std::make_shared<SdcServiceManager>([this] { return server; }, [this] { return appState; });
    }
    ~SdcServiceManagerTest() override
    {
        // Runs after every test, also where the server never started or has already been stopped,
        // so stop() has to accept both.
        server->stop();
        scheduler->flush();
    }

    std::shared_ptr<SdcServer> makeServer(const std::string& portText)
    {
        auto handlers = [this] {
            // Counts calls of the factory, not server objects: tests expect 0 after a refused
            // start and 1 for each start that binds.
            ++handlersMade;
            return http::Handler([](const http::Request&) -> Task<http::Response> { co_return http::Response(); });
        };
        return std::make_shared<SdcServer>(handlers, scheduler, portText);
    }

    // The state record once the merged changes are published.
    bool stateSaysRunning()
    {
        scheduler->advance(AppStateManager::kPublishDelay);
        return appState->currentState().isServerRunning;
    }
    std::string runningText() const { return text::kRunningPrefix + std::to_string(port); }

    ServiceRegistry registry;
    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create();
    std::shared_ptr<AppStateManager> appState;
    const quint16 port = freePort();
    int handlersMade = 0;
    std::shared_ptr<SdcServer> server;
    std::shared_ptr<SdcServiceManager> manager;
    StatusLog status;
};

TEST_F(SdcServiceManagerTest, StartBindsTheConfiguredPortAndMarksTheServerRunning)
{
    // Following before the start lets the log catch the first message. Comparing the whole vector
    // later also proves that nothing else was published.
    status.follow(manager->status());
    runTask(manager->start());
    scheduler->flush();

    EXPECT_TRUE(manager->isRunning());
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(server->port(), port);
    EXPECT_EQ(exclusiveListener(port), nullptr) << "the server does not hold its port";
    EXPECT_EQ(status.messages, std::vector<std::string>{runningText()});
    EXPECT_TRUE(stateSaysRunning());
}

TEST_F(SdcServiceManagerTest, PortTakenByAnotherListenerIsReportedAndLeavesTheServerStopped)
{
    const auto other = exclusiveListener(port);
    ASSERT_NE(other, nullptr);
    status.follow(manager->status());
    // A taken port is not an exception for the caller of start(); it shows up as a status message
    // and a manager that is not running.
    EXPECT_NO_THROW(runTask(manager->start()));
    scheduler->flush();

    EXPECT_EQ(
        status.messages,
        std::vector<std::string>{std::string(text::kPortPrefix) + std::to_string(port) + text::kNotAvailableSuffix});
    EXPECT_FALSE(manager->isRunning());
    EXPECT_FALSE(server->isRunning());
    // Zero means the start gave up before it asked for request handlers.
    EXPECT_EQ(handlersMade, 0);
    EXPECT_FALSE(stateSaysRunning());
}

TEST_F(SdcServiceManagerTest, PortHeldByAnotherEsdcOfTheSameUserIsTaken)
{
    // Another home, another card, the same user and the same configured port: the POS
    // connections must not be split between two E-SDCs.
    const auto other = makeServer(std::to_string(port));
    other->start();
    ASSERT_TRUE(other->isRunning());
    EXPECT_FALSE(server->isPortAvailable());
    status.follow(manager->status());
    EXPECT_NO_THROW(runTask(manager->start()));
    scheduler->flush();
    EXPECT_FALSE(manager->isRunning());
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(
        status.messages,
        std::vector<std::string>{std::string(text::kPortPrefix) + std::to_string(port) + text::kNotAvailableSuffix});
    // The fixture's destructor stops only its own server, so this one is stopped here.
    other->stop();
}

TEST_F(SdcServiceManagerTest, TwoOverlappingStartsBindOnce)
{
    status.follow(manager->status());
    // Both tasks are made before either is run to its end. One handler set and one message show
    // that the second start neither bound nor announced anything again.
    auto first = manager->start();
    auto second = manager->start();
    runTask(std::move(first));
    runTask(std::move(second));
    scheduler->flush();

    EXPECT_EQ(handlersMade, 1);
    EXPECT_TRUE(manager->isRunning());
    EXPECT_EQ(status.messages, std::vector<std::string>{runningText()});
}

TEST_F(SdcServiceManagerTest, StopPublishesServerStoppedAndAStartAfterItServesANewStatusStream)
{
    runTask(manager->start());
    // Followed after the start, so the expected list holds the stop message alone.
    status.follow(manager->status());
    runTask(manager->stop());
    scheduler->flush();
    EXPECT_EQ(status.messages, std::vector<std::string>{text::kStopped});
    EXPECT_FALSE(manager->isRunning());
    EXPECT_FALSE(server->isRunning());
    // The listener is a temporary that closes at the end of this statement; if it were kept, the
    // start below would find the port taken.
    EXPECT_NE(exclusiveListener(port), nullptr) << "the port was not released";
    EXPECT_FALSE(stateSaysRunning());

    // Stopping closed the old stream, so a new one must exist before next subscribes. The first
    // log stays on the old stream and must not grow.
    manager->ensureStatusStream();
    StatusLog next;
    next.follow(manager->status());
    runTask(manager->start());
    scheduler->flush();
    EXPECT_EQ(next.messages, std::vector<std::string>{runningText()});
    EXPECT_EQ(status.messages, std::vector<std::string>{text::kStopped}) << "the closed stream got more";
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(handlersMade, 2);
    EXPECT_TRUE(stateSaysRunning());
}

TEST_F(SdcServiceManagerTest, StopWithoutAServerPublishesNothing)
{
    status.follow(manager->status());
    // The fixture has a server object, but it was never started, so there is no stop to announce.
    runTask(manager->stop());
    scheduler->flush();
    EXPECT_TRUE(status.messages.empty());
    EXPECT_FALSE(manager->isRunning());
}

TEST_F(SdcServiceManagerTest, PortAvailabilityProbesTheConfiguredPortAndNeverFails)
{
    // takenByAnother occupies the port in other, whatever portText says, so it fits only rows
    // whose text is that port.
    struct Case {
        const char* name;
        std::string portText;
        bool takenByAnother;
        bool available;
    };
    const quint16 other = freePort();
    // "80a" would pass as 80 if parsing ended at the first bad character, and 65536 is one above
    // the largest 16-bit port, 65535.
    const std::vector<Case> cases = {
        {"free port", std::to_string(other), false, true},
        {"port held by another listener", std::to_string(other), true, false},
        {"not a port", "80a", false, false},
        {"beyond the port range", "65536", false, false},
        {"empty", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round of the loop, so a held port is free again for the next row.
        const auto holder = c.takenByAnother ? exclusiveListener(other) : nullptr;
        ASSERT_EQ(c.takenByAnother, holder != nullptr);
        const auto probed = makeServer(c.portText);
        EXPECT_EQ(probed->isPortAvailable(), c.available);
        EXPECT_FALSE(probed->isRunning());
    }
    // The probe leaves the port free for the server itself.
    const auto probed = makeServer(std::to_string(other));
    ASSERT_TRUE(probed->isPortAvailable());
    EXPECT_NE(exclusiveListener(other), nullptr);
}

// --- The operator's service restart, on a registry of the test's own.

class ServiceRestartTest : public SdcServiceManagerTest {
protected:
    // The restart as a task looked at later, with what it told the operator.
    std::unique_ptr<test::Pending<bool>> startRestart(std::function<void(ServiceRegistry&)> registerServices)
    {
        RestartCallbacks callbacks;
        callbacks.onProgress = [this](const std::string& text) { progress.push_back(text); };
        callbacks.onError = [this](const std::string& text) { errors.push_back(text); };
        // Turns the restart into a task with a value and lets its exception through. The restart
        // is a parameter, not a capture, because the coroutine frame keeps parameters while the
        // lambda itself ends with this function.
        auto run = [](Task<> restart) -> Task<bool> {
            co_await restart;
            co_return true;
        };
        auto restart = restartServices(registry, std::move(registerServices), callbacks, *scheduler);
        return std::make_unique<test::Pending<bool>>(run(std::move(restart)));
    }
    std::vector<std::string> progress;
    std::vector<std::string> errors;
};

TEST_F(ServiceRestartTest, ServerThatDoesNotComeBackFailsTheRestartWithItsReason)
{
    // Held to the end of the test, so the server cannot bind at any point of the restart.
    const auto other = exclusiveListener(port);
    ASSERT_NE(other, nullptr);
    // The manager is registered by the restart's own callback; the fixture's manager is not in the
    // registry.
    auto restart = startRestart([this](ServiceRegistry& r) {
        r.registerLazy<SdcServiceManager>([this] {
            return std::make_shared<SdcServiceManager>([this] { return server; }, [this] { return appState; });
        });
    });
    // Each poll moves virtual time by 100 ms, so steps that wait on the scheduler can go on.
    ASSERT_TRUE(test::waitUntil([&] {
        scheduler->advance(100ms);
        return restart->done();
    }));
    const std::string reason = std::string(text::kPortPrefix) + std::to_string(port) + text::kNotAvailableSuffix;
    // Caught by hand to compare the text: the exception carries the server's reason, and the
    // operator's error is the same text with kFailed in front.
    try {
        restart->get();
        FAIL() << "the restart reported success without a server";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), restart_text::kServerNotRestarted + reason);
    }
    EXPECT_EQ(
        errors,
        std::vector<std::string>{std::string(restart_text::kFailed) + restart_text::kServerNotRestarted + reason});
    EXPECT_NE(progress.back(), restart_text::kCompleted);
}

TEST_F(ServiceRestartTest, RestartStillUnderWayAfterThirtySecondsFailsWithTheTimeOut)
{
    // A service whose creation (on its disposal) waits an hour of virtual time.
    registry.registerLazyAsync<Initializer>([this]() -> Task<std::shared_ptr<Initializer>> {
        co_await scheduler->sleep(1h);
        throw std::runtime_error("never made");
    });
    auto restart = startRestart([](ServiceRegistry&) {});
    // 29 s and then 1 s make exactly 30 s. The real 50 ms of events in between would let a too
    // early time-out show itself.
    scheduler->advance(29s);
    test::processEventsFor(50ms);
    EXPECT_FALSE(restart->done());
    scheduler->advance(1s);
    ASSERT_TRUE(restart->wait());
    EXPECT_THROW(restart->get(), std::runtime_error);
    EXPECT_EQ(errors, std::vector<std::string>{std::string(restart_text::kFailed) + restart_text::kTimeout});

    // The steps go on to their end; until they have, another restart is refused.
    auto second = startRestart([](ServiceRegistry&) {});
    // No virtual time is advanced here: the refusal must come at once, not after a wait.
    ASSERT_TRUE(second->wait());
    EXPECT_THROW(second->get(), std::runtime_error);
    EXPECT_EQ(errors.back(), std::string(restart_text::kFailed) + restart_text::kAlreadyRunning);
    // Takes the clock past the one-hour sleep, so the creation throws and the first restart's
    // steps can end.
    scheduler->advance(1h);
    test::processEventsFor(100ms);
    auto third = startRestart([](ServiceRegistry&) {});
    ASSERT_TRUE(test::waitUntil([&] {
        scheduler->advance(100ms);
        return third->done();
    }));
    // The third restart is expected to fail as well; what counts is that its error is no longer
    // the refusal.
    EXPECT_THROW(third->get(), std::runtime_error);
    EXPECT_NE(errors.back(), std::string(restart_text::kFailed) + restart_text::kAlreadyRunning) << errors.back();
}

} // namespace
} // namespace orvane
