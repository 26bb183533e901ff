/*
 * Runs unawaited tasks with their failures caught, and owns the thread pools for blocking calls.
 * Each pool made here joins one list, which the busy count and the final wait go through. Spawn
 * failures go to the installed reporter, or to the console when there is none or it throws.
 */
#include "async/Async.h"

#include <QDebug>
#include <QThread>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvane {
namespace {

SpawnFailureReporter& reporterSlot()
{
    static SpawnFailureReporter reporter;
    return reporter;
}

// The parameters are taken by value so that they live in this coroutine's frame after spawn has
// returned.
Task<> guarded(Task<> task, std::string category, std::string context)
{
    try {
        co_await task;
    } catch (...) {
        reportSpawnFailure(std::current_exception(), category, context);
    }
}

// The pools are never freed: a static's destructor would wait for them without bound.
struct ProgramPools {
    std::mutex mutex;
    std::vector<QThreadPool*> pools;
};

ProgramPools& programPools()
{
    static auto* const pools = new ProgramPools;
    return *pools;
}

} // namespace

QThreadPool* addProgramWorkers(int maxThreads)
{
    auto* pool = new QThreadPool;
    pool->setMaxThreadCount(maxThreads);
    ProgramPools& all = programPools();
    const std::lock_guard lock(all.mutex);
    all.pools.push_back(pool);
    return pool;
}

QThreadPool* programWorkers()
{
    // At least two threads, so one stalled call does not block the rest: 1 core gives 2, 8 cores
    // give 8.
    static QThreadPool* const pool = addProgramWorkers(std::max(2, QThread::idealThreadCount()));
    return pool;
}

int busyProgramWorkers()
{
    ProgramPools& all = programPools();
    const std::lock_guard lock(all.mutex);
    int busy = 0;
    for (const QThreadPool* pool : all.pools)
        busy += pool->activeThreadCount();
    return busy;
}

bool waitForProgramWorkers(std::chrono::milliseconds bound)
{
    std::vector<QThreadPool*> pools;
    {
        ProgramPools& all = programPools();
        const std::lock_guard lock(all.mutex);
        // The wait works on a copy, so the mutex is free meanwhile and other threads can still add
        // or count pools.
        pools = all.pools;
    }
    // One deadline covers all pools: with a bound of 5000 ms, if the first takes 3000, the next
    // gets about 2000.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (QThreadPool* pool : pools) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline
                                                                                - std::chrono::steady_clock::now());
        // The floor of 0 matters, since waitForDone takes a negative time as no limit; with 0 it
        // only checks whether the pool is idle.
        if (!pool->waitForDone(static_cast<int>(std::max<std::int64_t>(0, left.count()))))
            return false;
    }
    return true;
}

void setSpawnFailureReporter(SpawnFailureReporter reporter)
{
    reporterSlot() = std::move(reporter);
}

void reportSpawnFailure(std::exception_ptr error, const std::string& category, const std::string& context)
{
    if (reporterSlot()) {
        try {
            reporterSlot()(error, category, context);
            return;
        } catch (...) {
            // Falls through to the console: reporting must never throw.
        }
    }
    qCritical().noquote() << QString::fromStdString("[" + context + "] " + errorText(error));
}

void spawn(Task<> task, std::string category, std::string context)
{
    // The guard detaches when its handle goes; it runs to its end on the event loop.
    guarded(std::move(task), std::move(category), std::move(context));
}

std::string errorText(std::exception_ptr error)
{
    try {
        // A null pointer skips the rethrow and ends at the fixed text, as does an exception not
        // derived from std::exception.
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "Unknown error";
}

} // namespace orvane
