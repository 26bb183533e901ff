/*
 * Wires the program's services together, then starts them, restarts them and stops them in order.
 * registerServices() fills the registry with recipes, which fetch other services through small
 * lambdas at the moment of use, so a service that outlives a restart finds its new neighbours.
 * Application::run() sets up error reporting, fills the registry, and then shows the operator
 * window or goes down the headless road. A restart fills the registry again, while function-local
 * statics carry the POS server, the invoice service, the TaxCore transport and the set of packages
 * in flight across it. Application::stop() settles invoices before it takes the services down and
 * leaves the event loop.
 */
#include "app/CompositionRoot.h"

#include "app/StartupSteps.h"
#include "app/TaxCoreLinkAdapter.h"

#include "async/Scheduler.h"
#include "card/CardReaderChannel.h"
#include "card/CardReaderService.h"
#include "card/Pcsc.h"
#include "card/PluginChannel.h"
#include "card/SecureElementService.h"
#include "fiscal_service/InvoiceService.h"
#include "lifecycle/Initializer.h"
#include "lifecycle/SdcServiceManager.h"
#include "lifecycle/ServiceLifecycle.h"
#include "lifecycle/TaxCoreLink.h"
#include "orvane/BuildSettings.h"
#include "secure_element/Certificate.h"
#include "server/InvoiceController.h"
#include "server/Middleware.h"
#include "server/PosApi.h"
#include "server/RootRouter.h"
#include "server/SdcServer.h"
#include "server/StatusController.h"
#include "services/env/EnvService.h"
#include "services/errors/CrashReporter.h"
#include "services/errors/DocumentsPath.h"
#include "services/errors/ErrorHandler.h"
#include "services/errors/ErrorLogService.h"
#include "services/errors/StackTrace.h"
#include "services/net/ConnectivityService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/AppStateManager.h"
#include "services/state/NotificationService.h"
#include "services/state/OperatorInterface.h"
#include "services/state/ProgressService.h"
#include "services/storage/FileService.h"
#include "services/storage/MrcService.h"
#include "services/storage/SecureStorage.h"
#include "services/storage/SecureStorageService.h"
#include "services/time/SntpClient.h"
#include "services/time/TimeService.h"
#include "services/update/CodePushUpdateService.h"
#include "services/update/InstalledBuildService.h"
#include "services/update/UpdateService.h"
#include "taxcore/AuditCycleService.h"
#include "taxcore/LocalAuditService.h"
#include "taxcore/OutboxSyncService.h"
#include "taxcore/PlatformHttpClient.h"
#include "taxcore/TaxCoreService.h"
#include "ui/shell/RegistryUiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/shell/WidgetOperatorInterface.h"
#include "ui/shell/WindowManager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

const char* const kUsageText = "Usage: orvane [--headless]\n"
                               "  --headless   run the services without the operator window (also chosen when\n"
                               "               there is no display), until SIGTERM or SIGINT\n"
                               "  --help       show this text\n";

// Expects the program name as the first entry, which mid(1) drops; an empty list gives the
// defaults. Arguments it does not know are passed over without an error, and order does not
// matter: "orvane --foo -h" sets showHelp alone. It leaves withWindow untouched, as that depends
// on the display and is decided by programOptions().
StartupOptions parseStartupOptions(const QStringList& arguments)
{
    StartupOptions options;
    for (const QString& argument : arguments.mid(1)) {
        if (argument == QLatin1String("--headless"))
            options.headless = true;
        else if (argument == QLatin1String("--help") || argument == QLatin1String("-h"))
            options.showHelp = true;
    }
    return options;
}

// Works from the raw argc and argv, so it can run before an application object exists, which lets
// the caller choose the kind of application from the answer.
StartupOptions programOptions(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    StartupOptions options = parseStartupOptions(arguments);
    // Asking for headless wins over a display that is there, and a missing display wins over not
    // asking. With no arguments and DISPLAY=":0" the window is wanted; with both display variables
    // unset it is not, though headless itself stays false.
    options.withWindow = !options.headless && displayAvailable();
    return options;
}

