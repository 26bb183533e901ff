// The whole TaxCore road of the built program: pcscd with the simulated card (fiscal and PKI
// applets), libveltra.so, and the simulated TaxCore (the taxcoresim program) over TLS on the
// port the card's certificate names.
#include "ProgramRun.h"

#include "services/net/ConnectivityService.h"
#include "support/AuditPackageReader.h"
#include "support/RunTask.h"
#include "support/TestFiles.h"
#include "support/Wait.h"

#include <QDirIterator>
#include <QFileInfo>

#include <filesystem>
#include <fstream>

namespace orvane::test {
namespace {

// The audit cycle looks every 60 s; its request and TaxCore's proof follow within that.
constexpr int kAuditLimitMs = 100000;

class TaxCoreRoadE2eTest : public ProgramRun {
protected:
    void SetUp() override
    {
        // No environment files by hand: TaxCore's start-up commands bring them.
        ASSERT_TRUE(home.isValid());
        prepareHome(home);
    }

    void TearDown() override
    {
        ProgramRun::TearDown();
        if (taxCore.state() != QProcess::NotRunning) {
            taxCore.kill();
            taxCore.waitForFinished(5000);
        }
    }

    // The fixture's state folder: the card CA and TaxCore's key that the card simulator wrote.
    static QString fixtureFile(const char* name)
    {
        const char* control = std::getenv("ORVANE_CARD_CONTROL");
        return control ? QString::fromStdString((std::filesystem::path(control).parent_path() / name).string())
                       : QString();
    }

    bool startTaxCore()
    {
        // A first set-up goes online only over a network interface (loopback is none).
        if (!runTask(ConnectivityService::processInstance()->isOnline())) {
            skipReason = "no network interface up: the program would set the card up offline";
            return false;
        }
        if (fixtureTaxCorePort() == 0) {
            skipReason = "the card fixture names no port for the simulated TaxCore";
            return false;
        }
        QFile(controlPath()).open(QIODevice::WriteOnly);
        taxCore.setProcessChannelMode(QProcess::MergedChannels);
        taxCore.setStandardOutputFile(home.filePath(QStringLiteral("taxcoresim.out")));
        taxCore.start(QStringLiteral(TAXCORESIM_BINARY),
                      {QStringLiteral("--card-ca"), fixtureFile("card-ca.pem"), QStringLiteral("--taxcore-key"),
                       fixtureFile("taxcore-key.pem"), QStringLiteral("--port"), QString::number(fixtureTaxCorePort()),
                       QStringLiteral("--server-ca-out"), serverCa(), QStringLiteral("--log"), logPath(),
                       QStringLiteral("--control"), controlPath()});
        if (!taxCore.waitForStarted(10000))
            return false;
        pollUntil([this] { return QFileInfo::exists(serverCa()); }, std::chrono::seconds(15),
                  std::chrono::milliseconds(100), [this] { return taxCore.state() != QProcess::Running; });
        QThread::msleep(200);
        return QFileInfo::exists(serverCa());
    }

    QString serverCa() const { return home.filePath(QStringLiteral("taxcore-ca.pem")); }
    QString logPath() const { return home.filePath(QStringLiteral("taxcore.jsonl")); }
    QString controlPath() const { return home.filePath(QStringLiteral("taxcore.control")); }

    void controlTaxCore(const std::string& line)
    {
        std::ofstream control(controlPath().toStdString(), std::ios::app);
        control << line << "\n";
    }

    // The program trusts the simulated TaxCore's CA and probes the internet on loopback.
    void startWithTaxCore()
    {
        qputenv("VELTRA_CA_FILE", serverCa().toUtf8());
        qputenv("ORVANE_PROBE_HOST", "localhost");
        startProgram();
        qunsetenv("VELTRA_CA_FILE");
        qunsetenv("ORVANE_PROBE_HOST");
    }

