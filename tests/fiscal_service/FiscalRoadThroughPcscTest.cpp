#include "app/CompositionRoot.h"
#include "async/Files.h"
#include "base/Json.h"
#include "card/CardReaderService.h"
#include "card/SecureElementService.h"
#include "fiscal_service/InvoiceService.h"
#include "fiscal_service/SigningIntent.h"
#include "lifecycle/Initializer.h"
#include "lifecycle/ServiceLifecycle.h"
#include "secure_element/SignInvoice.h"
#include "services/env/EnvService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/time/TimeService.h"
#include "support/AuditPackageReader.h"
#include "support/CardControl.h"
#include "support/FiscalRoad.h"
#include "support/PcscClient.h"
#include "support/RunTask.h"
#include "support/TestText.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

using test::controlCard;

Json parsedFile(const QString& path)
{
    return *json::tryParse(readFileWhole(path).toStdString());
}

// Another program on the machine that reads the card, as a browser's or the desktop's card
// middleware does: it selects the PKI applet and asks for its data, over and over, without a
// transaction of its own.
class OtherCardProgram {
public:
    void start()
    {
        m_thread = std::thread([this] {
            test::PcscClient client;
            const std::vector<Bytes> commands = {test::hex("00 A4 04 00 0B A0 00 00 03 97 42 54 46 59 00 09"),
                                                 test::hex("00 CB A0 00 04 5C 02 DF 20 00")};
            while (client.connected() && !m_stop) {
                for (const Bytes& command : commands) {
                    if (!client.transmit(command).empty())
                        ++m_answered;
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
    }
    int answered() const { return m_answered; }
    // The commands the card answered it.
    int stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_answered;
    }
    ~OtherCardProgram() { stop(); }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
};

// The program's services, wired by the composition root, over the machine's pcscd with
// the simulated card in the virtual reader; only the NTP server is faked.
class FiscalRoadThroughPcscTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS"); // the owner-only file store, not a desktop keyring
        registerServices(registry());
        registry().registerLazy<TimeService>([this] {
            return std::make_shared<TimeService>(
                ntp, Scheduler::system(), Clock::system(), [] { return std::optional<std::string>(); },
                []() -> Task<std::shared_ptr<ErrorLogService>> { co_return std::shared_ptr<ErrorLogService>(); });
        });
    }
    void TearDown() override
    {
        test::runTask(shutdownServices(registry()));
        if (m_cardSwitched) {
            controlCard("chunk-size off");
            controlCard("reset-after-piece off");
        }
    }

    static ServiceRegistry& registry() { return ServiceRegistry::instance(); }

    QString uidFolder() const
    {
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/ORVD/")
            + QString::fromStdString(test::fixtureEnvironmentFolder()) + QStringLiteral("/AB12CD34");
    }
    // Environment parameters and tax rates that TaxCore sent earlier.
    void writeEnvironment() const { test::writeRoadEnvironment(uidFolder(), "AB12CD34"); }

    void expectStored(const test::PKey& key, const std::string& requestId, const InvoiceResult& result) const
    {
        const Json record = parsedFile(uidFolder() + QStringLiteral("/response/") + QString::fromStdString(requestId)
                                       + QStringLiteral(".json"));
        EXPECT_EQ(record["result"]["invoiceNumber"], result.invoiceNumber);
        EXPECT_EQ(record["result"]["signature"], result.signature);
        const Json package = parsedFile(uidFolder() + QStringLiteral("/outbox/")
                                        + QString::fromStdString(result.invoiceNumber) + QStringLiteral(".json"));
        if (!key)
            return;
        const Json audit = *json::tryParse(
            test::openAuditPackage(key, package["key"], package["iv"], package["payload"]));
        Json expected = record;
        expected["result"].erase("verificationQRCode");
        EXPECT_EQ(json::write(audit), json::write(expected));
    }

    // Through the composition root: the card read, its environment set, the PIN entered.
    void configureAndEnterPin()
    {
        writeEnvironment();
        auto reader = registry().get<CardReaderService>();
        test::runTask(reader->initialize());
        test::runTask(reader->startMonitoring());
        ASSERT_TRUE(cardConfigured()) << "card not initialised";
        ASSERT_EQ(test::runTask(registry().get<Initializer>()->initializeWithPin("1234")), ResponseCode::allOK);
    }
    bool cardConfigured()
    {
        auto env = registry().get<EnvService>();
        return test::waitUntil([&] { return env->environmentContext() != nullptr; }, 20s);
    }
    // The card taken out of the reader and put back: read anew, its PIN asked again, nothing
    // known of it, as after a start of the program.
    void reinserted()
    {
        auto env = registry().get<EnvService>();
        controlCard("remove");
        ASSERT_TRUE(test::waitUntil([&] { return env->environmentContext() == nullptr; }, 20s)) << "removal not seen";
        controlCard("insert");
        ASSERT_TRUE(cardConfigured()) << "card not read again";
    }
    // What the program leaves when it is killed right after the card signed: the card has
    // signed and counted, the signing intent is on disk, nothing else is. The card signs
    // through the program's own service; only the steps after the signature are left out.
    int signedThenKilled(const std::string& requestId)
    {
        const InvoiceRequest request = InvoiceRequest::parse(test::sampleSaleBody(42.5), PosProtocol::v3);
        const auto context = registry().get<EnvService>()->requireEnvironmentContext();
        SignInvoiceRequestBuilder builder;
        builder.fromInvoice(request, context->taxRates, *context->secureElementInfo->certificateInfo, Clock::system());
        builder.setUid(context->uid);
        const SignInvoiceRequest signRequest = builder.build();
        const SigningIntent intent = SigningIntent::of(request, requestId, signRequest, *context);
        const QString folder = context->uidDirectory;
        SigningSteps steps;
        steps.beforeSign = [&intent, &folder]() -> Task<> {
            writeSigningIntent(folder, intent);
            co_return;
        };
        steps.afterSign = [](const SignResult&) -> Task<> { co_return; };
        const SignedInvoice signedInvoice = test::runTask(
            registry().get<SecureElementService>()->signInvoice(signRequest, steps));
        return signedInvoice.signResult.totalCounter;
    }
    bool intentOnDisk() const { return QFile::exists(signingIntentPath(uidFolder())); }
    // A switch of the card that TearDown turns off again for the tests after this one.
    void switchCard(const std::string& line)
    {
        m_cardSwitched = true;
        controlCard(line);
    }
    int filesIn(const char* folder) const
    {
        return static_cast<int>(
            QDir(uidFolder() + QLatin1Char('/') + QLatin1String(folder)).entryList({QStringLiteral("*.json")}).size());
    }
    // Each signature the card counted since `before` is stored once, as record and package.
    void expectEverySignatureKeptOnce(const test::CardReport& before, int signings)
    {
        const std::optional<test::CardReport> after = test::cardReport();
        ASSERT_TRUE(after) << "the card did not report";
        const test::CardReport counted = *after - before;
        EXPECT_EQ(counted.totalCounter, signings);
        EXPECT_EQ(filesIn("response"), counted.totalCounter) << "records";
        EXPECT_EQ(filesIn("outbox"), counted.totalCounter) << "packages";
        EXPECT_EQ(counted.signedTwice, 0);
        EXPECT_EQ(counted.interleaved, 0) << "another program's commands landed inside a card operation";
        EXPECT_FALSE(intentOnDisk());
    }
    std::optional<std::string> statusLastInvoiceNumber()
    {
        return test::runTask(registry().get<SecureElementService>()->getLastInvoiceNumber(std::string("AB12CD34")));
    }

    QTemporaryDir home;
    std::shared_ptr<test::FakeNtp> ntp = std::make_shared<test::FakeNtp>();
    bool m_cardSwitched = false;
};

TEST_F(FiscalRoadThroughPcscTest, InsertedCardSignsV3AndV4AndAnInvoiceSignedJustBeforeRemovalIsKept)
{
    const test::PKey key = test::simulatorTaxCoreKey();
    EXPECT_TRUE(key) << "the simulator did not leave TaxCore's key for the test";
    writeEnvironment();

    // Insertion: monitoring finds the card and the Initializer reads it.
    auto reader = registry().get<CardReaderService>();
    test::runTask(reader->initialize());
    test::runTask(reader->startMonitoring());
    auto env = registry().get<EnvService>();
    ASSERT_TRUE(test::waitUntil([&] { return env->environmentContext() != nullptr; }, 20s)) << "card not initialised";

    auto initializer = registry().get<Initializer>();
    EXPECT_EQ(test::runTask(initializer->initializeWithPin("1234")), ResponseCode::allOK);
    ASSERT_TRUE(env->environmentContext()->isReadyToSign());

    auto invoices = registry().get<InvoiceService>();
    const InvoiceRequest v3 = InvoiceRequest::parse(test::sampleSaleBody(120), PosProtocol::v3);
    const InvoiceResult r3 = test::runTask(invoices->fiscalize(v3, "e2e-v3"));
    InvoiceRequest v4 = InvoiceRequest::parse(test::sampleSaleBody(99.99), PosProtocol::v4);
    v4.journalLanguage = "sr-Cyrl-RS";
    const InvoiceResult r4 = test::runTask(invoices->fiscalize(v4, "e2e-v4"));
    EXPECT_EQ(r4.totalCounter, r3.totalCounter + 1);
    EXPECT_EQ(r3.invoiceCounterExtension, "NS");
    EXPECT_EQ(r4.invoiceCounterExtension, "ПП");
    expectStored(key, "e2e-v3", r3);
    expectStored(key, "e2e-v4", r4);
    EXPECT_EQ(parsedFile(uidFolder() + QStringLiteral("/outbox/") + QString::fromStdString(r4.invoiceNumber)
                         + QStringLiteral(".json"))["protocolVersion"],
              "v4");

    // The card leaves the reader right after its sign answer: select, PIN, sign.
    controlCard("remove-after 3");
    const InvoiceResult last = test::runTask(invoices->fiscalize(v3, "e2e-removed"));
    expectStored(key, "e2e-removed", last);
    ASSERT_TRUE(test::waitUntil([&] { return env->environmentContext() == nullptr; }, 20s)) << "removal not seen";

    controlCard("insert");
    ASSERT_TRUE(test::waitUntil([&] { return env->environmentContext() != nullptr; }, 20s)) << "card not read again";
}

TEST_F(FiscalRoadThroughPcscTest, TestInvoiceIsStoredAndAuditedAndTheCardReadsItBackAsTheLastSigned)
{
    const test::PKey key = test::simulatorTaxCoreKey();
    writeEnvironment();
    auto reader = registry().get<CardReaderService>();
    test::runTask(reader->initialize());
    test::runTask(reader->startMonitoring());
    auto env = registry().get<EnvService>();
    ASSERT_TRUE(test::waitUntil([&] { return env->environmentContext() != nullptr; }, 20s)) << "card not initialised";
    EXPECT_EQ(test::runTask(registry().get<Initializer>()->initializeWithPin("1234")), ResponseCode::allOK);

    auto invoices = registry().get<InvoiceService>();
    const InvoiceResult created = test::runTask(invoices->createTestInvoice());
    const std::optional<SignedInvoiceRecord> stored = invoices->getLastSignedInvoice();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->result.invoiceNumber, created.invoiceNumber);
    EXPECT_EQ(stored->request.cashier, "Test_Cashier");
    const QStringList records = QDir(uidFolder() + QStringLiteral("/response")).entryList({QStringLiteral("*.json")});
    ASSERT_EQ(records.size(), 1);
    expectStored(key, QFileInfo(records[0]).completeBaseName().toStdString(), created);