// A variable that is set but empty counts as unset, so DISPLAY="" alone means no display. This
// looks at the environment and does not try to connect, so run() still checks later whether the
// window really came up.
bool displayAvailable()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Logs the error with the place it surfaced, then hands it to the crash reporter. The caller
// passes a live exception pointer, either from its own catch block or from the spawn failure
// reporter.
void reportRootError(std::exception_ptr error, const std::string& where)
{
    // Taken first, inside the catch that called this: the frames the error came through.
    const std::vector<StackFrame> stack = currentStack();
    qCritical().noquote() << QString::fromStdString(where + ": Caught error in my root zone. " + errorText(error));
    CrashReporter::instance().captureException(error, stack);
}

// Gives errors that escape a spawned task two destinations: the ErrorHandler under the task's own
// category, and the root report under its context. It has to be installed before the first
// spawn(), since nobody awaits such a task and could catch its error.
void installRootSpawnReporter()
{
    setSpawnFailureReporter([](std::exception_ptr error, const std::string& category, const std::string& context) {
        ErrorHandler::handle(error, category, context);
        reportRootError(error, context);
    });
}

// Returns the exit code when the worker threads end within the bound, so that main can unwind
// normally. Otherwise it does not return at all, so a caller must not count on code placed after
// it.
int finishProgram(int code, std::chrono::milliseconds bound)
{
    if (waitForProgramWorkers(bound))
        return code;
    qWarning().noquote() << QString::fromLatin1(exit_text::kWorkLeftBehind).arg(bound.count());
    // No destructor may run beside a thread that can still use what it frees.
    std::fflush(nullptr);
    // _Exit runs neither destructors nor atexit handlers, and it need not flush stdio buffers,
    // which is why every output stream is flushed first.
    std::_Exit(code);
}

