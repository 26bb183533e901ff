#pragma once

// The TaxCore background services' test bench: a fake TaxCore client behind the port, the
// simulated card behind the product's secure-element service, a real environment store in
// a temporary folder, a real error log, all on virtual time.

#include "async/Files.h"
#include "base/Json.h"
#include "card/SecureElementService.h"
#include "cardsim/core/ApduCard.h"
#include "cardsim/core/TestPki.h"
#include "secure_element/Certificate.h"
#include "secure_element/SignInvoice.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorLogService.h"
#include "services/net/ConnectivityService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/AppStateManager.h"
#include "services/storage/FileService.h"
#include "support/CardKeys.h"
#include "support/Gate.h"
#include "support/ManualScheduler.h"
#include "support/RoadFiles.h"
#include "support/RunTask.h"
#include "support/SampleSale.h"
#include "support/SimulatorChannel.h"
#include "taxcore/TaxCoreApi.h"

#include <QDir>
#include <QTemporaryDir>

#include <coroutine>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {

inline constexpr const char* kTaxCorePin = "4711";

// TaxCore as the background services see it: answers by invoice number (4 unless told),
// records every request, and can hold a request at a gate or fail it.
class FakeTaxCore final : public TaxCoreApi {
public:
    bool isConfigured() const override { return configured; }

    Task<> notifyOnline() override
    {
        ++notifyCalls;
        if (notifyGate)
            co_await notifyGate->wait();
        if (failNotify)
            throw std::runtime_error("Failed to notify online status: 503, body: ");
    }

    Task<AuditPackageResponse> submitAudit(AuditPackage package) override
    {
        submitted.push_back(package.invoiceNumber);
        ++outstanding;
        if (submitGate)
            co_await submitGate->wait();
        --outstanding;
        if (failSubmit)
            throw std::runtime_error("Failed to submit audit: 500, body: down");
        AuditPackageResponse response;
        const auto found = statuses.find(package.invoiceNumber);
        response.status = found == statuses.end() ? AuditPackageResponse::kVerified : found->second;
        co_return response;
    }

    Task<bool> processProofOfAudit(ProofOfAuditRequest request) override
    {
        proofRequests.push_back(request);
        if (failProof)
            throw std::runtime_error("Failed to process proof of audit: 500");
        co_return true;
    }

    // Copies: co_return of a member would move from it.
    Task<std::optional<AuthToken>> readStoredToken(PosProtocol) override
    {
        co_return std::optional<AuthToken>(storedToken);
    }

    Task<AuthToken> fetchToken(PosProtocol) override
    {
        ++fetches;
        if (!fetchedToken)
            throw std::runtime_error("token fetch failed");
        co_return AuthToken(*fetchedToken);
    }

    Task<> configureWithToken(AuthToken token) override
    {
        storedToken = token;
        configured = true;
        co_return;
    }

    bool configured = true;
    std::optional<AuthToken> storedToken;
    std::optional<AuthToken> fetchedToken;
    std::map<std::string, int> statuses;
    std::vector<std::string> submitted;
    std::vector<ProofOfAuditRequest> proofRequests;
    int notifyCalls = 0;
    int fetches = 0;
    int outstanding = 0;
    bool failNotify = false;
    bool failSubmit = false;
    bool failProof = false;
    Gate* notifyGate = nullptr;
    Gate* submitGate = nullptr;
};

// Internet reachable or not, and the connectivity events a test publishes.
class SwitchedConnectivity final : public ConnectivityService {
public:
    Task<bool> hasInternetAccess() override
    {
        ++probes;
        if (probeGate)
            co_await probeGate->wait();
        co_return internet;
    }
    bool internet = true;
    int probes = 0;
    Gate* probeGate = nullptr;
};