    const InvoiceResult last = test::runTask(invoices->loadLastCardInvoice());
    EXPECT_EQ(last.invoiceNumber, stored->result.invoiceNumber);
    EXPECT_EQ(last.signature, created.signature);
    EXPECT_EQ(last.invoiceCounterExtension, "TS");
    EXPECT_EQ(last.messages, "Read from card");
}

TEST_F(FiscalRoadThroughPcscTest, ARefusedReadOfTheLastInvoiceKeepsTheSigningUntilTheCardTellsIt)
{
    configureAndEnterPin();
    auto invoices = registry().get<InvoiceService>();
    const int counter = signedThenKilled("killed");
    ASSERT_TRUE(intentOnDisk());

    // The next start: the card refuses every read of its last invoice (applet not selected).
    reinserted();
    controlCard("refuse 15 6985 20");
    EXPECT_EQ(test::runTask(registry().get<Initializer>()->initializeWithPin("1234")), ResponseCode::allOK);
    EXPECT_TRUE(intentOnDisk());
    EXPECT_FALSE(invoices->findSignedInvoice("killed").has_value());
    // The status shows the last invoice number as unknown.
    EXPECT_EQ(statusLastInvoiceNumber(), std::nullopt);
    EXPECT_FALSE(registry().get<SecureElementService>()->knownLastInvoice().known);
    // New signings wait meanwhile.
    const InvoiceRequest sale = InvoiceRequest::parse(test::sampleSaleBody(120), PosProtocol::v3);
    try {
        test::runTask(invoices->fiscalize(sale, "held"));
        ADD_FAILURE() << "signed while an earlier signing was not resolved";
    } catch (const SdcException& e) {
        EXPECT_EQ(e.code(), ResponseCode::seCommunicationFailed);
    }
    EXPECT_TRUE(intentOnDisk());

    // The card answers again: the next signing stores the killed one first, then signs.
    controlCard("refuse off");
    const InvoiceResult next = test::runTask(invoices->fiscalize(sale, "next"));
    EXPECT_FALSE(intentOnDisk());
    const auto recovered = invoices->findSignedInvoice("killed");
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ(recovered->result.totalCounter, counter);
    EXPECT_EQ(next.totalCounter, counter + 1) << "the card signed while the earlier signing was open";
    EXPECT_EQ(statusLastInvoiceNumber(), "AB12CD34-AB12CD34-" + std::to_string(counter + 1));
}

