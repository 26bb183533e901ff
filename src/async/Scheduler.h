#pragma once

#include "base/DateTime.h"

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvane {

class Scheduler;

// A started timer; cancelling (or destroying) the handle stops it. Safe to outlive the
// scheduler's timer: cancelling a fired one-shot timer does nothing.
class TimerHandle final {
public:
    TimerHandle() = default;
    TimerHandle(std::weak_ptr<Scheduler> scheduler, std::uint64_t id) : m_scheduler(std::move(scheduler)), m_id(id) {}
    TimerHandle(TimerHandle&& other) noexcept { *this = std::move(other); }
    TimerHandle& operator=(TimerHandle&& other) noexcept;
    TimerHandle(const TimerHandle&) = delete;
    TimerHandle& operator=(const TimerHandle&) = delete;
    ~TimerHandle() { cancel(); }

    void cancel();
    bool active() const { return m_id != 0; }
    // Forgets the timer without stopping it.
    void release() { m_id = 0; }

private:
    std::weak_ptr<Scheduler> m_scheduler;
    std::uint64_t m_id = 0;
};

// Every timer and every "now" of the services goes through a Scheduler, so that tests
// run on virtual time.
class Scheduler : public std::enable_shared_from_this<Scheduler> {
public:
    using Callback = std::function<void()>;
    virtual ~Scheduler() = default;

    virtual const Clock& clock() const = 0;

    // Runs the callback once after the delay, or every period when repeating.
    [[nodiscard]] TimerHandle start(std::chrono::milliseconds delay, Callback callback, bool repeat = false)
    {
        return TimerHandle(weak_from_this(), startTimer(delay, std::move(callback), repeat));
    }

    // co_await scheduler.sleep(d): resumes the coroutine on the event loop after d.
    auto sleep(std::chrono::milliseconds delay)
    {
        struct Awaiter {
            Scheduler* scheduler;
            std::chrono::milliseconds delay;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> handle)
            {
                scheduler->start(delay, [handle] { handle.resume(); }).release();
            }
            void await_resume() const noexcept {}
        };
        return Awaiter{this, delay};
    }

    // The process-wide scheduler on the Qt event loop and the system clock.
    static std::shared_ptr<Scheduler> system();

protected:
    friend class TimerHandle;
    virtual std::uint64_t startTimer(std::chrono::milliseconds delay, Callback callback, bool repeat) = 0;
    virtual void cancelTimer(std::uint64_t id) = 0;
};

} // namespace orvane
