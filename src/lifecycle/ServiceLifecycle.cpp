/*
 * Carries the program's services through card loss, shutdown and an operator restart, with the
 * ServiceRegistry as the shared place where the steps find them. Card loss resets the card's
 * services in place, while shutdownServices walks a fixed table of disposal steps and then empties
 * the registry. A restart chains the rest: settle invoices, stop the reader, clear state, shut
 * down, register again, then bring back reader, invoices and server. Settling and clearing need
 * the old instances, restoring needs the new ones. Disposal and reader failures are logged and
 * passed over, but a server that does not come back fails the restart.
 */
#include "lifecycle/ServiceLifecycle.h"

#include "async/Scheduler.h"
#include "async/Timeout.h"
#include "base/Errors.h"
#include "services/state/AppStateManager.h"

#include "card/CardReaderService.h"
#include "card/SecureElementService.h"
#include "fiscal_service/InvoiceService.h"
#include "lifecycle/Initializer.h"
#include "lifecycle/SdcServiceManager.h"
#include "lifecycle/TaxCoreLink.h"
#include "server/SdcServer.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorLogService.h"
#include "services/net/ConnectivityService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/NotificationService.h"
#include "services/state/OperatorInterface.h"
#include "services/state/ProgressService.h"
#include "services/storage/FileService.h"
#include "services/storage/MrcService.h"
#include "services/storage/SecureStorageService.h"
#include "services/time/TimeService.h"
#include "services/update/UpdateService.h"
#include "taxcore/AuditCycleService.h"
#include "taxcore/OutboxSyncService.h"
#include "taxcore/TaxCoreService.h"

#include <QDebug>

#include <functional>
#include <vector>

