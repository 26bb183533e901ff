/*
 * Exercises coroutine tasks, timers, worker threads and event streams, with real waiting only
 * where threads are involved. The timer, sleep and stream cases create a ManualScheduler first,
 * start work against it, and then move its clock with advance or drain queued deliveries with
 * flush, so an expectation can be tied to an exact virtual millisecond. The worker cases use real
 * threads instead, and there test::runTask carries a task to its end and hands back its value or
 * its exception.
 */
#include "async/Async.h"
#include "async/Stream.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;

TEST(SchedulerTest, OneShotRepeatingAndCancelledTimersOnVirtualTime)
{
    auto scheduler = test::ManualScheduler::create();
    std::vector<std::string> fired;
    auto once = scheduler->start(50ms, [&] { fired.push_back("once"); });
    auto every = scheduler->start(
        20ms, [&] { fired.push_back("every"); }, true);
    // Due before the other two timers, so a cancel without effect would show as an extra entry in
    // the first check.
    auto cancelled = scheduler->start(10ms, [&] { fired.push_back("cancelled"); });
    cancelled.cancel();
    // By 49 ms the 20 ms timer has fired at 20 and at 40, and the one-shot is still a millisecond
    // short.
    scheduler->advance(49ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"every", "every"}));
    scheduler->advance(1ms);
    EXPECT_EQ(fired.back(), "once");
    every.cancel();
    // The repeating timer would next have been due at 60 ms. The size stays at two "every" and one
    // "once", and no fired or cancelled timer is left pending.
    scheduler->advance(100ms);
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_EQ(scheduler->pendingTimers(), 0u);
}

TEST(SchedulerTest, DestroyedHandleStopsTheTimer)
{
    auto scheduler = test::ManualScheduler::create();
    int count = 0;
    {
        // The handle owns the timer: leaving this block destroys it before the 10 ms are up.
        // Callers must keep the handle for as long as they want the callback.
        auto handle = scheduler->start(10ms, [&] { ++count; });
    }
    scheduler->advance(20ms);
    EXPECT_EQ(count, 0);
}

namespace {
// Both parameters are references kept across the sleep, so scheduler and steps must outlive the
// suspended coroutine.
Task<int> sleeper(Scheduler& scheduler, std::vector<int>& steps)
{
    steps.push_back(1);
    co_await scheduler.sleep(100ms);
    steps.push_back(2);
    co_return 7;
}
} // namespace

TEST(SchedulerTest, CoroutineSleepsOnVirtualTime)
{
    auto scheduler = test::ManualScheduler::create();
    std::vector<int> steps;
    int result = 0;
    // The body runs up to its first sleep at the call itself, which is why 1 is recorded before
    // time moves; the callback gets the co_return value later.
    sleeper(*scheduler, steps).then([&](int v) { result = v; });
    EXPECT_EQ(steps, std::vector<int>{1});
    scheduler->advance(99ms);
    EXPECT_EQ(steps, std::vector<int>{1});
    scheduler->advance(1ms);
    EXPECT_EQ(steps, (std::vector<int>{1, 2}));
    EXPECT_EQ(result, 7);
}

TEST(AsyncTest, SpawnReportsTheFailureOfATaskNobodyAwaits)
{
    auto scheduler = test::ManualScheduler::create();
    std::string reported;
    // The reporter outlives this scope unless replaced, and it refers to the local string, hence
    // the reset to nullptr at the end of the test.
    setSpawnFailureReporter([&](std::exception_ptr e, const std::string& category, const std::string& context) {
        reported = category + " " + context + " " + errorText(e);
    });
    auto failing = [](Scheduler& s) -> Task<> {
        co_await s.sleep(10ms);
        throw std::runtime_error("boom");
    };
    spawn(failing(*scheduler), "INTERNAL_ERROR", "Test.spawn");
    EXPECT_EQ(reported, "");
    scheduler->advance(10ms);
    EXPECT_EQ(reported, "INTERNAL_ERROR Test.spawn boom");
    setSpawnFailureReporter(nullptr);
}

TEST(AsyncTest, RunOnWorkerReturnsValueAndRethrows)
{
    const auto mainThread = std::this_thread::get_id();
    auto worker = [&]() -> Task<bool> {
        auto threadId = [] { return std::this_thread::get_id(); };
        auto asking = runOnWorker(threadId);
        const auto id = co_await asking;
        // The first half shows that the job left the main thread, the second that the coroutine
        // came back to it after the await.
        co_return id != mainThread&& std::this_thread::get_id() == mainThread;
    };
    EXPECT_TRUE(test::runTask(worker()));
    auto failing = []() -> Task<> {
        auto fail = [] { throw std::runtime_error("worker failed"); };
        auto running = runOnWorker(fail);
        co_await running;
    };
    EXPECT_THROW(test::runTask(failing()), std::runtime_error);
}

TEST(AsyncTest, BlockingCallsRunOnTheProgramsOwnWorkersWhoseEndWaitsOnlyUpToItsBound)
{
    std::promise<void> disk;
    std::shared_future<void> answers = disk.get_future().share();
    // Each copy of the lambda holds its own shared_future on the same promise, so a single
    // set_value releases both jobs.
    auto stalled = [answers] {
        answers.wait();
        return 5;
    };
    auto writing = runOnWorker(stalled);
    auto ordered = runOnWorker(addProgramWorkers(1), stalled);
    EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0)
        << "Qt's pool, which the application object waits for without bound, runs none of them";
    // Both jobs are still blocked, so the 20 ms bound runs out. The 10 s further down is only a
    // ceiling.
    EXPECT_FALSE(waitForProgramWorkers(20ms));
    disk.set_value();
    EXPECT_EQ(test::runTask(std::move(writing)), 5);
    EXPECT_EQ(test::runTask(std::move(ordered)), 5);
    EXPECT_TRUE(waitForProgramWorkers(10s));
}

TEST(StreamTest, BroadcastDeliversLaterEventsAsynchronouslyInOrder)
{
    auto scheduler = test::ManualScheduler::create();
    Broadcast<int> stream;
    stream.publish(1); // nobody listens yet: missed
    std::vector<int> got;
    auto sub = stream.subscribe([&](const int& v) { got.push_back(v); });
    stream.publish(2);
    stream.publish(3);
    EXPECT_TRUE(got.empty()); // delivered after the current task
    scheduler->flush();
    EXPECT_EQ(got, (std::vector<int>{2, 3}));
    stream.publish(4);
    sub.cancel(); // queued delivery is dropped too
    scheduler->flush();
    EXPECT_EQ(got, (std::vector<int>{2, 3}));
}

TEST(StreamTest, ReplayValueGivesTheLatestValueFirst)
{
    auto scheduler = test::ManualScheduler::create();
    ReplayValue<std::string> stream("initial");
    // Published before anyone subscribes, it replaces "initial", so a new subscriber is given
    // "second" first.
    stream.publish("second");
    std::vector<std::string> got;
    auto sub = stream.subscribe([&](const std::string& v) { got.push_back(v); });
    stream.publish("third");
    scheduler->flush();
    EXPECT_EQ(got, (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(stream.value(), "third");
    stream.close();
    // A publish after close is ignored without an exception.
    stream.publish("after close");
    scheduler->flush();
    EXPECT_EQ(got.size(), 2u);
}