    // The requests TaxCore received, as its log has them.
    std::vector<Json> taxCoreRequests() const
    {
        std::vector<Json> requests;
        std::ifstream log(logPath().toStdString());
        for (std::string line; std::getline(log, line);)
            if (auto parsed = json::tryParse(line))
                requests.push_back(*parsed);
        return requests;
    }
    int requestsTo(const std::string& method, const std::string& path) const
    {
        int n = 0;
        for (const Json& r : taxCoreRequests())
            if (r.value("method", "") == method && r.value("path", "") == path)
                ++n;
        return n;
    }

    // Polls the condition while the program runs.
    bool waitFor(const std::function<bool()>& condition, int limitMs)
    {
        return pollUntil(condition, std::chrono::milliseconds(limitMs), std::chrono::milliseconds(250),
                         [this] { return program.state() != QProcess::Running; });
    }

    QString packageIn(const char* folderName, const std::string& invoiceNumber) const
    {
        return folder(folderName) + QLatin1Char('/') + QString::fromStdString(invoiceNumber) + QStringLiteral(".json");
    }

    std::string taxCoreOutput() const
    {
        // Skipped before the simulated TaxCore started: it has said nothing.
        const QString output = home.filePath(QStringLiteral("taxcoresim.out"));
        return QFile::exists(output) ? "\n--- taxcoresim:\n" + readText(output) : std::string();
    }

    // TaxCore's start-up commands: the road's tax rates and environment parameters.
    void queueEnvironmentCommands()
    {
        const std::string rates = readText(QStringLiteral(ORVANE_TEST_DATA_DIR "/road/road.rates"));
        const std::string env = readText(QStringLiteral(ORVANE_TEST_DATA_DIR "/road/road.env"));
        const Json commands = Json::array({Json{{"commandId", "rates-1"}, {"type", 0}, {"payload", rates}},
                                           Json{{"commandId", "env-1"}, {"type", 7}, {"payload", env}}});
        controlTaxCore("queue-command " + json::write(commands));
    }

    QProcess taxCore;
};

TEST_F(TaxCoreRoadE2eTest, TokenCommandsSubmissionAndTheAuditCycleEndToEnd)
{
    if (!canRun() || !startTaxCore())
        GTEST_SKIP() << skipReason << taxCoreOutput();
    queueEnvironmentCommands();
    startWithTaxCore();
    const Answer status = poll([&] { return request("GET", "/api/v3/status"); }, [](const Answer&) { return false; });
    ASSERT_EQ(status.status, 200) << programOutput();
    // Not configured: no environment, no rates, until TaxCore sends them.
    EXPECT_TRUE(holds(status.json()["gsc"].get<std::vector<int>>(), 1300)) << status.body;

    // PIN → token over mutual TLS signed by the card → start-up commands.
    const Answer pin = request("POST", "/api/v3/pin", json::write(Json{{"pin", kProgramPin}}));
    ASSERT_EQ(pin.status, 200) << pin.body << programOutput();
    EXPECT_GE(requestsTo("GET", "/api/v3/sdc/token"), 1) << programOutput() << taxCoreOutput();
    EXPECT_GE(requestsTo("GET", "/api/v3/sdc/commands"), 1) << programOutput() << taxCoreOutput();
    const std::string uid = "AB12CD34";
    const QString uidFolder = cardFolder() + QLatin1Char('/');
    EXPECT_EQ(json::tryParse(readText(uidFolder + QStringLiteral("AB12CD34.rates"))),
              json::tryParse(readText(QStringLiteral(ORVANE_TEST_DATA_DIR "/road/road.rates"))));
    const std::vector<int> ready = statusCodesOnce([](const std::vector<int>& gsc) { return !holds(gsc, 1300); });
    EXPECT_FALSE(holds(ready, 1300)) << programOutput();
    EXPECT_FALSE(holds(ready, 1500)) << programOutput();
    // Both reported back to TaxCore.
    EXPECT_EQ(requestsTo("PUT", "/api/v3/sdc/commands/rates-1"), 1) << taxCoreOutput();
    EXPECT_EQ(requestsTo("PUT", "/api/v3/sdc/commands/env-1"), 1) << taxCoreOutput();

    // A POS invoice: its package goes to TaxCore in the background and, verified, to trash.
    const Answer first = sign(PosProtocol::v3, 600000, "tc-first");
    ASSERT_EQ(first.status, 200) << first.body << programOutput();
    const std::string firstNumber = first.json()["invoiceNumber"];
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(packageIn("trash", firstNumber)); }, 20000))
        << programOutput() << taxCoreOutput();
    EXPECT_FALSE(QFileInfo::exists(packageIn("outbox", firstNumber)));
    EXPECT_EQ(requestsTo("POST", "/api/v3/sdc/audit"), 1);
    // What TaxCore decrypted is the stored record, without its QR picture.
    const PKey key = simulatorTaxCoreKey();
    ASSERT_TRUE(key);
    const Json package = *json::tryParse(readText(packageIn("trash", firstNumber)));
    Json expected = storedRecord("tc-first");
    expected["result"].erase("verificationQRCode");
    EXPECT_EQ(test::openAuditPackage(key, package["key"], package["iv"], package["payload"]), json::write(expected));

    // The audit cycle sends the card's audit request; TaxCore answers with a proof.
    ASSERT_TRUE(waitFor([&] { return requestsTo("POST", "/api/v3/sdc/audit-proof") == 1; }, kAuditLimitMs))
        << programOutput() << taxCoreOutput();
    EXPECT_TRUE(QFileInfo::exists(uidFolder + QStringLiteral("AB12CD34.arp")));
    // The proof comes back with the next answer that carries commands (a package's, or the
    // online cycle's): End Audit, the sum reset.
    const Answer second = sign(PosProtocol::v3, 1, "tc-second");
    ASSERT_EQ(second.status, 200) << second.body;
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(uidFolder + QStringLiteral("AB12CD34.poa")); }, 70000))
        << programOutput() << taxCoreOutput();
    ASSERT_TRUE(waitFor(
        [&] {
        return readText(uidFolder + QStringLiteral("AB12CD34.config")).find("lastLimitResetTime") != std::string::npos;
        },
        20000));
    // The limit was 1,000,000: without the audit this invoice would be over it.
    const Answer third = sign(PosProtocol::v3, 600000, "tc-third");
    EXPECT_EQ(third.status, 200) << third.body << programOutput();
}

