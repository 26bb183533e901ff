#pragma once

// The invoice road in one process: the card simulator behind the product's secure-element
// service, a real environment store in a temporary folder, the time service over a fake
// NTP server, the Initializer and the InvoiceService. Header only: include it from test
// programs that link the lifecycle library.

#include "async/Files.h"
#include "base/Json.h"
#include "card/SecureElementService.h"
#include "cardsim/core/ApduCard.h"
#include "cardsim/core/TestPki.h"
#include "fiscal/EnvironmentParameters.h"
#include "fiscal_service/InvoiceService.h"
#include "lifecycle/Initializer.h"
#include "secure_element/Certificate.h"
#include "services/env/EnvService.h"
#include "services/net/ConnectivityService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/AppStateManager.h"
#include "services/storage/FileService.h"
#include "services/time/TimeService.h"
#include "support/CardKeys.h"
#include "support/ManualScheduler.h"
#include "support/RoadFiles.h"
#include "support/RunTask.h"
#include "support/SampleSale.h"
#include "support/SimulatorChannel.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane::test {

inline constexpr const char* kRoadPin = "4711";
inline constexpr const char* kRoadVerificationUrl = "https://verify.example.rs/v/?vl=";
inline constexpr const char* kRoadMrc = "01-0001-DEVICE42";
// Answers with the device time shifted by a settable offset, or fails. With holdNext set,
// the next query waits for release(): whatever awaits the time (a signing's time check)
// stays in that wait while a test changes the world around it.
class FakeNtp final : public NtpClient {
public:
    Task<DateTime> queryTime(std::string host, std::chrono::milliseconds) override
    {
        queried.push_back(host);
        if (holdNext) {
            holdNext = false;
            Hold hold{this};
            co_await hold;
        }
        if (fail)
            throw std::runtime_error("unreachable: " + host);
        co_return DateTime::utcFromMicros(DateTime::nowUtc().epochMicros() + offsetMicros);
    }
    bool holding() const { return static_cast<bool>(m_held); }
    // The held query answers, and what awaited it goes on until its next wait.
    void release()
    {
        if (const auto held = std::exchange(m_held, {}))
            held.resume();
    }
    std::vector<std::string> queried;
    std::int64_t offsetMicros = 0;
    bool fail = false;
    bool holdNext = false;

private:
    struct Hold {
        FakeNtp* ntp;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) { ntp->m_held = waiter; }
        void await_resume() const noexcept {}
    };
    std::coroutine_handle<> m_held;
};

class FixedConnectivity final : public ConnectivityService {
public:
    Task<bool> isOnline() override { co_return online; }
    bool online = false;
};

struct FiscalRoad {
    // The card's road to the secure-element service: the simulator channel when none is given.
    using CardRoad = std::function<std::shared_ptr<CardChannel>(std::shared_ptr<ApduCard>)>;

    explicit FiscalRoad(const CardRoad& road = {})
    {
        if (!tmp.isValid())
            throw std::runtime_error("no temporary folder");
        config = simulatedCardConfig();
        config.pin = kRoadPin;
        card = std::make_shared<ApduCard>(config);
        card->powerOn();
        std::shared_ptr<CardChannel> cardRoad;
        if (road) {
            cardRoad = road(card);
        } else {
            channel = SimulatorChannel::create(card);
            cardRoad = channel;
        }
        secureElement = std::make_shared<SecureElementService>(cardRoad, nullptr, nullptr, Clock::system());
        secureElement->setCardGeneration([this] { return generation; });
        files = std::make_shared<FileService>(tmp.path());
        env = EnvService::create(
            files, scheduler, [](std::optional<std::string>) -> Task<std::string> { co_return std::string(kRoadMrc); });
        ntp = std::make_shared<FakeNtp>();
        time = std::make_shared<TimeService>(
            ntp, scheduler, Clock::system(), [] { return std::optional<std::string>(); },
            []() -> Task<std::shared_ptr<ErrorLogService>> { co_return std::shared_ptr<ErrorLogService>(); });
        state = AppStateManager::create(scheduler, ServiceRegistry::instance());
        invoices = std::make_shared<InvoiceService>(invoiceCollaborators());
        initializer = std::make_shared<Initializer>(initializerCollaborators());
    }

    InvoiceService::Collaborators invoiceCollaborators()
    {
        InvoiceService::Collaborators c;
        c.time = [this] { return time; };
        c.env = [this] { return env; };
        c.secureElement = [this] { return secureElement; };
        c.errorLog = []() -> Task<std::shared_ptr<ErrorLogService>> { co_return std::shared_ptr<ErrorLogService>(); };
        c.appState = [this] { return state; };
        c.scheduler = scheduler;
        return c;
    }

    Initializer::Collaborators initializerCollaborators()
    {
        Initializer::Collaborators c;
        c.secureElement = [this] { return secureElement; };
        c.env = [this] { return env; };
        c.time = [this] { return time; };
        c.connectivity = [this] { return connectivity; };
        c.appState = [this] { return state; };
        c.cardGeneration = [this] { return generation; };
        // As the composition root wires it: a signing that cannot be resolved yet stays for the next look.
        c.recoverSigning = [this]() -> Task<> {
            try {
                auto recovering = invoices->recoverInterruptedSigning();
                co_await recovering;
            } catch (const std::exception& e) {
                qWarning().noquote() << QString::fromStdString(std::string("Recovery left for later: ") + e.what());
            }
        };
        c.scheduler = scheduler;
        return c;
    }

    // The card's folder as the environment store names it.
    QString uidFolder() const { return cardFolderIn(tmp.path()); }
    QString folder(DataType type) const
    {
        return uidFolder() + QLatin1Char('/') + QString::fromStdString(std::string(dataTypeName(type)));
    }

    // What TaxCore has sent earlier: environment parameters and tax rates on disk.
    void writeEnvironmentFiles() const { writeRoadEnvironment(uidFolder(), cardKeys().identity.uid); }

    // Brings the road to signing: the environment files written, the card read and its PIN
    // entered.
    void configureAndEnterPin()
    {
        writeEnvironmentFiles();
        runTask(initializer->initCard());
        if (runTask(initializer->initializeWithPin(kRoadPin)) != ResponseCode::allOK)
            throw std::runtime_error("PIN entry failed");
    }

    QTemporaryDir tmp;
    std::shared_ptr<ManualScheduler> scheduler = ManualScheduler::create();
    ApduCardConfig config;
    std::shared_ptr<ApduCard> card;
    std::shared_ptr<SimulatorChannel> channel; // none on a road of its own
    std::shared_ptr<SecureElementService> secureElement;
    std::shared_ptr<FileService> files;
    std::shared_ptr<EnvService> env;
    std::shared_ptr<FakeNtp> ntp;
    std::shared_ptr<TimeService> time;
    std::shared_ptr<FixedConnectivity> connectivity = std::make_shared<FixedConnectivity>();
    std::shared_ptr<AppStateManager> state;
    std::shared_ptr<InvoiceService> invoices;
    std::shared_ptr<Initializer> initializer;
    std::uint64_t generation = 0;
};

} // namespace orvane::test
