/*
 * Drives the time service through scripted NTP servers on virtual time, so hours of periodic
 * passes run at once and clock comparisons are exact. The fixture owns the scheduler, the servers,
 * the configured host and the optional error log, and make() builds a service that reaches them
 * through callbacks. A test sets offsets and delays in FakeNtp, lets the service run a pass and
 * then reads its status, offset, log lines and the list of queried hosts. Advancing the scheduler
 * is what ends a scripted delay or brings the next hourly pass.
 */
#include "services/time/TimeService.h"

#include "services/errors/ErrorLogService.h"
#include "services/net/ConnectivityService.h"
#include "support/FakePcsc.h"
#include "support/LogCapture.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"

#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Pending;
using test::runTask;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::int64_t kSecond = 1'000'000;

// The order counts: a pass tries the hosts from first to last, and the failure text of a fully
// failed pass names the last one.
const std::vector<std::string> kBuiltIns = {"0.pool.ntp.org", "1.pool.ntp.org",  "2.pool.ntp.org",
                                            "3.pool.ntp.org", "time.google.com", "time.cloudflare.com"};

// NTP servers as a test scripts them: a host with an offset answers device time plus that
// offset, any other host fails; an answer may take virtual time.
class FakeNtp final : public NtpClient {
public:
    explicit FakeNtp(std::shared_ptr<test::ManualScheduler> scheduler) : m_scheduler(std::move(scheduler)) {}

    Task<DateTime> queryTime(std::string host, std::chrono::milliseconds timeout) override
    {
        // Recorded before the wait and before the lookup, so failed and unfinished queries count
        // too.
        queried.push_back(host);
        timeouts.push_back(timeout);
        if (delay > 0ms)
            co_await m_scheduler->sleep(delay);
        // Looked up after the delay, and the answer is built from the clock at that moment, so a
        // delay does not distort the scripted offset.
        const auto it = offsets.find(host);
        if (it == offsets.end())
            throw std::runtime_error("unreachable " + host);
        co_return DateTime::utcFromMicros(m_scheduler->clock().nowUtc().epochMicros() + it->second);
    }

    // Microseconds by host. A host that is missing here is unreachable.
    std::map<std::string, std::int64_t> offsets;
    std::chrono::milliseconds delay{0};
    std::vector<std::string> queried;
    std::vector<std::chrono::milliseconds> timeouts;

private:
    std::shared_ptr<test::ManualScheduler> m_scheduler;
};

using LogLines = test::LogCapture;

class TimeServiceTest : public ::testing::Test {
protected:
    // The error log is disposed while the scheduler and the folder it works with still exist.
    void TearDown() override
    {
        if (errorLog)
            runTask(errorLog->dispose());
    }

    // The callbacks capture the fixture and read its members when called, so a test can change the
    // configured host or add the error log after make(). Services made in one test share the same
    // servers and scheduler, and thus also the list of queried hosts.
    std::shared_ptr<TimeService> make()
    {
        return std::make_shared<TimeService>(
            ntp, scheduler, scheduler->clock(),
            [this]() -> std::optional<std::string> {
                if (environmentFails)
                    throw std::runtime_error("no environment");
                return configured;
            },
            [this]() -> Task<std::shared_ptr<ErrorLogService>> {
                // A copy: GCC 12 moves from a member named in co_return.
                std::shared_ptr<ErrorLogService> log = errorLog;
                co_return log;
            });
    }
    // To be called before the pass whose failure should be recorded, since until then the service
    // gets a null error log. The connectivity service is given an empty set of network interfaces.
    void useErrorLog()
    {
        auto connectivity = std::make_shared<ConnectivityService>(HostResolver::system(), scheduler,
                                                                  [] { return InterfaceKinds{}; });
        errorLog = std::make_shared<ErrorLogService>(docs.path(), connectivity, scheduler,
                                                     [] { return std::optional<std::string>(); });
        runTask(errorLog->initialize());
    }
    std::vector<ErrorLogEntry> loggedToday()
    {
        // The range is this single day, so an entry is found only while the virtual clock stands
        // on 2024-05-01.
        const DateTime today = *DateTime::parse("2024-05-01T00:00:00");
        return runTask(errorLog->getEntries({today, today}));
    }
    // Covers the built-in hosts only. A configured host outside that list stays unreachable until
    // a test gives it an offset of its own.
    void answerEverywhere(std::int64_t offsetMicros)
    {
        for (const auto& host : kBuiltIns)
            ntp->offsets[host] = offsetMicros;
    }