namespace {

std::shared_ptr<Scheduler> scheduler()
{
    return Scheduler::system();
}

// The uid of the configured card, for error-log entries.
std::optional<std::string> configuredCardUid()
{
    // Answers none at three points: no EnvService is registered, the environment is not
    // configured, or it has no context. The registration is tested before get(), because the error
    // log can ask at times when the registry is not filled.
    auto& registry = ServiceRegistry::instance();
    if (!registry.isRegistered<EnvService>())
        return std::nullopt;
    const auto env = registry.get<EnvService>();
    if (!env->isConfigured())
        return std::nullopt;
    const auto context = env->environmentContext();
    return context ? std::optional(context->uid) : std::nullopt;
}

ServiceRegistry& services()
{
    return ServiceRegistry::instance();
}

// Waits until the error log has been created and answers null when it is not registered or its
// creation failed. The error is swallowed on purpose, so that work which merely wanted to write an
// entry does not fail with it; callers must test for null.
Task<std::shared_ptr<ErrorLogService>> errorLogWhenReady()
{
    std::shared_ptr<ErrorLogService> log;
    try {
        if (services().isRegistered<ErrorLogService>())
            log = co_await services().getAsync<ErrorLogService>();
    } catch (...) {
    }
    co_return log;
}

// The MRC for the error-log export's file name: of the configured card's environment,
// or without an environment code; none when there is no MRC service.
Task<std::optional<std::string>> exportMrc()
{
    if (!services().isRegistered<MrcService>())
        co_return std::nullopt;
    // Stays empty unless the card's context, its secure element info and its certificate info are
    // all there. The MRC service is then asked without a code, so an export works before a card
    // has been configured.
    std::optional<std::string> code;
    if (services().isRegistered<EnvService>()) {
        const auto env = services().get<EnvService>();
        const auto context = env->isConfigured() ? env->environmentContext() : nullptr;
        if (context && context->secureElementInfo && context->secureElementInfo->certificateInfo)
            code = mrc::environmentCodeFromCertificate(*context->secureElementInfo->certificateInfo);
    }
    auto service = services().get<MrcService>();
    auto asking = service->getMrc(code);
    std::string value = co_await asking;
    co_return value;
}

std::shared_ptr<UpdateService> makeUpdateService()
{
    auto fetcher = std::make_shared<HttpFeedFetcher>(scheduler(),
                                                     std::chrono::milliseconds(build::kUpdateFetchTimeoutMs));
    return std::make_shared<UpdateService>(QString::fromLatin1(build::kUpdateFeedUrl), std::move(fetcher), [] {
        return UpdateService::RunningVersion{build::kVersion, build::kBuildNumber};
    });
}

std::shared_ptr<InstalledBuildService> makeInstalledBuildService()
{
    // The store is looked up at each read and write, and key and value are taken by value, so the
    // returned task does not depend on strings of the caller.
    InstalledBuildService::ReadValue read = [](std::string key) {
        return SecureStorage::instance()->loadValue(std::move(key));
    };
    InstalledBuildService::WriteValue write = [](std::string key, std::string value) {
        return SecureStorage::instance()->writeValue(std::move(key), std::move(value));
    };
    return std::make_shared<InstalledBuildService>(programPackageInfo, build::kBuildId, std::move(read),
                                                   std::move(write));
}

// Passed to TimeService as a function and not as a value, so that a server from a configuration
// loaded later is picked up. None means that no EnvService is registered or that its parameters
// name no server.
std::optional<std::string> configuredNtpServer()
{
    if (!services().isRegistered<EnvService>())
        return std::nullopt;
    return services().get<EnvService>()->getEnvironmentParameters().ntpServer;
}

// The service made here is kept for the life of the process, while those it works with are
// replaced at a restart. Its collaborators are therefore lookups; a pointer stored here would keep
// using a service that has been shut down.
std::shared_ptr<InvoiceService> makeInvoiceService()
{
    InvoiceService::Collaborators c;
    c.time = [] { return services().get<TimeService>(); };
    c.env = [] { return services().get<EnvService>(); };
    c.secureElement = [] { return services().get<SecureElementService>(); };
    c.errorLog = errorLogWhenReady;
    c.appState = [] { return AppStateManager::instance(); };
    c.scheduler = scheduler();
    // Each stored package goes to TaxCore in the background: the POS never waits for it.
    c.auditPackageStored = [](StoredAuditPackage stored) {
        services().get<OutboxSyncService>()->auditSubmitter()->submitInBackground(
            std::move(stored.package), std::move(stored.requestId), std::move(stored.uidDirectory));
    };
    // Turns megabytes into bytes: a shift by 20 multiplies by 1,048,576. The widening to 64 bits
    // comes before the shift, since a reserve of 5000 would give 5,242,880,000, which does not fit
    // in 32 bits.
    c.storageReserve = std::uint64_t(build::kStorageReserveMb) << 20;
    return std::make_shared<InvoiceService>(std::move(c));
}

// The one TaxCore transport of the process, over the card plug-in's channel: it outlives
// service restarts, as TaxCore's address and token header live in it.
const std::shared_ptr<PlatformHttpClient>& taxCoreClient()
{
    static const auto client = std::make_shared<PlatformHttpClient>(cardPlugin(), scheduler());
    return client;
}

// Makes a new service whenever the registry is filled again, but over the shared transport, so the
// address and token header set earlier are still in force after a restart.
std::shared_ptr<TaxCoreService> makeTaxCoreService()
{
    TaxCoreService::Collaborators c;
    c.secureElement = [] { return services().get<SecureElementService>(); };
    c.env = [] { return services().get<EnvService>(); };
    c.storage = [] { return services().get<SecureStorageService>(); };
    c.appState = [] { return AppStateManager::instance(); };
    auto service = std::make_shared<TaxCoreService>(taxCoreClient(), std::move(c));
    // A refused End Audit asks the audit cycle for a new audit request.
    service->setArpResubmission([]() -> Task<> {
        services().get<AuditCycleService>()->requestArpResubmission();
        co_return;
    });
    return service;
}

// PIN entry of the POS API goes to the Initializer.
class InitializerPinEntry final : public PinEntry {
public:
    // The coroutine keeps `pin` as a reference, so the caller's string must live until the task
    // has finished. The local `initializer` keeps that object alive across the wait, even if the
    // registry drops it meanwhile.
    Task<ResponseCode> initializeWithPin(const std::string& pin) override
    {
        auto initializer = services().get<Initializer>();
        auto entering = initializer->initializeWithPin(pin);
        co_return co_await entering;
    }
};

// The local POS API: the middlewares around the root router with its controllers.
http::Handler makePosApiHandler()
{
    // Handed to SdcServer as a function that builds the handler. The controllers look their
    // services up when they need them, so routes built before a service restart answer from the
    // services registered after it.
    StatusController::Collaborators status;
    status.env = [] { return services().get<EnvService>(); };
    status.secureElement = [] { return services().get<SecureElementService>(); };
    // The PIN entry object holds no state, so a fresh one per request is enough; the Initializer
    // behind it is what carries on the work.
    status.pinEntry = [] { return std::static_pointer_cast<PinEntry>(std::make_shared<InitializerPinEntry>()); };
    status.storageFault = [] { return services().get<InvoiceService>()->storageFault(); };
    InvoiceController::Collaborators invoices;
    invoices.env = [] { return services().get<EnvService>(); };
    invoices.invoices = [] { return services().get<InvoiceService>(); };
    // The documentation is built into the program as resources.
    return withMiddlewares(handlerOf(
        createRootRouter(posApiRoutes(status, invoices, std::make_shared<DocsRouteHandler>(QStringLiteral(":"))))));
}

// The build setting's connection cap, within what the open-file limit leaves.
http::ServerOptions posServerOptions()
{
    http::ServerOptions options;
    options.maxConnections = http::fitConnectionCap(build::kMaxConnections);
    return options;
}

std::shared_ptr<Initializer> makeInitializer()
{
    Initializer::Collaborators c;
    c.secureElement = [] { return services().get<SecureElementService>(); };
    c.env = [] { return services().get<EnvService>(); };
    c.time = [] { return services().get<TimeService>(); };
    c.connectivity = [] { return services().get<ConnectivityService>(); };
    c.secureStorage = [] { return services().get<SecureStorageService>(); };
    // Unlike the other collaborators this one is fetched at once, so TaxCoreLink must already be
    // registered when the Initializer is first asked for. The Initializer then holds that one
    // object until it is itself replaced.
    c.taxCore = services().get<TaxCoreLink>();
    c.appState = [] { return AppStateManager::instance(); };
    c.operatorInterface = [] { return OperatorInterface::current(); };
    c.cardGeneration = [] { return services().get<CardReaderService>()->generation(); };
    c.recoverSigning = []() -> Task<> {
        auto invoices = services().get<InvoiceService>();
        // A failed recovery is reported but not passed on, so that initialisation can continue.
        try {
            auto recovering = invoices->recoverInterruptedSigning();
            co_await recovering;
        } catch (...) {
            // The intent stays on disk; the next invoice looks again before it signs.
            ErrorHandler::handle(std::current_exception(), invoice_text::kFiscalizationCategory,
                                 invoice_text::kRecoveryContext);
        }
    };
    c.startHttpServer = []() -> Task<> {
        auto manager = services().get<SdcServiceManager>();
        auto starting = startSdcService(manager);
        co_await starting;
    };
    return std::make_shared<Initializer>(std::move(c));
}

// The hooks look services up when an event arrives, not when the reader service is made. The
// Initializer in turn asks the reader for its card generation, so building either one here would
// tie their creation together.
CardEventHooks cardEventHooks()
{
    CardEventHooks hooks;
    hooks.serverRunning = [] { return services().get<SdcServiceManager>()->isRunning(); };
    hooks.initCard = []() -> Task<> {
        auto initializer = services().get<Initializer>();
        auto initializing = initializer->init();
        co_await initializing;
    };
    hooks.reinitCard = []() -> Task<> {
        auto initializer = services().get<Initializer>();
        auto initializing = initializer->reinitCard();
        co_await initializing;
    };
    hooks.resetEnvironment = [] { services().get<EnvService>()->reset(); };
    hooks.restartDependentServices = [] { return restartDependentServices(services()); };
    hooks.syncRunning = [] { return services().get<TaxCoreLink>()->isOutboxSyncRunning(); };
    hooks.triggerSync = [] { return services().get<TaxCoreLink>()->triggerSync(); };
    hooks.closeOpenDialog = [] { OperatorInterface::current()->closeOpenDialog(); };
    return hooks;
}

std::shared_ptr<CardReaderService> makeCardReaderService()
{
    auto reader = std::make_shared<CardReaderService>(systemPcsc(), scheduler(),
                                                      [] { return services().get<SecureStorageService>(); });
    reader->setPluginChannel(cardPlugin());
    // A run beside other readers (the simulated card's) keeps to the one named.
    const char* onlyReader = std::getenv(card_text::kOnlyReaderVariable);
    // An unset and an empty variable mean the same: no restriction to one reader. The limit is set
    // before the reader service is handed out, so monitoring cannot start without it.
    if (onlyReader && *onlyReader) {
        reader->setOnlyReader(std::string(onlyReader));
        qInfo().noquote() << QString::fromStdString(card_text::kOnlyReaderUsed + std::string(onlyReader));
    }
    reader->setEventHooks(cardEventHooks());
    reader->setNotificationProvider([] { return services().get<NotificationService>(); });
    return reader;
}

std::shared_ptr<SecureElementService> makeSecureElementService()
{
    // This reader is captured itself, not looked up later, so that the channel and the card
    // generation come from the same object. If the generation came from a newer reader, it could
    // not be compared with what was read through this channel.
    const auto reader = services().get<CardReaderService>();
    auto channel = std::make_shared<CardReaderChannel>(reader);
    auto service = std::make_shared<SecureElementService>(
        channel, [] { return services().get<NotificationService>(); },
        []() -> std::optional<DateTime> {
            // Read from the stored configuration at each call, so a reset time written after this
            // service was made is seen. EnvService must be registered by then.
            return lastLimitResetTimeFromConfig(services().get<EnvService>()->readConfigData());
        },
        Clock::system());
    // What it knows of the card holds until the next card event.
    service->setCardGeneration([reader] { return reader->generation(); });
    return service;
}

} // namespace

