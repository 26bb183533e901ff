#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace orvane {

template <typename T = void>
using Task = QCoro::Task<T>;

// Beware: QCoro's return_value moves from a non-const lvalue of exactly the task's type,
// so `co_return m_member;` empties the member. Return a copy: `co_return T(m_member);`.
// And GCC 12 at -O2: a temporary with a destructor inside a co_await expression can be
// destroyed twice — capturing lambdas, braced aggregates, Json initializers, and also
// by-value arguments such as a copied shared_ptr or string. Name the task first
// (`auto pending = f(a, b); co_await pending;`) or take such arguments by reference.

// Where a fire-and-forget task's failure goes: the services layer installs the one
// failure path; until then failures go to the console.
using SpawnFailureReporter
    = std::function<void(std::exception_ptr, const std::string& category, const std::string& context)>;
void setSpawnFailureReporter(SpawnFailureReporter reporter);
void reportSpawnFailure(std::exception_ptr error, const std::string& category, const std::string& context);

// Starts a task nobody awaits. Its failure is caught and reported with the category and
// context instead of being lost.
void spawn(Task<> task, std::string category, std::string context);

namespace detail {
template <typename R>
struct WorkerOutcome {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
};

template <typename R>
Task<R> awaitWorker(QFuture<WorkerOutcome<R>> future)
{
    WorkerOutcome<R> outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome.value);
}
} // namespace detail

// Runs a blocking call on a worker thread and resumes the caller on its event loop when
// it has finished; an exception of the call is rethrown to the caller. Not a coroutine
// itself: the call is handed to the worker before this returns.
// GCC 12 miscompiles non-trivial temporaries inside a co_await expression (they can be
// destroyed twice): never write `co_await runOnWorker([captures] {...})`; name the
// lambda, or the task, first.
template <typename Fn>
auto runOnWorker(QThreadPool* pool, Fn fn) -> Task<std::invoke_result_t<Fn>>
{
    using R = std::invoke_result_t<Fn>;
    // The worker never lets an exception into the future: it hands it back by value.
    QFuture<detail::WorkerOutcome<R>> future = QtConcurrent::run(pool, [fn = std::move(fn)]() mutable {
        detail::WorkerOutcome<R> out;
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                out.value = true;
            } else {
                out.value = fn();
            }
        } catch (...) {
            out.error = std::current_exception();
        }
        return out;
    });
    return detail::awaitWorker<R>(std::move(future));
}

// The program's own threads for blocking calls (file writes, PC/SC calls, log reads). Not
// Qt's global pool: the application object waits for that one without bound when it goes,
// so a stalled disk or a hung pcscd call would keep a stopped program alive.
QThreadPool* programWorkers();
// A further pool of the program's, never freed, which its end waits for as well (one
// thread keeps its calls in the order asked).
QThreadPool* addProgramWorkers(int maxThreads);
// The calls running now on all of the program's pools.
int busyProgramWorkers();
// Waits, at most `bound` in all, until no call runs or waits on the program's pools; false
// when one is still there.
bool waitForProgramWorkers(std::chrono::milliseconds bound);

// On the program's own threads.
template <typename Fn>
auto runOnWorker(Fn fn) -> Task<std::invoke_result_t<Fn>>
{
    return runOnWorker(programWorkers(), std::move(fn));
}

// The text of an exception for logs: what() of a std::exception, else a fixed text.
std::string errorText(std::exception_ptr error);

} // namespace orvane
