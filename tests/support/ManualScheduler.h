#pragma once

#include "async/Scheduler.h"

#include <map>
#include <memory>

namespace orvane::test {

// Virtual time: timers fire only when the test advances the clock. Between timers the
// Qt events already posted (stream deliveries, queued calls) are processed, so that a
// chain of timers and deliveries runs as it would on the real loop.
class ManualScheduler final : public Scheduler {
public:
    explicit ManualScheduler(DateTime start = *DateTime::parse("2024-05-01T10:00:00"));
    static std::shared_ptr<ManualScheduler> create(DateTime start = *DateTime::parse("2024-05-01T10:00:00"))
    {
        return std::make_shared<ManualScheduler>(start);
    }

    const Clock& clock() const override { return m_clock; }
    FixedClock& manualClock() { return m_clock; }

    // Moves virtual time forward, firing every timer due on the way, in due order.
    void advance(std::chrono::milliseconds by);
    // Processes posted events until none is left (without moving time).
    void flush();
    std::size_t pendingTimers() const { return m_timers.size(); }

protected:
    std::uint64_t startTimer(std::chrono::milliseconds delay, Callback callback, bool repeat) override;
    void cancelTimer(std::uint64_t id) override;

private:
    struct Timer {
        std::int64_t dueMicros;
        std::chrono::milliseconds period;
        bool repeat;
        std::shared_ptr<Callback> callback;
    };
    std::int64_t nowMicros() const { return m_clock.nowUtc().epochMicros(); }

    FixedClock m_clock;
    std::uint64_t m_nextId = 0;
    std::map<std::uint64_t, Timer> m_timers;
};

// Processes the Qt loop's events for the given real time; moves no virtual time.
void processEventsFor(std::chrono::milliseconds realTime);

} // namespace orvane::test
