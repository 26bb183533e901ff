#include "lifecycle/ServiceLifecycle.h"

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

#include <QDebug>

#include <functional>
#include <vector>

namespace orvane {

Task<> startCardMonitoring(ServiceRegistry& registry)
{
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
        auto invoices = registry.get<InvoiceService>();
        secureElement->dispose();
        invoices->dispose();
        try {
            registry.get<TimeService>()->reset();
        } catch (const std::exception& e) {
            qWarning() << "Error disposing TimeService:" << e.what();
        }
        registry.get<NotificationService>()->updateCardStatus(CardStatus{false, false, false, false});
    } catch (const std::exception& e) {
        qCritical() << "Error restarting dependent services:" << e.what();
    }
    co_return;
}

namespace {

struct Disposal {
    const char* name;
    std::function<bool(ServiceRegistry&)> registered;
    std::function<Task<>(ServiceRegistry&)> dispose;
};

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
    return {
        disposal<Initializer>("Initializer",
                              [](std::shared_ptr<Initializer> s) -> Task<> {
                                  auto stopping = s->shutdown();
                                  co_await stopping;
                                  qDebug("Initializer shutdown completed");
                              }),
        disposal<InvoiceService>("InvoiceService",
                                 [](std::shared_ptr<InvoiceService> s) -> Task<> {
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
                                  [](std::shared_ptr<ErrorLogService> s) -> Task<> { co_await s->dispose(); }),
        skipped<FileService>("FileService"),
        skipped<ConnectivityService>("ConnectivityService"),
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

Task<> shutdownServices(ServiceRegistry& registry)
{
    for (const Disposal& d : disposalOrder()) {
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
    registry.reset();
}

} // namespace orvane
