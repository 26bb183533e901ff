#include "ProgramRun.h"
#include "base/Json.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// The built program in a home of its own, with no display.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        orvane::test::prepareHome(home);
    }

    void startProgram(QProcess& process, const QStringList& arguments = {QStringLiteral("--headless")},
                      const QString& binary = QStringLiteral(ORVANE_BINARY))
    {
        process.setProcessEnvironment(orvane::test::programEnvironment(home));
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(binary, arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    // The program headless in a network namespace of its own with only the loopback up: a
    // site without a network. It reaches pcscd through its socket file as before.
    void startOffline(QProcess& process)
    {
        startProgram(process,
                     {QStringLiteral("-n"), QStringLiteral("sh"), QStringLiteral("-c"),
                      QStringLiteral("ip link set lo up && exec \"$0\" --headless"), QStringLiteral(ORVANE_BINARY)},
                     QStringLiteral("unshare"));
    }
    static bool canRunOffline()
    {
        return QProcess::execute(QStringLiteral("unshare"),
                                 {QStringLiteral("-n"), QStringLiteral("ip"), QStringLiteral("link"),
                                  QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")})
            == 0;
    }

    // Reads the program's output until a line holds the text.
    bool waitForOutput(QProcess& process, const QByteArray& text, int timeoutMs = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            output += process.readAllStandardOutput();
            output += process.readAllStandardError();
            if (output.contains(text))
                return true;
            if (process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(100);
        }
        return false;
    }

    QString errorLogPath() const
    {
        return home.filePath(QStringLiteral("Documents/logs/errors/esdc_errors_%1.jsonl")
                                 .arg(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))));
    }

    QTemporaryDir home;
    QByteArray output;
};

} // namespace

TEST_F(ProgramTest, RunsHeadlessLogsAProvokedFailureAndStopsOnSigterm)
{
    // An unreadable secure store: start-up's read of the saved language fails, which must
    // be reported into the error log and must not destroy the store.
    const QString storeDir = home.filePath(QStringLiteral("data/Orvane"));
    QDir().mkpath(storeDir);
    const QByteArray damaged = "{ this is not a store";
    {
        QFile store(storeDir + QStringLiteral("/secure-store.json"));
        ASSERT_TRUE(store.open(QIODevice::WriteOnly));
        store.write(damaged);
    }

    QProcess program;
    startProgram(program);
    ASSERT_TRUE(waitForOutput(program, "Orvane is running headless")) << output.toStdString();
    EXPECT_TRUE(output.contains("Registered services:")) << output.toStdString();
    // Start-up ran the code-push check, which has no updater here.
    EXPECT_TRUE(output.contains("No patch check at start-up: Quillet is not available in this build"))
        << output.toStdString();

    // The failure reaches the day's error-log file.
    QElapsedTimer timer;
    timer.start();
    QByteArray log;
    while (timer.elapsed() < 10000 && !log.contains("secure store")) {
        QFile file(errorLogPath());
        if (file.open(QIODevice::ReadOnly))
            log = file.readAll();
        program.waitForReadyRead(100);
    }
    ASSERT_TRUE(log.contains("secure store")) << output.toStdString();
    const auto firstLine = orvane::json::tryParse(log.left(log.indexOf('\n')).toStdString());
    ASSERT_TRUE(firstLine);
    EXPECT_EQ((*firstLine)["category"], "INTERNAL_ERROR");
    EXPECT_EQ((*firstLine)["level"], "error");

    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(15000));
    output += program.readAllStandardOutput();
    output += program.readAllStandardError();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("Shutdown complete")) << output.toStdString();

    QFile store(storeDir + QStringLiteral("/secure-store.json"));
    ASSERT_TRUE(store.open(QIODevice::ReadOnly));
    EXPECT_EQ(store.readAll(), damaged);
}

// At a site without a network every NTP server fails on the first pass after the card is
// read, moments after start-up: that failure is in the error log.
TEST_F(ProgramTest, OfflineStartWritesItsTimeSyncFailureIntoTheErrorLog)
{
    if (!canRunOffline())
        GTEST_SKIP() << "no network namespace can be made here (unshare -n)";
    // The card's environment from an earlier contact with TaxCore, as at a site that lost its network.
    orvane::test::writeRoadEnvironment(home.filePath(orvane::test::cardFolderUnderHome()), "AB12CD34");
    QProcess program;
    startOffline(program);
    QElapsedTimer timer;
    timer.start();
    QByteArray log;
    // Six servers, each failing at once without a network or after its 5 s time-out.
    while (timer.elapsed() < 45000 && !log.contains("TIME_SYNC_ERROR") && program.state() == QProcess::Running) {
        QFile file(errorLogPath());
        if (file.open(QIODevice::ReadOnly))
            log = file.readAll();
        program.waitForReadyRead(100);
        output += program.readAllStandardOutput();
        output += program.readAllStandardError();
    }
    ASSERT_TRUE(log.contains("TIME_SYNC_ERROR")) << log.toStdString() << output.toStdString();
    for (const QByteArray& line : log.split('\n')) {
        if (!line.contains("TIME_SYNC_ERROR"))
            continue;
        const auto entry = orvane::json::tryParse(line.toStdString());
        ASSERT_TRUE(entry) << line.toStdString();
        EXPECT_EQ((*entry)["category"], "TIME_SYNC_ERROR");
        EXPECT_EQ((*entry)["metadata"]["attemptedServers"].size(), 6u) << line.toStdString();
    }

    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(15000));
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString();
}

TEST_F(ProgramTest, SecondInstanceOfTheSameUserExitsWithAClearMessage)
{
    QProcess first;
    startProgram(first);
    ASSERT_TRUE(waitForOutput(first, "Orvane is running headless")) << output.toStdString();

    QProcess second;
    startProgram(second);
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.readAllStandardError().contains("already running")) << output.toStdString();

    ::kill(static_cast<pid_t>(first.processId()), SIGINT);
    ASSERT_TRUE(first.waitForFinished(15000));
    EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(ProgramTest, HelpNamesTheOptions)
{
    QProcess program;
    startProgram(program, {QStringLiteral("--help")});
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(program.readAllStandardOutput().contains("--headless"));
}