// Loads the plug-in on the first call and keeps the result for the process, a failed load
// included; changing the path variable later has no effect. The pointer can be used either way,
// and callers ask isLoaded(). An application object must exist before the first call, because the
// program's folder is taken from it.
const std::shared_ptr<PluginChannel>& cardPlugin()
{
    // Never destroyed: no plug-in code runs while the process exits.
    static const auto* channel = new std::shared_ptr<PluginChannel>([] {
        const char* override = std::getenv(plugin_text::kPathVariable);
        const std::string programFolder = QCoreApplication::applicationDirPath().toStdString();
        // An empty setting is no setting: dlopen of "" would answer the program itself.
        const bool given = override && *override;
        return PluginChannel::load(pluginSearchPaths(given ? std::optional<std::string>(override) : std::nullopt,
                                                     programFolder, build::kPluginDir));
    }());
    return *channel;
}

// The first call of cardPlugin() in a start is normally this one or one just before it, so the
// load happens at a point where a failure can be told. The text goes both to the error handler
// and, as a standing message, to the application state.
void reportCardPlugin()
{
    const std::shared_ptr<PluginChannel>& plugin = cardPlugin();
    if (plugin->isLoaded()) {
        qInfo().noquote() << QString::fromStdString(plugin_text::kLoadedFrom + plugin->path());
        return;
    }
    // Signing needs no plug-in: the program goes on, and says what it cannot do.
    const std::string text = std::string(plugin_text::kNotLoaded) + " (" + plugin->loadError() + ")";
    ErrorHandler::handle(text, category::kTaxCore, kLoadPluginContext);
    AppStateManager::instance()->addStandingMessage(text);
}