    // Declared first and therefore removed last, after the error log that writes into it.
    QTemporaryDir docs;
    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create();
    std::shared_ptr<FakeNtp> ntp = std::make_shared<FakeNtp>(scheduler);
    std::optional<std::string> configured;
    bool environmentFails = false;
    std::shared_ptr<ErrorLogService> errorLog;
};

TEST(TimeSyncStatusTest, TextIsTypeDotName)
{
    EXPECT_EQ(toString(TimeSyncStatus::ntp), "TimeSyncStatus.ntp");
    EXPECT_EQ(toString(TimeSyncStatus::device), "TimeSyncStatus.device");
    EXPECT_EQ(toString(TimeSyncStatus::notSynced), "TimeSyncStatus.notSynced");
}

TEST_F(TimeServiceTest, ServerListPutsTheConfiguredHostFirstOnce)
{
    struct Case {
        std::optional<std::string> configured;
        bool fails;
        std::vector<std::string> first; // what precedes the built-in servers
        std::vector<std::string> builtIns;
    };
    const std::vector<std::string> withoutGoogle = {"0.pool.ntp.org", "1.pool.ntp.org", "2.pool.ntp.org",
                                                    "3.pool.ntp.org", "time.cloudflare.com"};
    const std::vector<Case> cases = {
        {"https://time.google.com/", false, {"time.google.com"}, withoutGoogle},
        {"  http://ntp.example.rs \n", false, {"ntp.example.rs"}, kBuiltIns},
        {"ntp.example.rs//", false, {"ntp.example.rs/"}, kBuiltIns},
        {"HTTPS://ntp.example.rs/", false, {"HTTPS://ntp.example.rs"}, kBuiltIns},
        {"0.pool.ntp.org", false, {"0.pool.ntp.org"}, {kBuiltIns.begin() + 1, kBuiltIns.end()}},
        {"https:///", false, {}, kBuiltIns},
        {"   ", false, {}, kBuiltIns},
        {std::nullopt, false, {}, kBuiltIns},
        {"time.example.rs", true, {}, kBuiltIns},
    };
    for (const Case& c : cases) {
        configured = c.configured;
        environmentFails = c.fails;
        std::vector<std::string> expected = c.first;
        expected.insert(expected.end(), c.builtIns.begin(), c.builtIns.end());
        EXPECT_EQ(make()->ntpServers(), expected) << c.configured.value_or("(none)");
    }
}

TEST_F(TimeServiceTest, PassTriesServersInOrderUntilOneAnswers)
{
    configured = "https://time.google.com/";
    // The configured host and 0.pool.ntp.org have no offset and fail, so the third query is the
    // first answer and the hosts after it are not asked.
    ntp->offsets["1.pool.ntp.org"] = 3 * kSecond;
    auto service = make();
    runTask(service->syncNow());

    EXPECT_THAT(ntp->queried, ElementsAre("time.google.com", "0.pool.ntp.org", "1.pool.ntp.org"));
    // The limit of 5 s holds per server, not for the whole pass.
    EXPECT_THAT(ntp->timeouts, ::testing::Each(std::chrono::milliseconds(5s)));
    EXPECT_EQ(service->status(), TimeSyncStatus::ntp);
    EXPECT_EQ(service->offsetMicros(), 3 * kSecond);
    // The scripted servers answer without delay, so the virtual clock has not moved since the
    // pass.
    EXPECT_EQ(service->lastSyncTime(), scheduler->clock().nowUtc());
}