TEST_F(FiscalRoadThroughPcscTest, OnlyTheCardsWordThatItSignedNoneDropsTheSigning)
{
    configureAndEnterPin();
    auto invoices = registry().get<InvoiceService>();
    const int counter = signedThenKilled("killed-none");
    ASSERT_TRUE(intentOnDisk());

    // The card says it has signed no invoice yet (6A 88): that answer, and only that one,
    // is taken as "none", and the intent goes.
    controlCard("refuse 15 6a88 1");
    const InvoiceRequest sale = InvoiceRequest::parse(test::sampleSaleBody(120), PosProtocol::v3);
    const InvoiceResult next = test::runTask(invoices->fiscalize(sale, "after-none"));
    controlCard("refuse off");
    EXPECT_FALSE(intentOnDisk());
    EXPECT_FALSE(invoices->findSignedInvoice("killed-none").has_value());
    EXPECT_EQ(next.totalCounter, counter + 1);
}

// The answers in pieces of 200 bytes, as from a T=0 card: a sign answer comes in three.
TEST_F(FiscalRoadThroughPcscTest, InvoicesSignedInPiecesWhileAnotherProgramReadsTheCardAreEachKeptOnce)
{
    configureAndEnterPin();
    switchCard("chunk-size 200");
    const std::optional<test::CardReport> before = test::cardReport();
    ASSERT_TRUE(before) << "the card did not report";
    OtherCardProgram other;
    other.start();
    auto invoices = registry().get<InvoiceService>();
    constexpr int kInvoices = 12;
    for (int i = 0; i < kInvoices; ++i) {
        // The other program has the card between every two signings, and goes on while one runs.
        const int answered = other.answered();
        ASSERT_TRUE(test::waitUntil([&] { return other.answered() > answered; }, 10s))
            << "the other program does not reach the card";
        const std::string id = "shared-" + std::to_string(i);
        try {
            const InvoiceResult signedInvoice = test::runTask(
                invoices->fiscalize(InvoiceRequest::parse(test::sampleSaleBody(10 + i), PosProtocol::v3), id));
            expectStored(test::simulatorTaxCoreKey(), id, signedInvoice);
        } catch (const SdcException& e) {
            ADD_FAILURE() << id << " not signed: " << static_cast<int>(e.code()) << " " << e.what();
        }
    }
    other.stop();
    expectEverySignatureKeptOnce(*before, kInvoices);
}

TEST_F(FiscalRoadThroughPcscTest, ASignAnswerLostToAResetBetweenItsPiecesIsReadBackAndKept)
{
    configureAndEnterPin();
    switchCard("chunk-size 200");
    const std::optional<test::CardReport> before = test::cardReport();
    ASSERT_TRUE(before) << "the card did not report";
    auto invoices = registry().get<InvoiceService>();
    const InvoiceRequest sale = InvoiceRequest::parse(test::sampleSaleBody(120), PosProtocol::v3);
    controlCard("reset-after-piece 13");
    const InvoiceResult lost = test::runTask(invoices->fiscalize(sale, "reset-lost"));
    expectStored(test::simulatorTaxCoreKey(), "reset-lost", lost);
    const InvoiceResult next = test::runTask(invoices->fiscalize(sale, "reset-next"));
    EXPECT_EQ(next.totalCounter, lost.totalCounter + 1);
    expectEverySignatureKeptOnce(*before, 2);
    const std::optional<test::CardReport> after = test::cardReport();
    ASSERT_TRUE(after);
    EXPECT_EQ((*after - *before).resets, 1) << "the card did not reset between the pieces";
}

} // namespace
