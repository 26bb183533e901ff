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

    void startProgram(QProcess& process, const QStringList& arguments = {QStringLiteral("--headless")})
    {
        process.setProcessEnvironment(orvane::test::programEnvironment(home));
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral(ORVANE_BINARY), arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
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