struct TaxCoreBench {
    TaxCoreBench()
    {
        if (!tmp.isValid())
            throw std::runtime_error("no temporary folder");
        ApduCardConfig config = simulatedCardConfig();
        config.pin = kTaxCorePin;
        card = std::make_shared<ApduCard>(config);
        card->powerOn();
        channel = SimulatorChannel::create(card);
        secureElement = std::make_shared<SecureElementService>(channel, nullptr, nullptr, scheduler->clock());
        env = EnvService::create(std::make_shared<FileService>(tmp.path()), scheduler,
                                 [](std::optional<std::string>) -> Task<std::string> { co_return std::string("MRC"); });
        // The state's publishing and the error log's timers run on a scheduler of their
        // own, so the services' timers can be counted alone.
        state = AppStateManager::create(sideScheduler, ServiceRegistry::instance());
        const QString docs = tmp.path() + QStringLiteral("/docs");
        errorLog = runTask(ErrorLogService::createInitialized(docs, nullptr, sideScheduler, {}));
    }
    ~TaxCoreBench()
    {
        runTask(errorLog->dispose());
        runTask(env->flushConfigWrites());
    }

    static std::string uid() { return cardKeys().identity.uid; }
    static std::string invoiceNumber(int counter) { return uid() + "-" + uid() + "-" + std::to_string(counter); }

    std::function<Task<std::shared_ptr<ErrorLogService>>()> errorLogSource()
    {
        return [log = errorLog]() -> Task<std::shared_ptr<ErrorLogService>> { co_return log; };
    }

    QString uidFolder() const { return cardFolderIn(tmp.path()); }
    QString folder(DataType type) const
    {
        return uidFolder() + QLatin1Char('/') + QString::fromStdString(std::string(dataTypeName(type)));
    }
    QStringList files(DataType type) const { return QDir(folder(type)).entryList(QDir::Files, QDir::Name); }

    // The card read, its environment loaded from the road's files and its PIN verified.
    void readyCard()
    {
        writeRoadEnvironment(uidFolder(), uid());
        const auto info = runTask(secureElement->readSecureElement());
        if (!env->prepareEnvironmentFolders(environmentIdFromCertificate(*info->certificateInfo),
                                            *info->certificateInfo->serialNumber))
            throw std::runtime_error("folders not prepared");
        const RsaPublicKey key = runTask(secureElement->exportTaxCorePublicKey());
        runTask(env->loadEnvironmentContext(key, info));
        if (runTask(secureElement->verifyPin(kTaxCorePin)) != ResponseCode::pinOK)
            throw std::runtime_error("PIN refused");
        env->loadTaxRateGroups();
        if (!env->isEnvironmentComplete())
            throw std::runtime_error("environment not complete");
    }

    // An outbox package as the step after an invoice writes it (TaxCore is a fake: the
    // content is not opened).
    AuditPackage putInOutbox(int counter)
    {
        AuditPackage package{"iv", "key", "payload", invoiceNumber(counter), std::nullopt};
        CardFolder(uidFolder()).save(DataType::outbox, package.invoiceNumber, package.toJson());
        return package;
    }

    // The card signs one invoice; its number is the card's last invoice number.
    std::string signOnCard()
    {
        const SignInvoiceRequest request = sampleCardSale(scheduler->clock().nowUtc());
        const SignedInvoice signedInvoice = runTask(secureElement->signInvoice(request));
        return invoiceNumber(signedInvoice.signResult.totalCounter);
    }

    std::vector<ErrorLogEntry> logEntries()
    {
        const DateTime today = sideScheduler->clock().nowLocal();
        return runTask(errorLog->getEntries({today, today}));
    }

    Json config() const { return env->readConfigData(); }

    // Runs what the loop has queued (spawned work, stream deliveries, config writes).
    void settle()
    {
        scheduler->flush();
        runTask(env->flushConfigWrites());
        scheduler->flush();
    }
    // The application state as published (it publishes 50 ms after the last change).
    AppScreenState publishedState()
    {
        sideScheduler->advance(std::chrono::milliseconds(100));
        return state->currentState();
    }

    QTemporaryDir tmp;
    std::shared_ptr<ManualScheduler> scheduler = ManualScheduler::create();
    std::shared_ptr<ManualScheduler> sideScheduler = ManualScheduler::create();
    std::shared_ptr<ApduCard> card;
    std::shared_ptr<SimulatorChannel> channel;
    std::shared_ptr<SecureElementService> secureElement;
    std::shared_ptr<EnvService> env;
    std::shared_ptr<AppStateManager> state;
    std::shared_ptr<ErrorLogService> errorLog;
    std::shared_ptr<FakeTaxCore> taxCore = std::make_shared<FakeTaxCore>();
    std::shared_ptr<SwitchedConnectivity> connectivity = std::make_shared<SwitchedConnectivity>();
};

} // namespace orvane::test