// The error log is made as soon as the services are registered, so that the first
// entries of a start (an offline site's failed time synchronisation) land in it.
void startErrorLog(ServiceRegistry& registry)
{
    if (!registry.isRegistered<ErrorLogService>())
        return;
    // The lambda captures nothing and takes the registry as a parameter, because a coroutine
    // copies its parameters into its frame but not its captures. A captured reference would be
    // gone once `creating` goes out of scope here, while the spawned task may still be running.
    auto creating = [](ServiceRegistry& services) -> Task<> {
        auto finding = services.getAsync<ErrorLogService>();
        co_await finding;
    };
    spawn(creating(registry), category::kInternal, "Application.startErrorLog");
}

// Stores recipes and builds nothing yet, so the order below need not follow the dependencies.
// FileService, registered first, stands as the mark that the registry is filled: a second call
// returns at once, and a refill has an effect only after the registry has been emptied.
void registerServices(ServiceRegistry& registry)
{
    if (registry.isRegistered<FileService>())
        return;
    registry.registerLazy<FileService>([] { return std::make_shared<FileService>(); });
    registry.registerLazy<ConnectivityService>([] {
        // Disposed by an earlier shutdown of the services: it watches again.
        auto connectivity = ConnectivityService::processInstance();
        connectivity->resume();
        return connectivity;
    });
    registry.registerFactory<SecureStorageService>(
        [] { return std::make_shared<SecureStorageService>(SecureStorage::instance()); });
    // The static hands the same server back when the registry is filled again, so a restart does
    // not create a second server object for the same port. Its manager below is made anew and
    // finds it by lookup.
    registry.registerLazy<SdcServer>([] {
        static const std::shared_ptr<SdcServer> instance = std::make_shared<SdcServer>(
            makePosApiHandler, scheduler(), build::kSdcPort, posServerOptions());
        return instance;
    });
    registry.registerLazy<SdcServiceManager>([] {
        return std::make_shared<SdcServiceManager>([] { return services().get<SdcServer>(); },
                                                   [] { return AppStateManager::instance(); });
    });
    registry.registerLazy<ProgressService>([] { return std::make_shared<ProgressService>(); });
    registry.registerLazy<TimeService>([] {
        return std::make_shared<TimeService>(std::make_shared<SntpClient>(scheduler()), scheduler(), Clock::system(),
                                             configuredNtpServer, errorLogWhenReady);
    });
    registry.registerLazy<NotificationService>([] { return std::make_shared<NotificationService>(scheduler()); });
    registry.registerLazy<MrcService>([] { return std::make_shared<MrcService>(scheduler()); });
    registry.registerLazy<UpdateService>(makeUpdateService);
    registry.registerLazy<InstalledBuildService>(makeInstalledBuildService);
    registry.registerLazy<CodePushUpdateService>(
        [] { return std::make_shared<CodePushUpdateService>(SecureStorage::instance()); });
    // Captures the registry by reference, so the registry must outlive its own entries. Fetching
    // the error log also creates ConnectivityService if that has not been made yet.
    registry.registerLazyAsync<ErrorLogService>([&registry]() -> Task<std::shared_ptr<ErrorLogService>> {
        auto connectivity = registry.get<ConnectivityService>();
        auto created = ErrorLogService::createInitialized(documentsPath(), connectivity, scheduler(),
                                                          configuredCardUid);
        std::shared_ptr<ErrorLogService> log = co_await created;
        // Set before the log is returned, so whoever receives it can already export under a file
        // name with the MRC.
        log->setMrcSource(exportMrc);
        co_return log;
    });
    registry.registerLazy<EnvService>([&registry] {
        // The code is a by-value parameter and lives in the coroutine's frame, so it is still
        // valid when the MRC is worked out after EnvService's call has returned.
        EnvService::MrcProvider mrc = [](std::optional<std::string> code) -> Task<std::string> {
            auto service = ServiceRegistry::instance().get<MrcService>();
            auto pending = service->getMrc(std::move(code));
            co_return co_await pending;
        };
        return EnvService::create(registry.get<FileService>(), scheduler(), std::move(mrc));
    });
    registry.registerLazy<CardReaderService>(makeCardReaderService);
    registry.registerLazy<SecureElementService>(makeSecureElementService);
    registry.registerLazy<TaxCoreService>(makeTaxCoreService);
    registry.registerLazy<AuditCycleService>([] {
        AuditCycleService::Collaborators c;
        c.env = [] { return services().get<EnvService>(); };
        c.secureElement = [] { return services().get<SecureElementService>(); };
        c.taxCore = [] { return std::static_pointer_cast<TaxCoreApi>(services().get<TaxCoreService>()); };
        c.appState = [] { return AppStateManager::instance(); };
        c.scheduler = scheduler();
        return std::make_shared<AuditCycleService>(std::move(c));
    });
    registry.registerLazy<OutboxSyncService>([] {
        OutboxSyncService::Collaborators c;
        c.taxCore = [] { return std::static_pointer_cast<TaxCoreApi>(services().get<TaxCoreService>()); };
        c.env = [] { return services().get<EnvService>(); };
        c.secureElement = [] { return services().get<SecureElementService>(); };
        c.connectivity = [] { return services().get<ConnectivityService>(); };
        c.appState = [] { return AppStateManager::instance(); };
        c.errorLog = errorLogWhenReady;
        c.auditCheck = []() -> Task<> {
            auto cycle = services().get<AuditCycleService>();
            co_await cycle->checkAndRun();
        };
        c.scheduler = scheduler();
        // A submission still running across a service restart is not sent a second time.
        static const auto inFlight = std::make_shared<std::set<std::string>>();
        // The old and the new service hold the same set. A package whose submission began before
        // the restart is still listed there when the new service looks through the outbox.
        c.packagesInFlight = inFlight;
        return OutboxSyncService::create(std::move(c));
    });
    // The operator's audit on removable media (export, and the import of TaxCore's answer).
    registry.registerLazy<LocalAuditService>([] {
        LocalAuditService::Collaborators c;
        c.env = [] { return services().get<EnvService>(); };
        c.secureElement = [] { return services().get<SecureElementService>(); };
        c.taxCore = [] { return services().get<TaxCoreService>(); };
        c.auditCycle = [] { return services().get<AuditCycleService>(); };
        c.appState = [] { return AppStateManager::instance(); };
        return std::make_shared<LocalAuditService>(std::move(c));
    });
    // The Initializer and the card event hooks reach the TaxCore services through this adapter. It
    // holds lookups, and it asks for the plug-in's state at each call instead of storing it.
    registry.registerLazy<TaxCoreLink>([] {
        TaxCoreLinkAdapter::Services s;
        s.taxCore = [] { return services().get<TaxCoreService>(); };
        s.outboxSync = [] { return services().get<OutboxSyncService>(); };
        s.auditCycle = [] { return services().get<AuditCycleService>(); };
        s.secureElement = [] { return services().get<SecureElementService>(); };
        s.pluginLoaded = [] { return cardPlugin()->isLoaded(); };
        return std::make_shared<TaxCoreLinkAdapter>(std::move(s));
    });
    // One for the process: invoices signed but not yet stored wait in it across a restart.
    registry.registerLazy<InvoiceService>([] {
        static const std::shared_ptr<InvoiceService> instance = makeInvoiceService();
        return instance;
    });
    registry.registerLazy<Initializer>(makeInitializer);
}

