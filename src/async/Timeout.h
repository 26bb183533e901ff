#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "async/Stream.h"

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>

namespace orvane {

namespace detail {

// The outcome of a task raced against a timer on the scheduler.
template <typename T>
struct Race {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
    std::coroutine_handle<> waiter;
    TimerHandle timer;

    void finish()
    {
        if (finished)
            return;
        finished = true;
        timer.cancel();
        if (const auto w = waiter)
            postToLoop([w] { w.resume(); });
    }
};

template <typename T>
Task<> runRace(Task<T> task, std::shared_ptr<Race<T>> race)
{
    try {
        T value = co_await task;
        if (!race->finished)
            race->value.emplace(std::move(value));
    } catch (...) {
        if (!race->finished)
            race->error = std::current_exception();
    }
    race->finish();
}

} // namespace detail

// The task's value, or none when the limit passed first; a failure of the task within the
// limit is passed on. The abandoned task runs on to its end and its outcome is dropped.
template <typename T>
Task<std::optional<T>> within(Task<T> task, std::chrono::milliseconds limit, Scheduler& scheduler)
{
    auto race = std::make_shared<detail::Race<T>>();
    detail::runRace(std::move(task), race);
    if (!race->finished) {
        std::weak_ptr<detail::Race<T>> weak = race;
        race->timer = scheduler.start(limit, [weak] {
            if (auto r = weak.lock())
                r->finish();
        });
        struct Wait {
            std::shared_ptr<detail::Race<T>> race;
            bool await_ready() const noexcept { return race->finished; }
            void await_suspend(std::coroutine_handle<> handle) { race->waiter = handle; }
            void await_resume() const noexcept {}
        };
        Wait wait{race};
        co_await wait;
    }
    if (race->error)
        std::rethrow_exception(race->error);
    std::optional<T> value = std::move(race->value);
    co_return value;
}

} // namespace orvane
