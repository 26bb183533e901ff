// The program's start and end, in a process of its own (tests/app/ProgramProbe.cpp) made of
// orvane's composition root: what a service leaves on the loop or on a worker thread when
// the application object goes must neither touch freed memory nor keep the process alive,
// and the first failures of a start reach the error log.
#include "app/CompositionRoot.h"
#include "base/Json.h"
#include "services/time/TimeService.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

struct ProbeRun {
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    std::string output;
};

// Freed memory is overwritten (by the sanitizer's allocator, or by glibc's in a plain
// build), so that a read of a freed Qt object inside Qt, where the sanitizer does not
// look, follows a bad pointer and crashes the probe.
QProcessEnvironment probeEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       asan + (asan.isEmpty() ? QString() : QStringLiteral(":"))
                           + QStringLiteral("max_free_fill_size=4096"));
    environment.insert(QStringLiteral("MALLOC_PERTURB_"), QStringLiteral("85"));
    return environment;
}

// The probe with the arguments; `offline`: in a network namespace of its own with only the
// loopback up, a site without a network.
ProbeRun runProbe(const QStringList& arguments, QProcessEnvironment environment = probeEnvironment(),
                  bool offline = false)
{
    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    if (offline)
        probe.start(QStringLiteral("unshare"),
                    QStringList{QStringLiteral("-n"), QStringLiteral("sh"), QStringLiteral("-c"),
                                QStringLiteral("ip link set lo up && exec \"$0\" \"$@\""),
                                QStringLiteral(ORVANE_PROGRAM_PROBE)}
                        + arguments);
    else
        probe.start(QStringLiteral(ORVANE_PROGRAM_PROBE), arguments);
    EXPECT_TRUE(probe.waitForStarted(10000));
    // A generous guard against a hang only: the end's own bound is what the probe keeps.
    const auto guard = orvane::kWorkerDrainBound + std::chrono::seconds(30);
    if (!probe.waitForFinished(static_cast<int>(std::chrono::milliseconds(guard).count()))) {
        probe.kill();
        probe.waitForFinished();
        ADD_FAILURE() << "the probe did not end: " << probe.readAll().toStdString();
        return {};
    }
    return {probe.exitStatus(), probe.exitCode(), probe.readAll().toStdString()};
}

} // namespace

TEST(ProgramEndTest, AnInterfaceReportJustBeforeTheEndLeavesNothingThatTouchesFreedMemory)
{
    const struct {
        const char* scenario;
        const char* said;
    } cases[] = {
        // The disposal order stops the watch and cancels the settle timer before the end.
        {"report-then-dispose", "disposed: the settle timer went before the application"},
        // Without it the timer goes with the application object, and the service's
        // destructor, later, must find it gone instead of stopping it.
        {"report-at-the-end", ""},
    };
    for (const auto& c : cases) {
        const ProbeRun run = runProbe({QString::fromLatin1(c.scenario)});
        EXPECT_EQ(run.status, QProcess::NormalExit) << c.scenario << "\n" << run.output;
        EXPECT_EQ(run.code, 0) << c.scenario << "\n" << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << c.scenario << "\n" << run.output;
        EXPECT_EQ(run.output.find("left behind"), std::string::npos) << c.scenario << "\n" << run.output;
    }
}

TEST(ProgramEndTest, AConfigWriteStalledOnTheDiskIsLeftBehindAndTheProcessEnds)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The config's temporary is a fifo nobody reads: the write hangs in its open, as it
    // would on a stalled disk.
    const QString config = folder.filePath(QStringLiteral("config.json"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(config + QStringLiteral(".tmp")).constData(), 0600), 0);

    const ProbeRun run = runProbe({QStringLiteral("stalled-write"), config});
    EXPECT_EQ(run.status, QProcess::NormalExit) << run.output;
    EXPECT_EQ(run.code, 0) << run.output;
    const std::string said = QString::fromLatin1(orvane::exit_text::kWorkLeftBehind)
                                 .arg(std::chrono::milliseconds(orvane::kWorkerDrainBound).count())
                                 .toStdString();
    EXPECT_NE(run.output.find(said), std::string::npos) << run.output;
}

TEST(ProgramStartTest, AnOfflineSitesFirstTimeSyncFailureReachesTheErrorLogThroughTheProgramsWiring)
{
    if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-n"), QStringLiteral("true")}) != 0)
        GTEST_SKIP() << "no network namespace can be made here (unshare -n)";
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment environment = probeEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));

    const ProbeRun run = runProbe({QStringLiteral("time-sync-at-start")}, environment, true);
    ASSERT_EQ(run.status, QProcess::NormalExit) << run.output;
    ASSERT_EQ(run.code, 0) << run.output;

    QDir errors(home.filePath(QStringLiteral("Documents/logs/errors")));
    const QStringList files = errors.entryList({QStringLiteral("esdc_errors_*.jsonl")}, QDir::Files);
    ASSERT_EQ(files.size(), 1) << run.output;
    QFile log(errors.filePath(files.front()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    std::vector<orvane::Json> entries;
    for (const QByteArray& line : log.readAll().split('\n'))
        if (line.contains("TIME_SYNC_ERROR"))
            if (const auto entry = orvane::json::tryParse(line.toStdString()))
                entries.push_back(*entry);
    ASSERT_EQ(entries.size(), 1u) << run.output;
    const orvane::Json& entry = entries.front();
    EXPECT_EQ(entry["category"], "TIME_SYNC_ERROR");
    EXPECT_EQ(entry["level"], "error");
    EXPECT_EQ(entry["message"].get<std::string>().rfind(orvane::time_text::kAllFailed, 0), 0u) << entry.dump();
    std::vector<std::string> attempted;
    for (const orvane::Json& server : entry["metadata"]["attemptedServers"])
        attempted.push_back(server.get<std::string>());
    EXPECT_EQ(
        attempted,
        std::vector<std::string>(orvane::time_sync::kBuiltInServers.begin(), orvane::time_sync::kBuiltInServers.end()))
        << "no card, so no configured server: the built-in ones";
}
