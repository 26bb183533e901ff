#include "async/Files.h"
#include "base/Json.h"
#include "fiscal/EnvironmentParameters.h"
#include "orvane/BuildSettings.h"
#include "support/CardControl.h"
#include "support/FiscalRoad.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

using namespace orvane;

namespace {

constexpr const char* kPin = "1234";
constexpr const char* kCurl = "/usr/bin/curl";
// The simulated card's folder under the program's data folder.
constexpr const char* kCardFolder = "data/Orvane/ORVD/api.sandbox.taxcore.test/AB12CD34";
constexpr const char* kTimeError = "Time synchronization error";
// The first time-sync pass tries every server before it falls back to the device clock.
constexpr int kStartLimitMs = 60000;
// A card event reaches the status within a few poll periods.
constexpr int kCardEventLimitMs = 20000;

struct Answer {
    int status = 0; // 0: no answer (not listening yet, or curl failed)
    std::string body;
    Json json() const { return json::tryParse(body).value_or(Json()); }
};

Json saleBody(double price, PosProtocol protocol)
{
    Json body = test::roadSaleBody(price);
    if (protocol == PosProtocol::v4) {
        // Label A carries 20 % VAT.
        body["invoiceCategory"] = "B2C";
        body["items"][0]["unitPriceTaxExcluded"] = price / 1.2;
        body["items"][0]["taxableAmount"] = price / 1.2;
    }
    return body;
}

// A stored or answered result without the per-label taxable amounts, which the answer
// rounds for the journal and the record keeps exact.
Json comparable(Json result)
{
    if (result.contains("taxItems"))
        for (Json& item : result["taxItems"])
            item.erase("taxableAmountPerLabel");
    return result;
}

// Whether the configured port is free for the program: false when another program listens.
bool portFree(quint16 port)
{
    QTcpServer probe;
    const bool free = probe.listen(QHostAddress(QHostAddress::AnyIPv4), port);
    probe.close();
    return free;
}

// The built program, headless in a home of its own, over the machine's pcscd with the
// simulated card, answering a POS that speaks HTTP through curl.
class PosApiE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        QDir(home.path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        writeEnvironment();
    }