TEST_F(TimeServiceTest, OffsetIsJudgedAgainstThirtyMinutesInclusive)
{
    struct Case {
        std::int64_t offset;
        bool valid;
        std::string status;
        std::string logLine;
    };
    // The limit is judged in microseconds, but the texts cut to whole seconds towards zero. 1800 s
    // plus 1 µs is therefore refused although it prints as 1800, -1800.9 s prints as -1800, and
    // -999'999 µs prints as 0. Exactly 1800 s is still accepted in both directions.
    const std::vector<Case> cases = {
        {1800 * kSecond, true, "Time synchronized (offset: 1800 seconds)",
         "Time synchronized successfully with 0.pool.ntp.org. Offset: 1800 seconds"},
        {-1801 * kSecond, false, "Device time is off by -1801 seconds. Maximum allowed offset is 30 minutes",
         "Time synchronized successfully with 0.pool.ntp.org. Offset: -1801 seconds"},
        {1800 * kSecond + 1, false, "Device time is off by 1800 seconds. Maximum allowed offset is 30 minutes",
         "Time synchronized successfully with 0.pool.ntp.org. Offset: 1800 seconds"},
        {-1800 * kSecond - 900'000, false, "Device time is off by -1800 seconds. Maximum allowed offset is 30 minutes",
         "Time synchronized successfully with 0.pool.ntp.org. Offset: -1800 seconds"},
        {-1800 * kSecond, true, "Time synchronized (offset: -1800 seconds)",
         "Time synchronized successfully with 0.pool.ntp.org. Offset: -1800 seconds"},
        {-999'999, true, "Time synchronized (offset: 0 seconds)",
         "Time synchronized successfully with 0.pool.ntp.org. Offset: 0 seconds"},
    };
    for (const Case& c : cases) {
        answerEverywhere(c.offset);
        auto service = make();
        // Has to exist before the pass, which is when the line is written.
        LogLines log;
        runTask(service->ensureStarted());
        EXPECT_EQ(runTask(service->isTimeValid()), c.valid) << c.offset;
        EXPECT_EQ(service->isWithinTolerance(), c.valid) << c.offset;
        EXPECT_EQ(service->statusText(), c.status);
        EXPECT_THAT(log.lines(), ::testing::Contains(c.logLine));
    }
}

TEST_F(TimeServiceTest, AllServersUnreachableFallsBackToTheDeviceClock)
{
    useErrorLog();
    auto service = make();
    runTask(service->ensureStarted());

    EXPECT_THAT(ntp->queried, ElementsAreArray(kBuiltIns));
    EXPECT_EQ(service->status(), TimeSyncStatus::device);
    EXPECT_EQ(service->offsetMicros(), 0);
    EXPECT_EQ(service->lastSyncTime(), scheduler->clock().nowUtc());
    // A fallback without an earlier offset uses 0, which lies within the tolerance, so the time
    // counts as valid.
    EXPECT_TRUE(runTask(service->isTimeValid()));
    EXPECT_EQ(service->statusText(), "NTP servers unreachable — time taken from device clock");

    const auto entries = loggedToday();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, "TIME_SYNC_ERROR");
    // The message carries the reason of the last server alone, while the metadata lists every host
    // tried.
    EXPECT_EQ(entries[0].message,
              "Failed to synchronize time with all NTP servers, using device time: unreachable time.cloudflare.com");
    ASSERT_TRUE(entries[0].metadata);
    EXPECT_EQ(*entries[0].metadata, Json({{"attemptedServers", kBuiltIns}}));
}

TEST_F(TimeServiceTest, FailedPassKeepsAnEarlierOffset)
{
    ntp->offsets["0.pool.ntp.org"] = -42 * kSecond;
    auto service = make(); // no error log registered: the failure is only logged
    runTask(service->syncNow());
    // From here on each host fails, the one that answered before included.
    ntp->offsets.clear();
    // Moves the clock so that the time of the failed pass differs from that of the first one.
    scheduler->advance(10min);
    runTask(service->syncNow());

    EXPECT_EQ(service->status(), TimeSyncStatus::device);
    // The failed pass changes the status and the sync time, but the offset measured before remains
    // in use instead of falling back to 0.
    EXPECT_EQ(service->offsetMicros(), -42 * kSecond);
    EXPECT_EQ(service->lastSyncTime(), scheduler->clock().nowUtc());
}

TEST_F(TimeServiceTest, StartedServicePassesEveryHourUntilReset)
{
    // The first server answers, so each pass adds exactly one query and the query count equals the
    // number of passes.
    answerEverywhere(kSecond);
    auto service = make();
    EXPECT_EQ(service->statusText(), "Time service not initialized");
    runTask(service->ensureStarted());
    runTask(service->ensureStarted()); // once per service life
    EXPECT_EQ(ntp->queried.size(), 1u);
    EXPECT_TRUE(service->started());

    // One second short of the hour nothing may happen. The next second completes it.
    scheduler->advance(3599s);
    EXPECT_EQ(ntp->queried.size(), 1u);
    scheduler->advance(1s);
    EXPECT_EQ(ntp->queried.size(), 2u);
    scheduler->advance(3600s);
    EXPECT_EQ(ntp->queried.size(), 3u);

    service->reset();
    EXPECT_FALSE(service->periodicSyncActive());
    // Two hours would have brought two more passes if the timer were still running.
    scheduler->advance(2h);
    EXPECT_EQ(ntp->queried.size(), 3u);
}

