#pragma once

// The built program, headless in a home of its own, over the machine's pcscd with the
// simulated card, answering a POS that speaks HTTP through curl.

#include "async/Files.h"
#include "base/Json.h"
#include "fiscal/EnvironmentParameters.h"
#include "orvane/BuildSettings.h"
#include "support/CardControl.h"
#include "support/FiscalRoad.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

inline constexpr const char* kProgramPin = "1234";
inline constexpr const char* kCurl = "/usr/bin/curl";
// The simulated card's folder under the program's data folder: its environment is the
// TaxCore address the fixture gave the card.
inline QString cardFolderUnderHome()
{
    return QStringLiteral("data/Orvane/ORVD/") + QString::fromStdString(fixtureEnvironmentFolder())
        + QStringLiteral("/AB12CD34");
}
inline constexpr const char* kTimeError = "Time synchronization error";
// The first time-sync pass tries every server before it falls back to the device clock.
inline constexpr int kStartLimitMs = 60000;
// A card event reaches the status within a few poll periods.
inline constexpr int kCardEventLimitMs = 20000;

struct Answer {
    int status = 0; // 0: no answer (not listening yet, or curl failed)
    std::string body;
    Json json() const { return json::tryParse(body).value_or(Json()); }
};

inline Json saleBody(double price, PosProtocol protocol)
{
    Json body = sampleSaleBody(price);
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
inline Json comparable(Json result)
{
    if (result.contains("taxItems"))
        for (Json& item : result["taxItems"])
            item.erase("taxableAmountPerLabel");
    return result;
}

// Whether the configured port is free for the program: false when another program listens.
inline bool portFree(quint16 port)
{
    QTcpServer probe;
    const bool free = probe.listen(QHostAddress(QHostAddress::AnyIPv4), port);
    probe.close();
    return free;
}

inline bool holds(const std::vector<int>& codes, int code)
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
            runCardFixture("pcscd-start");
    }
};

// The folders the program keeps under a home of its own; the runtime folder is the user's only.
inline void prepareHome(const QTemporaryDir& home)
{
    QDir(home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The program's environment: that home, no display and no desktop bus.
inline QProcessEnvironment programEnvironment(const QTemporaryDir& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(QString::fromLatin1(name));
    return env;
}

class ProgramRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        prepareHome(home);
        writeEnvironment();
    }

    void TearDown() override
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    }

    // Skips the test where the program cannot run here.
    bool canRun()
    {
        const quint16 port = static_cast<quint16>(QString::fromLatin1(build::kSdcPort).toUInt());
        if (!portFree(port)) {
            skipReason = "port " + std::to_string(port) + " of the local server is taken by another program";
            return false;
        }
        if (!QFile::exists(QString::fromLatin1(kCurl))) {
            skipReason = "curl is missing: run scripts/install-deps";
            return false;
        }
        return true;
    }

    QString cardFolder() const { return home.filePath(cardFolderUnderHome()); }
    QString folder(const char* name) const { return cardFolder() + QLatin1Char('/') + QLatin1String(name); }

    // Environment parameters and tax rates that TaxCore sent earlier.
    void writeEnvironment() const { writeRoadEnvironment(cardFolder(), "AB12CD34"); }

    // Headless unless a display is given: then the program opens its window there.
    void startProgram(const QString& display = QString())
    {
        QProcessEnvironment env = programEnvironment(home);
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        program.setProcessEnvironment(env);
        // Into a file: a pipe nobody reads while curl runs could fill and stall the program.
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.setStandardOutputFile(home.filePath(QStringLiteral("orvane.log")), QIODevice::Append);
        program.start(QStringLiteral(ORVANE_BINARY),
                      display.isEmpty() ? QStringList{QStringLiteral("--headless")} : QStringList{});
        ASSERT_TRUE(program.waitForStarted(10000))
            << QStringLiteral(ORVANE_BINARY).toStdString() << ": " << program.errorString().toStdString();
    }

    // Started and answering, with the PIN entered.
    void startReady()
    {
        startProgram();
        const Answer status = poll([&] { return request("GET", "/api/v3/status"); },
                                   [](const Answer&) { return false; });
        ASSERT_EQ(status.status, 200) << status.body << programOutput();
        const Answer pin = request("POST", "/api/v3/pin", json::write(Json{{"pin", kProgramPin}}));
        ASSERT_EQ(pin.status, 200) << pin.body << programOutput();
    }

    std::string programOutput() const
    {
        return "\n--- orvane:\n" + readFileWhole(home.filePath(QStringLiteral("orvane.log"))).toStdString();
    }

    // curl on its way: the POS that sent the request and waits for the answer.
    std::unique_ptr<QProcess> startRequest(const char* method, const std::string& path, const std::string& body = {},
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
        auto curl = std::make_unique<QProcess>();
        curl->start(QString::fromLatin1(kCurl), arguments);
        if (!curl->waitForStarted(5000))
            return curl;
        curl->write(QByteArray::fromStdString(body));
        // On its way now: the caller may not run the event loop before it waits for the answer.
        while (curl->bytesToWrite() > 0 && curl->waitForBytesWritten(5000)) {
        }
        curl->closeWriteChannel();
        return curl;
    }

    static Answer finishRequest(QProcess& curl)
    {
        curl.waitForFinished(40000);
        const QByteArray text = curl.readAllStandardOutput();
        const qsizetype newline = text.lastIndexOf('\n');
        if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0 || newline < 0)
            return {};
        return {text.mid(newline + 1).toInt(), text.left(newline).toStdString()};
    }

    Answer request(const char* method, const std::string& path, const std::string& body = {},
                   const std::string& requestId = {})
    {
        auto curl = startRequest(method, path, body, requestId);
        return finishRequest(*curl);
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

    static std::string invoicePath(PosProtocol protocol)
    {
        return protocol == PosProtocol::v4 ? "/api/v4/invoices" : "/api/v3/invoices";
    }

    Answer sign(PosProtocol protocol, double price, const std::string& requestId)
    {
        const std::string body = json::write(saleBody(price, protocol));
        return poll([&] { return request("POST", invoicePath(protocol), body, requestId); },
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
        QFile file(folder("response") + QLatin1Char('/') + QString::fromStdString(requestId) + QStringLiteral(".json"));
        if (!file.open(QIODevice::ReadOnly))
            return Json();
        return json::tryParse(file.readAll().toStdString()).value_or(Json());
    }

    QTemporaryDir home;
    QProcess program;
    std::string skipReason;
};

} // namespace orvane::test