namespace {

// Crash reporting is optional: a failed start leaves it off and start-up goes on.
void startCrashReporting()
{
    const std::string release = std::string("orvane@") + build::kVersion + "+" + build::kBuildNumber;
    initCrashReporting(CrashReporter::instance(),
                       {build::kCrashReportDsn, build::kCrashReportEnvironment, release, build::kBuildId});
}

// Takes the pointer by value so that the service lives as long as the coroutine. An error in
// initialize() is logged and ends here, because run() awaits this step and would otherwise abandon
// the rest of the start.
Task<> startUpdateService(std::shared_ptr<UpdateService> updates)
{
    if (!updates->isEnabled()) {
        qDebug("UpdateService: disabled (unsupported platform or empty UPDATE_FEED_URL)");
        co_return;
    }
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
    const auto language = co_await pending;
    if (language)
        qInfo().noquote() << QStringLiteral("Interface language: %1").arg(QString::fromStdString(*language));
}

} // namespace

// Name and version are process-wide in Qt, which also derives application-specific folders from
// the name, so they are set here ahead of start().
Application::Application(StartupOptions options) : m_options(options)
{
    QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(build::kVersion) + QLatin1Char('+')
                                            + QString::fromLatin1(build::kBuildNumber));
}

// Returns without waiting for the start to finish. The spawned coroutine uses this object, which
// must therefore outlive it.
void Application::start()
{
    spawn(run(), category::kInternal, "Application.start");
}