TEST_F(TaxCoreRoadE2eTest, WhileTaxCoreHangsInvoicesAreAnsweredAndEachPackageGoesOnceItAnswers)
{
    if (!canRun() || !startTaxCore())
        GTEST_SKIP() << skipReason << taxCoreOutput();
    queueEnvironmentCommands();
    startWithTaxCore();
    const Answer status = poll([&] { return request("GET", "/api/v3/status"); }, [](const Answer&) { return false; });
    ASSERT_EQ(status.status, 200) << programOutput();
    ASSERT_EQ(request("POST", "/api/v3/pin", json::write(Json{{"pin", kProgramPin}})).status, 200) << programOutput();
    statusCodesOnce([](const std::vector<int>& gsc) { return !holds(gsc, 1300); });

    controlTaxCore("hang audit sticky");
    std::vector<std::string> numbers;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer timer;
        timer.start();
        const Answer answer = sign(PosProtocol::v3, 10 + i, "tc-hang-" + std::to_string(i));
        ASSERT_EQ(answer.status, 200) << answer.body << programOutput();
        // Answered at card speed, not after TaxCore.
        EXPECT_LT(timer.elapsed(), 10000) << i;
        numbers.push_back(answer.json()["invoiceNumber"]);
    }
    ASSERT_TRUE(waitFor([&] { return requestsTo("POST", "/api/v3/sdc/audit") >= 1; }, 20000)) << taxCoreOutput();
    for (const std::string& number : numbers)
        EXPECT_TRUE(QFileInfo::exists(packageIn("outbox", number))) << number;

    controlTaxCore("clear");
    controlTaxCore("release");
    for (const std::string& number : numbers)
        EXPECT_TRUE(waitFor([&] { return QFileInfo::exists(packageIn("trash", number)); }, 90000))
            << number << programOutput() << taxCoreOutput();
    // Each package reached TaxCore once.
    EXPECT_EQ(requestsTo("POST", "/api/v3/sdc/audit"), 3) << taxCoreOutput();
}

} // namespace
} // namespace orvane::test