TEST_F(TimeServiceTest, StaleSyncAnswersWithOldValuesAndResyncsInTheBackground)
{
    answerEverywhere(5 * kSecond);
    auto service = make();
    ASSERT_TRUE(runTask(service->isTimeValid())); // notSynced: a pass before answering
    ASSERT_EQ(ntp->queried.size(), 1u);
    answerEverywhere(2000 * kSecond);
    // Set after the first pass, so that the background pass below stays unfinished until the clock
    // is advanced.
    ntp->delay = 1s;

    scheduler->manualClock().set(DateTime::utcFromMicros(service->lastSyncTime()->epochMicros() + 7200 * kSecond));
    EXPECT_TRUE(runTask(service->isTimeValid()));
    EXPECT_EQ(ntp->queried.size(), 1u) << "exactly two hours old is not stale";

    scheduler->manualClock().set(DateTime::utcFromMicros(service->lastSyncTime()->epochMicros() + 7201 * kSecond));
    // The first call starts a pass that waits for its answer, and the second finds it running.
    // Both answer at once from the old offset of 5 s.
    EXPECT_TRUE(runTask(service->isTimeValid()));
    EXPECT_TRUE(runTask(service->isTimeValid()));
    EXPECT_EQ(ntp->queried.size(), 2u) << "one background pass at a time";
    EXPECT_EQ(service->offsetMicros(), 5 * kSecond);

    // Ends the scripted delay. The new offset of 2000 s exceeds the 1800 s allowed, so the next
    // answer turns to false.
    scheduler->advance(1s);
    EXPECT_EQ(service->offsetMicros(), 2000 * kSecond);
    EXPECT_FALSE(runTask(service->isTimeValid()));
}

TEST_F(TimeServiceTest, ResetRunsAFullPassBeforeTheNextAnswer)
{
    answerEverywhere(7 * kSecond);
    auto service = make();
    runTask(service->ensureStarted());
    service->reset();
    EXPECT_EQ(service->status(), TimeSyncStatus::notSynced);
    EXPECT_EQ(service->offsetMicros(), std::nullopt);
    EXPECT_EQ(service->lastSyncTime(), std::nullopt);
    EXPECT_FALSE(service->started());
    EXPECT_EQ(service->statusText(), "Time service not initialized");

    ntp->delay = 2s;
    // Pending holds the unfinished call, so the test can look at it between two clock steps. After
    // a reset there is no old offset to answer from, so unlike a stale sync this call has to wait
    // for its pass.
    Pending<bool> valid(service->isTimeValid());
    scheduler->advance(1s);
    EXPECT_FALSE(valid.done());
    scheduler->advance(1s);
    ASSERT_TRUE(valid.done());
    EXPECT_TRUE(valid.get());
    // One query from the start and one from the pass after the reset.
    EXPECT_EQ(ntp->queried.size(), 2u);
    EXPECT_EQ(service->status(), TimeSyncStatus::ntp);
}

TEST_F(TimeServiceTest, PassEndingAfterResetChangesNothing)
{
    answerEverywhere(7 * kSecond);
    ntp->delay = 1s;
    auto service = make();
    // The service is a parameter, not a capture: a parameter lives in the coroutine frame, while
    // the temporary lambda is destroyed while the coroutine is still waiting.
    Pending<bool> starting([](std::shared_ptr<TimeService> s) -> Task<bool> {
        auto start = s->ensureStarted();
        co_await start;
        co_return true;
    }(service));
    // Falls into the 1 s for which the first query is still waiting.
    service->reset();
    scheduler->advance(1s);

    // The start still completes for its caller. Its late answer is dropped, so it neither sets a
    // status nor starts the hourly timer.
    ASSERT_TRUE(starting.done());
    EXPECT_EQ(service->status(), TimeSyncStatus::notSynced);
    EXPECT_FALSE(service->started());
    EXPECT_FALSE(service->periodicSyncActive());
}

TEST_F(TimeServiceTest, DisposeStopsTheTimerForGood)
{
    answerEverywhere(kSecond);
    auto service = make();
    runTask(service->ensureStarted());
    service->dispose();
    // A disposed service ignores the request, whereas after a reset a service can run passes
    // again.
    service->startPeriodicSync();
    EXPECT_FALSE(service->periodicSyncActive());
    // Checked on the scheduler too, so a timer that the service no longer reports would still be
    // noticed.
    EXPECT_EQ(scheduler->pendingTimers(), 0u);
}

} // namespace
} // namespace orvane