// Can be called repeatedly, for example by a signal and by the closing window: the flag is set
// before the task is spawned, so stop() runs once.
void Application::requestStop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    spawn(stop(), category::kInternal, "Application.requestStop");
}

Task<> Application::run()
{
    try {
        // The order matters from here. Crash reporting comes first so that later failures can be
        // captured, the spawn reporter precedes the first spawned task, and the registry is filled
        // before startErrorLog(), which does nothing without its service.
        startCrashReporting();
        installRootSpawnReporter();
        auto& registry = ServiceRegistry::instance();
        registerServices(registry);
        startErrorLog(registry);
        AppStateManager::instance();
        reportCardPlugin();
        const auto codePush = registry.get<CodePushUpdateService>();
        tagCodePushPatch(codePush);
        spawn(codePush->checkAtStartup(), category::kInternal, "CodePushUpdateService.checkAtStartup");
        // Must come before initialize() below, which works with the options and the operator
        // interface put in place here.
        if (m_options.withWindow)
            installOperatorWindow();
        WindowManagerService& windows = m_options.withWindow
            ? static_cast<WindowManagerService&>(ui::WidgetWindowManager::instance())
            : WindowManagerService::instance();
        co_await windows.initialize();
        // Awaited before the version check further down, so that the check meets an update service
        // whose initialisation has been tried.
        co_await startUpdateService(registry.get<UpdateService>());
        installUiErrorHandler();
        // The window's start-up screen runs the update check and starts the card readers;
        // a window that could not be set up leaves them to the headless road.
        const bool windowUp = m_options.withWindow && ui::WidgetWindowManager::instance().isInitialized();
        // The start-up screen's check; a found update waits on mandatoryUpdate() for the operator.
        if (!windowUp)
            registry.get<UpdateService>()->checkMandatoryUpdateInBackground();
        qInfo().noquote() << QStringLiteral("Registered services: %1").arg(registry.size());
        if (windowUp) {
            qInfo("Orvane is running with the operator window");
            co_return;
        }
        // Reached when no window is up, so a true argument means that one was wanted and failed,
        // and false that none was asked for.
        co_await runHeadless(m_options.withWindow);
    } catch (...) {
        reportRootError(std::current_exception(), "Application.run");
    }
}