    void TearDown() override
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    }

    QString cardFolder() const { return home.filePath(QString::fromLatin1(kCardFolder)); }

    // Environment parameters and tax rates that TaxCore sent earlier.
    void writeEnvironment() const { test::writeRoadEnvironment(cardFolder(), "AB12CD34"); }

    void startProgram()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(QString::fromLatin1(name));
        program.setProcessEnvironment(env);
        // Into a file: a pipe nobody reads while curl runs could fill and stall the program.
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.setStandardOutputFile(home.filePath(QStringLiteral("orvane.log")));
        program.start(QStringLiteral(ORVANE_BINARY), {QStringLiteral("--headless")});
        ASSERT_TRUE(program.waitForStarted(10000))
            << QStringLiteral(ORVANE_BINARY).toStdString() << ": " << program.errorString().toStdString();
    }

    std::string programOutput() const
    {
        return "\n--- orvane:\n" + readFileWhole(home.filePath(QStringLiteral("orvane.log"))).toStdString();
    }

    Answer request(const char* method, const std::string& path, const std::string& body = {},
                   const std::string& requestId = {})
    {
        QStringList arguments = {QStringLiteral("-s"),         QStringLiteral("-S"),
                                 QStringLiteral("--max-time"), QStringLiteral("30"),
                                 QStringLiteral("-X"),         QString::fromLatin1(method),
                                 QStringLiteral("-w"),         QStringLiteral("\n%{http_code}")};
        if (!body.empty())
            arguments << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json")
                      << QStringLiteral("--data-binary") << QStringLiteral("@-");
        if (!requestId.empty())
            arguments << QStringLiteral("-H") << QString::fromStdString("RequestId: " + requestId);
        arguments << QStringLiteral("http://127.0.0.1:%1%2")
                         .arg(QString::fromLatin1(build::kSdcPort), QString::fromStdString(path));
        QProcess curl;
        curl.start(QString::fromLatin1(kCurl), arguments);
        if (!curl.waitForStarted(5000))
            return {};
        curl.write(QByteArray::fromStdString(body));
        curl.closeWriteChannel();
        curl.waitForFinished(40000);
        const QByteArray text = curl.readAllStandardOutput();
        const qsizetype newline = text.lastIndexOf('\n');
        if (curl.exitCode() != 0 || newline < 0)
            return {};
        return {text.mid(newline + 1).toInt(), text.left(newline).toStdString()};
    }

    // The first answer that is not `retryWhile` (none: any answer), polling for up to the limit.
    Answer poll(const std::function<Answer()>& call, const std::function<bool(const Answer&)>& retryWhile)
    {
        QElapsedTimer timer;
        timer.start();
        Answer answer;
        while (timer.elapsed() < kStartLimitMs && program.state() != QProcess::NotRunning) {
            answer = call();
            if (answer.status != 0 && !retryWhile(answer))
                return answer;
            QThread::msleep(500);
        }
        return answer;
    }

    Answer sign(PosProtocol protocol, double price, const std::string& requestId)
    {
        const std::string path = protocol == PosProtocol::v4 ? "/api/v4/invoices" : "/api/v3/invoices";
        const std::string body = json::write(saleBody(price, protocol));
        return poll([&] { return request("POST", path, body, requestId); },
                    [](const Answer& a) { return a.body.find(kTimeError) != std::string::npos; });
    }

    // The status codes (gsc) once they satisfy the condition, or the last ones read when the
    // limit passes first.
    std::vector<int> statusCodesOnce(const std::function<bool(const std::vector<int>&)>& condition)
    {
        QElapsedTimer timer;
        timer.start();
        std::vector<int> codes;
        while (timer.elapsed() < kCardEventLimitMs && program.state() != QProcess::NotRunning) {
            const Answer status = request("GET", "/api/v3/status");
            if (status.status == 200 && status.json().contains("gsc")) {
                codes = status.json()["gsc"].get<std::vector<int>>();
                if (condition(codes))
                    break;
            }
            QThread::msleep(200);
        }
        return codes;
    }

    Json storedRecord(const std::string& requestId) const
    {
        QFile file(cardFolder() + QStringLiteral("/response/") + QString::fromStdString(requestId)
                   + QStringLiteral(".json"));
        if (!file.open(QIODevice::ReadOnly))
            return Json();
        return json::tryParse(file.readAll().toStdString()).value_or(Json());
    }

    QTemporaryDir home;
    QProcess program;
};

} // namespace

TEST_F(PosApiE2eTest, PosSignsV3AndV4AndReadsThemBackAsStoredThenTheProgramStopsOnSigterm)
{
    const quint16 port = static_cast<quint16>(QString::fromLatin1(build::kSdcPort).toUInt());
    if (!portFree(port))
        GTEST_SKIP() << "port " << port << " of the local server is taken by another program";
    ASSERT_TRUE(QFile::exists(QString::fromLatin1(kCurl))) << "curl is missing: run scripts/install-deps";
    startProgram();

    // The server starts once the card is read.
    const Answer status = poll([&] { return request("GET", "/api/v3/status"); }, [](const Answer&) { return false; });
    ASSERT_EQ(status.status, 200) << status.body << programOutput();
    EXPECT_TRUE(status.json().is_object()) << status.body;

    const Answer pin = request("POST", "/api/v3/pin", json::write(Json{{"pin", kPin}}));
    ASSERT_EQ(pin.status, 200) << pin.body << programOutput();
    EXPECT_EQ(pin.json(), Json("0100")) << pin.body;

    const Answer v3 = sign(PosProtocol::v3, 99.99, "pos-e2e-v3");
    ASSERT_EQ(v3.status, 200) << v3.body << programOutput();
    const Answer v4 = sign(PosProtocol::v4, 120, "pos-e2e-v4");
    ASSERT_EQ(v4.status, 200) << v4.body << programOutput();
    EXPECT_EQ(v4.json()["totalCounter"], v3.json()["totalCounter"].get<int>() + 1);

    const Json storedV3 = storedRecord("pos-e2e-v3");
    const Json storedV4 = storedRecord("pos-e2e-v4");
    ASSERT_TRUE(storedV3.contains("result") && storedV4.contains("result"));
    EXPECT_EQ(comparable(v3.json()), comparable(storedV3["result"]));
    EXPECT_EQ(comparable(v4.json()), comparable(storedV4["result"]));

    const Answer last = request("GET", "/api/v3/invoices/last");
    ASSERT_EQ(last.status, 200) << last.body;
    Json lastBody = last.json();
    Json expectedLast = storedV4;
    lastBody["result"] = comparable(lastBody["result"]);
    expectedLast["result"] = comparable(expectedLast["result"]);
    EXPECT_EQ(lastBody, expectedLast);

    const Answer byId = request("GET", "/api/v3/invoices/pos-e2e-v3");
    ASSERT_EQ(byId.status, 200) << byId.body;
    EXPECT_EQ(comparable(byId.json()), comparable(storedV3["result"]));
    EXPECT_EQ(request("GET", "/api/v3/invoices/pos-e2e-none").status, 404);

    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(15000)) << programOutput();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << programOutput();
}

