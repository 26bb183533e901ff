/*
 * Takes the program from command line to exit: it guards against a second instance, registers the
 * services, brings them up and disposes of them in a fixed order. Registration mostly stores
 * creators, so the services find each other through the registry when they are needed. Application
 * drives this with two coroutines, one for start-up and one for shutdown, started by start() and
 * requestStop(). Failures of optional parts are logged where they occur, while others end up in
 * reportRootError, so neither coroutine lets an exception out of its main work.
 */
#include "services/lifecycle/Startup.h"

#include "orvane/BuildSettings.h"
#include "services/AppStateManager.h"
#include "services/ConnectivityService.h"
#include "services/CrashReporter.h"
#include "services/DocumentsPath.h"
#include "services/EnvService.h"
#include "services/ErrorHandler.h"
#include "services/ErrorLogService.h"
#include "services/FileService.h"
#include "services/MrcService.h"
#include "services/NotificationService.h"
#include "services/OperatorInterface.h"
#include "services/ProgressService.h"
#include "services/SecureStorage.h"
#include "services/SecureStorageService.h"
#include "services/ServiceRegistry.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>

#include <functional>
#include <string>
#include <vector>

namespace orvane {

const char* const kUsageText =
    "Usage: orvane [--headless]\n"
    "  --headless   run the services without the operator window (also chosen when\n"
    "               there is no display), until SIGTERM or SIGINT\n"
    "  --help       show this text\n";

StartupOptions parseStartupOptions(const QStringList& arguments)
{
    StartupOptions options;
    // The first argument is the program's own name and is skipped. Arguments not recognised here
    // are ignored without an error.
    for (const QString& argument : arguments.mid(1)) {
        if (argument == QLatin1String("--headless"))
            options.headless = true;
        else if (argument == QLatin1String("--help") || argument == QLatin1String("-h"))
            options.showHelp = true;
    }
    return options;
}

bool displayAvailable()
{
    // One of the two variables is enough, for X11 or Wayland. A variable that is set but empty
    // counts as absent.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void reportRootError(std::exception_ptr error, const std::string& where)
{
    // The error goes to the local log before the crash reporter, so it is on record there even
    // when reporting is off.
    qCritical().noquote() << QString::fromStdString(where + ": Caught error in my root zone. " + errorText(error));
    CrashReporter::instance().captureException(error);
}

namespace {

std::shared_ptr<Scheduler> scheduler()
{
    return Scheduler::system();
}

// The uid of the configured card, for error-log entries.
std::optional<std::string> configuredCardUid()
{
    // The error log receives this function, not a uid, so the card is looked up at the time of the
    // call. Having no EnvService, no configuration or no context gives no uid instead of an error.
    auto& registry = ServiceRegistry::instance();
    if (!registry.isRegistered<EnvService>())
        return std::nullopt;
    const auto env = registry.get<EnvService>();
    if (!env->isConfigured())
        return std::nullopt;
    const auto context = env->environmentContext();
    return context ? std::optional(context->uid) : std::nullopt;
}

} // namespace

void registerServices(ServiceRegistry& registry)
{
    // FileService stands for the whole set: it is registered first below, so finding it means an
    // earlier call has already run and nothing is registered twice.
    if (registry.isRegistered<FileService>())
        return;
    registry.registerLazy<FileService>([] { return std::make_shared<FileService>(); });
    registry.registerLazy<ConnectivityService>([] { return ConnectivityService::processInstance(); });
    // The wrappers made here all work on the one SecureStorage instance.
    registry.registerFactory<SecureStorageService>(
        [] { return std::make_shared<SecureStorageService>(SecureStorage::instance()); });
    registry.registerLazy<ProgressService>([] { return std::make_shared<ProgressService>(); });
    registry.registerLazy<NotificationService>([] { return std::make_shared<NotificationService>(scheduler()); });
    registry.registerLazy<MrcService>([] { return std::make_shared<MrcService>(scheduler()); });
    registry.registerLazy<UpdateService>([] { return std::make_shared<UpdateService>(); });
    registry.registerLazy<CodePushUpdateService>([] { return std::make_shared<CodePushUpdateService>(); });
    // The creator is a coroutine because the log is handed out only after its initialisation has
    // run. It keeps a reference to the registry, which must therefore outlive the registration.
    registry.registerLazyAsync<ErrorLogService>([&registry]() -> Task<std::shared_ptr<ErrorLogService>> {
        auto connectivity = registry.get<ConnectivityService>();
        auto created = ErrorLogService::createInitialized(documentsPath(), connectivity, scheduler(), configuredCardUid);
        co_return co_await created;
    });
    registry.registerLazy<EnvService>([&registry] {
        // MrcService is fetched when a code is asked for, not when EnvService is created, so
        // creating EnvService does not depend on it.
        EnvService::MrcProvider mrc = [](std::optional<std::string> code) -> Task<std::string> {
            auto service = ServiceRegistry::instance().get<MrcService>();
            auto pending = service->getMrc(std::move(code));
            co_return co_await pending;
        };
        return EnvService::create(registry.get<FileService>(), scheduler(), std::move(mrc));
    });
}

namespace {

// Hides the service's type behind two functions, so that services of unrelated types fit into one
// ordered list.
struct Disposal {
    const char* name;
    std::function<bool(ServiceRegistry&)> registered;
    std::function<Task<>(ServiceRegistry&)> dispose;
};

// Builds the list entry for a service of type T. The step gets the service as a shared_ptr, and
// the local copy in the coroutine keeps it alive until the step has completed.
template <typename T>
Disposal disposal(const char* name, std::function<Task<>(std::shared_ptr<T>)> step)
{
    return {name, [](ServiceRegistry& r) { return r.isRegistered<T>(); },
            [step](ServiceRegistry& r) -> Task<> {
                auto service = co_await r.getAsync<T>();
                co_await step(service);
            }};
}

template <typename T>
Disposal skipped(const char* name)
{
    return disposal<T>(name, [name](std::shared_ptr<T>) -> Task<> {
        qDebug().noquote() << QStringLiteral("Skipping %1 - no dispose method").arg(QLatin1String(name));
        co_return;
    });
}

// The fixed order of disposal of the services this build has.
std::vector<Disposal> disposalOrder()
{
    // ErrorLogService comes before ConnectivityService, which it was given at creation. Its step
    // is awaited, so the queued entries and repeat summaries are dealt with before the later
    // services have their turn.
    return {
        skipped<EnvService>("EnvService"),
        disposal<ErrorLogService>("ErrorLogService",
                                  [](std::shared_ptr<ErrorLogService> s) -> Task<> { co_await s->dispose(); }),
        skipped<FileService>("FileService"),
        skipped<ConnectivityService>("ConnectivityService"),
        skipped<SecureStorageService>("SecureStorageService"),
        disposal<ProgressService>("ProgressService", [](std::shared_ptr<ProgressService> s) -> Task<> {
            s->dispose();
            co_return;
        }),
        disposal<NotificationService>("NotificationService", [](std::shared_ptr<NotificationService> s) -> Task<> {
            s->dispose();
            co_return;
        }),
        disposal<MrcService>("MrcService", [](std::shared_ptr<MrcService>) -> Task<> { co_return; }),
        disposal<UpdateService>("UpdateService", [](std::shared_ptr<UpdateService>) -> Task<> { co_return; }),
    };
}

} // namespace

// Disposes of the services one after another, awaiting each step before the next begins.
Task<> shutdownServices(ServiceRegistry& registry)
{
    for (const Disposal& d : disposalOrder()) {
        // The try block is inside the loop, so a service that fails to dispose is logged and the
        // remaining ones still get their turn.
        try {
            if (d.registered(registry))
                co_await d.dispose(registry);
            qDebug().noquote() << QStringLiteral("Disposed %1").arg(QLatin1String(d.name));
        } catch (...) {
            qWarning().noquote() << QStringLiteral("Failed to dispose %1: %2")
                                        .arg(QLatin1String(d.name), QString::fromStdString(errorText(std::current_exception())));
        }
    }
    // Must come after the loop, since the steps look their services up in the registry.
    registry.reset();
}

namespace {

// Crash reporting is optional: a failed start leaves it off and start-up goes on.
void initCrashReporting()
{
    try {
        const std::string release = std::string("orvane@") + build::kVersion + "+" + build::kBuildNumber;
        // A returned text means reporting stays off and is logged as information; an exception is
        // logged as a warning instead.
        const auto off = CrashReporter::instance().initialize(
            {build::kCrashReportDsn, build::kCrashReportEnvironment, release, build::kBuildId});
        if (off)
            qInfo().noquote() << QString::fromStdString(*off);
    } catch (...) {
        qWarning().noquote() << QStringLiteral("Crash reporting could not start: %1")
                                    .arg(QString::fromStdString(errorText(std::current_exception())));
    }
}

// Takes the shared_ptr by value, so the service stays alive while the coroutine is suspended.
Task<> startUpdateService(std::shared_ptr<UpdateService> updates)
{
    if (!updates->isEnabled()) {
        qDebug("UpdateService: disabled (unsupported platform or empty UPDATE_FEED_URL)");
        co_return;
    }
    // Caught here and not in run(), where the same exception would skip the rest of start-up.
    try {
        co_await updates->initialize();
    } catch (...) {
        qDebug().noquote() << QStringLiteral("UpdateService: init failed, auto-update unavailable: %1")
                                  .arg(QString::fromStdString(errorText(std::current_exception())));
    }
}

// A build without the code-push updater sets no patch tag.
void tagCodePushPatch(const std::shared_ptr<CodePushUpdateService>& codePush)
{
    if (!codePush->isAvailable())
        return;
}

// The operator interface's start: the saved language is read from the secure store.
Task<> loadSavedLanguage()
{
    auto storage = ServiceRegistry::instance().get<SecureStorageService>();
    auto pending = storage->loadLanguage();
    // Without a saved language nothing is logged. A failing read is not caught here and reaches
    // the handler in run().
    const auto language = co_await pending;
    if (language)
        qInfo().noquote() << QStringLiteral("Interface language: %1").arg(QString::fromStdString(*language));
}

} // namespace

Application::Application(StartupOptions options) : m_options(options)
{
    // Qt builds the AppDataLocation path from the application name, so this must be set before
    // acquireInstanceLock() may fall back to that folder.
    QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
    // Version, "+" and build number is the form that the error log's appVersionText expects.
    QCoreApplication::setApplicationVersion(QString::fromLatin1(build::kVersion) + QLatin1Char('+')
                                          + QString::fromLatin1(build::kBuildNumber));
}

Application::~Application() = default;

// Returns nothing when the lock was obtained, otherwise a message for the user. The lock is held
// through m_lock, so it lasts until that object is destroyed.
std::optional<std::string> Application::acquireInstanceLock()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/orvane.lock");
    m_lock = std::make_unique<QLockFile>(path);
    // Zero keeps a lock from expiring by age. With QLockFile's default of 30 seconds, a second
    // process could take over from one that has been running longer. A lock left by a process that
    // died on this machine is still recognised by its process id.
    m_lock->setStaleLockTime(0);
    // A timeout of zero makes this a single attempt that does not wait for the other instance to
    // end.
    if (m_lock->tryLock(0))
        return std::nullopt;
    qint64 pid = 0;
    QString host, app;
    m_lock->getLockInfo(&pid, &host, &app);
    m_lock.reset();
    return "Orvane is already running for this user (process " + std::to_string(pid) + ", lock " + path.toStdString()
        + "); only one instance may run at a time.";
}

void Application::start()
{
    spawn(run(), category::kInternal, "Application.start");
}

void Application::requestStop()
{
    if (m_stopping)
        return;
    // Set before the coroutine is started, so a repeated request during shutdown does not dispose
    // of the services a second time.
    m_stopping = true;
    spawn(stop(), category::kInternal, "Application.requestStop");
}

Task<> Application::run()
{
    try {
        // Comes first so that a failure in the steps below can already reach the crash reporter
        // through the catch block.
        initCrashReporting();
        installErrorHandlerAsSpawnReporter();
        auto& registry = ServiceRegistry::instance();
        registerServices(registry);
        AppStateManager::instance();
        tagCodePushPatch(registry.get<CodePushUpdateService>());
        co_await WindowManagerService::instance().initialize();
        // A failed update initialisation is handled inside this call, so start-up goes on without
        // automatic updates.
        co_await startUpdateService(registry.get<UpdateService>());
        qInfo().noquote() << QStringLiteral("Registered services: %1").arg(registry.size());

        // Any one of three conditions is enough: the option was given, no display was found, or
        // the window service is not available. The last is asked only after that service's
        // initialize() has been awaited.
        const bool headless = m_options.headless || !displayAvailable() || !WindowManagerService::instance().isAvailable();
        if (!m_options.headless && displayAvailable())
            qInfo("The operator window is not available in this build; running headless");
        // Set before the language is loaded, so a failing secure store does not leave the
        // application marked as not started.
        m_started = true;
        if (headless)
            qInfo("Orvane is running headless");
        co_await loadSavedLanguage();
    } catch (...) {
        reportRootError(std::current_exception(), "Application.run");
    }
}

Task<> Application::stop()
{
    qInfo("Shutting down");
    try {
        co_await shutdownServices(ServiceRegistry::instance());
        // The state is reset after the services are disposed of, and is skipped when
        // shutdownServices throws.
        AppStateManager::instance()->resetToDefaults();
    } catch (...) {
        reportRootError(std::current_exception(), "Application.stop");
    }
    qInfo("Shutdown complete");
    // Outside the try block, so the event loop is told to end even when shutdown failed. The exit
    // code is 0 in both cases.
    QCoreApplication::exit(0);
}

} // namespace orvane