namespace orvane {

Task<> startCardMonitoring(ServiceRegistry& registry)
{
    // Monitoring starts only after initialize has completed. Whatever either call throws ends here
    // as a warning, so start-up goes on without readers.
    try {
        auto reader = registry.get<CardReaderService>();
        auto initializing = reader->initialize();
        co_await initializing;
        auto monitoring = reader->startMonitoring();
        co_await monitoring;
        qInfo("Watching the card readers");
    } catch (...) {
        qWarning().noquote() << QStringLiteral("Card readers unavailable: %1")
                                    .arg(QString::fromStdString(errorText(std::current_exception())));
    }
}

Task<> restartDependentServices(ServiceRegistry& registry)
{
    try {
        auto link = registry.get<TaxCoreLink>();
        // The two stops have separate handlers, so a failing outbox stop does not leave the audit
        // cycle running. Both come before the secure element is disposed and the link forgets the
        // card, because the background work may still lean on them.
        try {
            link->stopOutboxSync();
        } catch (const std::exception& e) {
            qWarning() << "Error stopping OutboxSyncService:" << e.what();
        }
        try {
            link->stopAuditCycle();
        } catch (const std::exception& e) {
            qWarning() << "Error stopping AuditCycleService:" << e.what();
        }
        auto secureElement = registry.get<SecureElementService>();
        secureElement->dispose();
        try {
            // The next card must not talk to TaxCore with this card's address or token.
            link->forgetCard();
        } catch (const std::exception& e) {
            qWarning() << "Error disposing TaxCoreService:" << e.what();
        }
        try {
            registry.get<TimeService>()->reset();
        } catch (const std::exception& e) {
            qWarning() << "Error disposing TimeService:" << e.what();
        }
        // Comes last, so the all-false card status goes out after the card's services have been
        // stopped and reset.
        registry.get<NotificationService>()->updateCardStatus(CardStatus{false, false, false, false});
    } catch (const std::exception& e) {
        qCritical() << "Error restarting dependent services:" << e.what();
    }
    // Nothing is awaited in this function; this statement is what makes it a coroutine, so that
    // callers can await it like the others.
    co_return;
}

namespace {

// One row of the shutdown table. The name is kept as a bare pointer and read long after the row is
// built, so it must be a string literal or live as long. shutdownServices calls dispose only when
// registered has answered true.
struct Disposal {
    const char* name;
    std::function<bool(ServiceRegistry&)> registered;
    std::function<Task<>(ServiceRegistry&)> dispose;
};

// Builds the row for service type T. A coroutine lambda reads its captures from the closure
// object, not from its own frame, so the row holding the copied step must outlive the awaited
// task; the table in shutdownServices sees to that.
template <typename T>
Disposal disposal(const char* name, std::function<Task<>(std::shared_ptr<T>)> step)
{
    return {name, [](ServiceRegistry& r) { return r.isRegistered<T>(); },
            [step](ServiceRegistry& r) -> Task<> {
                // Holding the shared_ptr here keeps the service alive until its step has finished.
                auto service = co_await r.getAsync<T>();
                co_await step(service);
            }};
}

// Row for a service with nothing to release: the step only logs the name, though the service is
// still fetched from the registry first.
template <typename T>
Disposal skipped(const char* name)
{
    return disposal<T>(name, [name](std::shared_ptr<T>) -> Task<> {
        qDebug().noquote() << QStringLiteral("Skipping %1 - no dispose method").arg(QLatin1String(name));
        co_return;
    });
}

// The fixed order of disposal of the services this build has.
std::vector<Disposal> disposalOrder(std::chrono::milliseconds errorLogBound)
{
    // The Initializer goes first because its shutdown stops the background services and waits for
    // config writes, which should happen while the services below still work. A service that is
    // registered but has no row here gets no disposal step; it is only dropped when the registry
    // is reset.
    return {
        disposal<Initializer>("Initializer",
                              [](std::shared_ptr<Initializer> s) -> Task<> {
                                  auto stopping = s->shutdown();
                                  co_await stopping;
                                  qDebug("Initializer shutdown completed");
                              }),
        disposal<AuditCycleService>("AuditCycleService",
                                    [](std::shared_ptr<AuditCycleService> s) -> Task<> {
                                        s->dispose();
                                        co_return;
                                    }),
        disposal<OutboxSyncService>("OutboxSyncService",
                                    [](std::shared_ptr<OutboxSyncService> s) -> Task<> {
                                        s->dispose();
                                        co_return;
                                    }),
        skipped<InvoiceService>("InvoiceService"),
        disposal<TaxCoreService>("TaxCoreService",
                                 [](std::shared_ptr<TaxCoreService> s) -> Task<> {
                                     s->dispose();
                                     co_return;
                                 }),
        disposal<SecureElementService>("SecureElementService",
                                       [](std::shared_ptr<SecureElementService> s) -> Task<> {
                                           s->dispose();
                                           co_return;
                                       }),
        disposal<CardReaderService>("CardReaderService",
                                    [](std::shared_ptr<CardReaderService> s) -> Task<> {
                                        s->dispose();
                                        co_return;
                                    }),
        skipped<EnvService>("EnvService"),
        disposal<ErrorLogService>("ErrorLogService",
                                  [errorLogBound](std::shared_ptr<ErrorLogService> s) -> Task<> {
                                      // A stalled disk must not hold the program's stop.
                                      auto writing = [](std::shared_ptr<ErrorLogService> log) -> Task<bool> {
                                          // The log arrives as a parameter, not a capture, because
                                          // parameters are copied into the coroutine's own frame.
                                          // If the wait below gives up, the unfinished write still
                                          // owns the service after this lambda object has gone.
                                          co_await log->dispose();
                                          co_return true;
                                      };
                                      // An empty result means the bound passed first. The inner
                                      // task returns true only so that a finished write can be
                                      // told from that.
                                      const auto written = co_await within(writing(s), errorLogBound,
                                                                           *Scheduler::system());
                                      if (!written)
                                          qWarning("The error log's last entries were not written in time");
                                  }),
        skipped<FileService>("FileService"),
        // The process-wide instance stops watching, so that no settle timer of it outlives
        // the application object; the registry's next hand-out resumes it.
        disposal<ConnectivityService>("ConnectivityService",
                                      [](std::shared_ptr<ConnectivityService> s) -> Task<> {
                                          s->dispose();
                                          co_return;
                                      }),
        skipped<SecureStorageService>("SecureStorageService"),
        disposal<ProgressService>("ProgressService",
                                  [](std::shared_ptr<ProgressService> s) -> Task<> {
                                      s->dispose();
                                      co_return;
                                  }),
        disposal<TimeService>("TimeService",
                              [](std::shared_ptr<TimeService> s) -> Task<> {
                                  s->reset();
                                  co_return;
                              }),
        disposal<NotificationService>("NotificationService",
                                      [](std::shared_ptr<NotificationService> s) -> Task<> {
                                          s->dispose();
                                          co_return;
                                      }),
        disposal<MrcService>("MrcService", [](std::shared_ptr<MrcService>) -> Task<> { co_return; }),
        disposal<UpdateService>("UpdateService", [](std::shared_ptr<UpdateService>) -> Task<> { co_return; }),
        disposal<SdcServiceManager>("SdcServiceManager",
                                    [](std::shared_ptr<SdcServiceManager> s) -> Task<> {
                                        auto stopping = s->stop();
                                        co_await stopping;
                                        qDebug("SdcServiceManager stopped");
                                    }),
        skipped<SdcServer>("SdcServer"),
    };
}

} // namespace

Task<> shutdownServices(ServiceRegistry& registry, std::chrono::milliseconds errorLogBound)
{
    // Rows run one after another, each awaited before the next begins. The temporary table lives
    // for the whole loop, which keeps d and its closures valid across the awaits.
    for (const Disposal& d : disposalOrder(errorLogBound)) {
        // The handler sits inside the loop, so a service that fails to dispose costs a warning and
        // the remaining rows still run.
        try {
            if (d.registered(registry))
                co_await d.dispose(registry);
            qDebug().noquote() << QStringLiteral("Disposed %1").arg(QLatin1String(d.name));
        } catch (...) {
            qWarning().noquote() << QStringLiteral("Failed to dispose %1: %2")
                                        .arg(QLatin1String(d.name),
                                             QString::fromStdString(errorText(std::current_exception())));
        }
    }
    // Emptied only now, because the rows above look their services up in it.
    registry.reset();
}

// Two waits share one budget. It is counted in sleeps, not read from a clock: with the default 10
// s, invoices that take 80 looks of 50 ms use 4 s and leave 6 s, or 120 looks, for the server's
// answers. The bound is tested before a sleep, so a bound of 120 ms allows three looks, 150 ms in
// all.
Task<> settleInvoices(ServiceRegistry& registry, Scheduler& scheduler, std::chrono::milliseconds bound)
{
    try {
        // Without a registered invoice service this returns at once, and the server's part below
        // is not reached either.
        if (!registry.isRegistered<InvoiceService>())
            co_return;
        auto invoices = registry.get<InvoiceService>();
        // Refusing comes before counting; otherwise a busy POS could keep the count above zero
        // until the bound.
        invoices->refuseNewInvoices();
        constexpr std::chrono::milliseconds kLook{50};
        std::chrono::milliseconds waited{0};
        while (invoices->invoicesInFlight() > 0 && waited < bound) {
            co_await scheduler.sleep(kLook);
            waited += kLook;
        }
        // Running out of time is logged, not thrown, and the server is still wound down below. The
        // bound is shown in seconds, so 1500 ms prints as 1.5.
        if (invoices->invoicesInFlight() > 0)
            qWarning().noquote() << QStringLiteral("%1 invoice(s) still being fiscalised after %2 s")
                                        .arg(invoices->invoicesInFlight())
                                        .arg(bound.count() / 1000.0);
        // Then no new POS connection is taken (those the kernel has completed are taken
        // first), and every request already received (a status among them), and the first
        // one of a connection that has not sent it yet, gets its answer before the server
        // is cut.
        if (registry.isRegistered<SdcServer>()) {
            auto server = registry.get<SdcServer>();
            // Listening stops even when the invoices used up the whole bound; the loop after it
            // then does not sleep at all.
            server->stopListening();
            while (server->answersOwed() > 0 && waited < bound) {
                co_await scheduler.sleep(kLook);
                waited += kLook;
            }
        }
    } catch (...) {
        // The failure ends here so that the caller's stop or restart carries on.
        qWarning().noquote() << QStringLiteral("Could not wait for the invoices under way: %1")
                                    .arg(QString::fromStdString(errorText(std::current_exception())));
    }
}

namespace {

// Set by restartServices and cleared by the guard in runRestartSteps. It is a plain bool without a
// lock, so restarts must be requested from a single thread.
bool g_restarting = false;

void progress(const RestartCallbacks& callbacks, const char* text)
{
    qInfo().noquote() << QString::fromLatin1(text);
    // Both callbacks are optional, and calling an empty std::function would throw.
    if (callbacks.onProgress)
        callbacks.onProgress(text);
}

// Has to run before shutdownServices, which empties the registry these lookups depend on. The
// isRegistered tests let a partly filled registry through without an exception.
void invalidateApplicationState(ServiceRegistry& registry)
{
    qDebug("Invalidating application state...");
    try {
        if (registry.isRegistered<EnvService>()) {
            registry.get<EnvService>()->reset();
            qDebug("EnvService reset - cleared PIN, certificates, and environment data");
        }
        if (registry.isRegistered<SecureElementService>()) {
            registry.get<SecureElementService>()->forgetCard();
            qDebug("SecureElementService cached data cleared");
        }
        if (registry.isRegistered<NotificationService>()) {
            registry.get<NotificationService>()->clearAll();
            qDebug("NotificationService cleared all notifications");
        }
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("Error clearing service state: %1").arg(QString::fromUtf8(e.what()));
    }
}

// Steps 5: what a running program needs back. Only the server's absence fails the restart:
// a POS must never be told the E-SDC is back when it does not answer.
Task<> restoreEssentialState(ServiceRegistry& registry, Scheduler& scheduler)
{
    qDebug("Restoring essential state...");
    try {
        AppStateManager::instance()->reinitializeProgressListener();
        qDebug("AppStateManager progress listener reinitialized");
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("Failed to reinitialize AppStateManager progress listener: %1")
                                    .arg(QString::fromUtf8(e.what()));
    }
    // A reader that does not come back is only logged: the restart can still succeed without it,
    // and the server below is started either way.
    if (registry.isRegistered<CardReaderService>()) {
        try {
            auto reader = registry.get<CardReaderService>();
            co_await reader->initialize();
            co_await reader->startMonitoring();
            co_await scheduler.sleep(std::chrono::milliseconds(500));
            qDebug("CardReaderService restarted successfully");
        } catch (...) {
            qWarning().noquote() << QStringLiteral("Failed to restart CardReaderService: %1")
                                        .arg(QString::fromStdString(errorText(std::current_exception())));
        }
    }
    try {
        // The invoice service outlives restarts (invoices signed but not yet stored stay in
        // it), so it is opened again here.
        registry.get<InvoiceService>()->acceptNewInvoices();
    } catch (...) {
        qWarning().noquote() << QStringLiteral("Failed to reopen InvoiceService: %1")
                                    .arg(QString::fromStdString(errorText(std::current_exception())));
    }
    // Stays empty on success. Starting can go wrong in two ways: a taken port returns normally
    // with the server not running, and the reason is then in lastStatus(); a failed bind throws,
    // and the reason comes from the exception.
    std::string serverFailure;
    try {
        auto manager = registry.get<SdcServiceManager>();
        co_await startSdcService(manager);
        if (!manager->isRunning())
            serverFailure = manager->lastStatus();
    } catch (...) {
        serverFailure = errorText(std::current_exception());
    }
    // For a taken port 4000 the message reads "Failed to restart HTTP server: Port 4000 is not
    // available."
    if (!serverFailure.empty()) {
        qWarning().noquote() << QString::fromStdString(restart_text::kServerNotRestarted + serverFailure);
        throw std::runtime_error(restart_text::kServerNotRestarted + serverFailure);
    }
    qDebug("HTTP server restarted successfully");
}

// Callbacks, the registration function and the scheduler are taken by value because these steps
// can outlive the restartServices call after a time-out. The registry is only referenced, so it
// must stay alive until they end. For the same reason onProgress may still be called after onError
// has reported the time-out.
Task<bool> runRestartSteps(ServiceRegistry& registry, std::function<void(ServiceRegistry&)> registerServices,
                           RestartCallbacks callbacks, std::shared_ptr<Scheduler> scheduler)
{
    // Clears the flag when the coroutine's frame unwinds, on success and on an exception alike.
    struct Guard {
        ~Guard() { g_restarting = false; }
    } guard;
    progress(callbacks, restart_text::kPreparing);
    // Invoices under way finish before the services they use go (new ones are refused), and
    // before the card reader stops: its stop resets the card, which would cut a signing.
    co_await settleInvoices(registry, *scheduler);
    if (registry.isRegistered<CardReaderService>()) {
        auto reader = registry.get<CardReaderService>();
        if (reader->isMonitoring()) {
            qDebug("Stopping CardReaderService");
            reader->stopMonitoring();
        }
    }
    progress(callbacks, restart_text::kShuttingDown);
    qDebug("Disposing services in reverse dependency order...");
    progress(callbacks, restart_text::kClearing);
    invalidateApplicationState(registry);
    co_await shutdownServices(registry);
    qDebug("Service locator reset complete");
    progress(callbacks, restart_text::kReinitializing);
    qDebug("Reinitializing services...");
    // Must put the SdcServiceManager back, since failing to find it fails the restart. An
    // InvoiceService that cannot be found costs only a warning.
    registerServices(registry);
    progress(callbacks, restart_text::kRestoring);
    co_await restoreEssentialState(registry, *scheduler);
    progress(callbacks, restart_text::kCompleted);
    // Reached only when no step threw; restartServices tells this from the empty result of a
    // time-out.
    co_return true;
}

} // namespace

Task<> restartServices(ServiceRegistry& registry, std::function<void(ServiceRegistry&)> registerServices,
                       RestartCallbacks callbacks, Scheduler& scheduler, std::chrono::milliseconds limit)
{
    // Refusal, time-out and failed step are all collected here, so that they share one path: log,
    // onError, then rethrow to the caller.
    std::exception_ptr failure;
    try {
        // No await lies between this test and setting the flag, so no other coroutine on the loop
        // can slip in. A refused call throws before touching the flag, which still belongs to the
        // restart under way.
        if (g_restarting)
            throw std::runtime_error(restart_text::kAlreadyRunning);
        g_restarting = true;
        // The callbacks are copied, not moved, because onError is needed again below.
        // shared_from_this requires the scheduler to be owned by a shared_ptr. The limit covers
        // settling too: with the defaults that may take 10 of the 30 s, leaving 20 s for the other
        // steps.
        auto steps = runRestartSteps(registry, std::move(registerServices), callbacks, scheduler.shared_from_this());
        // The steps go on to their end after a time-out; the guard holds until they do.
        const auto done = co_await within(std::move(steps), limit, scheduler);
        if (!done)
            throw std::runtime_error(restart_text::kTimeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string text = restart_text::kFailed + errorText(failure);
        qWarning().noquote() << QString::fromStdString(text);
        if (callbacks.onError)
            callbacks.onError(text);
        // The original exception goes on to the caller, without the prefix that the log and
        // onError get.
        std::rethrow_exception(failure);
    }
}

} // namespace orvane