Task<> Application::runHeadless(bool windowRequested)
{
    auto& registry = ServiceRegistry::instance();
    if (windowRequested) {
        // The operator interface that could not show goes back to the headless one.
        OperatorInterface::setCurrent(nullptr);
        qInfo("The operator window could not be set up; running headless");
    }
    qInfo("Orvane is running headless");
    co_await loadSavedLanguage();
    // Comes last, because a card event may at once start the Initializer and the services behind
    // it.
    co_await startCardMonitoring(registry);
}

void Application::installOperatorWindow()
{
    // Hiding the window to the tray or quitting it leaves the services running.
    QApplication::setQuitOnLastWindowClosed(false);
    // The interface gets its ways out as functions: one to restart the services and one to open
    // links. That keeps it from calling this file's code directly.
    ui::UiContext::set(ui::UiContext{std::make_shared<ui::RegistryUiBackend>(restartProgramServices),
                                     AppStateManager::instance(), Scheduler::system(),
                                     [](const QUrl& url) { return QDesktopServices::openUrl(url); }});
    OperatorInterface::setCurrent(std::make_shared<ui::WidgetOperatorInterface>());
    ui::WindowOptions options;
    // Without a tray host, closing the window stops the program in order.
    options.closeProgram = [this] { requestStop(); };
    // The stop callback holds this Application, so the object must live as long as the window can
    // be closed.
    ui::WidgetWindowManager::configure(std::move(options));
}

// restartServices() has to empty the registry before it calls `refill`, as registerServices()
// leaves a filled one alone. The error log is started again at once, so entries from the restart
// itself have somewhere to go.
Task<> restartProgramServices(RestartCallbacks callbacks)
{
    std::function<void(ServiceRegistry&)> refill = [](ServiceRegistry& registry) {
        registerServices(registry);
        startErrorLog(registry);
    };
    auto restarting = restartServices(ServiceRegistry::instance(), refill, std::move(callbacks), *scheduler());
    co_await restarting;
}

// Upper limit for the wait on the plug-in's thread at shutdown; a call that takes longer is
// reported and no longer waited for.
constexpr std::chrono::seconds kPluginIdleBound{5};

// Invoices are settled while their services are still registered, and the wait for the plug-in
// follows the shutdown, when those services no longer send it work. That wait is a plain call, not
// an await, so it can hold this thread for up to five seconds.
Task<> Application::stop()
{
    qInfo("Shutting down");
    try {
        // Invoices being signed finish, and the error log is written, before the services go.
        co_await settleInvoices(ServiceRegistry::instance(), *scheduler());
        co_await shutdownServices(ServiceRegistry::instance());
        AppStateManager::instance()->resetToDefaults();
        // A TaxCore request still on the plug-in's thread ends before the process does.
        if (!cardPlugin()->waitUntilIdle(kPluginIdleBound))
            qWarning("A call of the card plug-in was still running when the program stopped");
    } catch (...) {
        reportRootError(std::current_exception(), "Application.stop");
    }
    qInfo("Shutdown complete");
    // Stands outside the try block, so the event loop is left even when a shutdown step failed;
    // that failure has been reported, and the loop's exit code is still 0.
    QCoreApplication::exit(0);
}

} // namespace orvane