namespace {

bool holds(const std::vector<int>& codes, int code)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Starts the card fixture's pcscd again if a test that stopped it ends before it did, so
// that pcscd runs for the tests after it.
struct PcscdBack {
    bool needed = false;
    ~PcscdBack()
    {
        if (needed)
            test::runCardFixture("pcscd-start");
    }
};

} // namespace

// pcscd crashes under a ready E-SDC: the card counts as absent, as when it is pulled out,
// and an invoice gets the card-absent refusal instead of a failed card exchange. The
// restarted pcscd has reset the card: it is read again and asks for its PIN.
TEST_F(PosApiE2eTest, CardCountsAsAbsentWhilePcscdIsGoneAndAsksForThePinAgainWhenItIsBack)
{
    const quint16 port = static_cast<quint16>(QString::fromLatin1(build::kSdcPort).toUInt());
    if (!portFree(port))
        GTEST_SKIP() << "port " << port << " of the local server is taken by another program";
    ASSERT_TRUE(QFile::exists(QString::fromLatin1(kCurl))) << "curl is missing: run scripts/install-deps";
    startProgram();
    const Answer status = poll([&] { return request("GET", "/api/v3/status"); }, [](const Answer&) { return false; });
    ASSERT_EQ(status.status, 200) << status.body << programOutput();
    ASSERT_EQ(request("POST", "/api/v3/pin", json::write(Json{{"pin", kPin}})).json(), Json("0100"));
    const Answer before = sign(PosProtocol::v3, 10, "pcscd-before");
    ASSERT_EQ(before.status, 200) << before.body << programOutput();

    PcscdBack pcscdBack;
    const int stopped = test::runCardFixture("pcscd-stop", "KILL");
    if (stopped == 3)
        GTEST_SKIP() << "pcscd was not started by the card fixture: not this test's to stop";
    ASSERT_EQ(stopped, 0);
    pcscdBack.needed = true;
    const std::vector<int> gone = statusCodesOnce([](const std::vector<int>& c) { return holds(c, 1300); });
    ASSERT_TRUE(holds(gone, 1300)) << programOutput();
    const Answer refused = request("POST", "/api/v3/invoices", json::write(saleBody(10, PosProtocol::v3)),
                                   "pcscd-gone");
    EXPECT_EQ(refused.status, 422) << refused.body << programOutput();
    EXPECT_EQ(refused.json()["modelState"][0]["errors"], Json::array({"2400"})) << refused.body;

    ASSERT_EQ(test::runCardFixture("pcscd-start"), 0);
    pcscdBack.needed = false;
    const std::vector<int> back = statusCodesOnce(
        [](const std::vector<int>& c) { return holds(c, 1500) && !holds(c, 1300); });
    ASSERT_TRUE(holds(back, 1500) && !holds(back, 1300)) << programOutput();
    const Answer pin = request("POST", "/api/v3/pin", json::write(Json{{"pin", kPin}}));
    ASSERT_EQ(pin.json(), Json("0100")) << pin.body << programOutput();
    const Answer after = sign(PosProtocol::v3, 10, "pcscd-after");
    ASSERT_EQ(after.status, 200) << after.body << programOutput();
    EXPECT_EQ(after.json()["totalCounter"], before.json()["totalCounter"].get<int>() + 1);
}
