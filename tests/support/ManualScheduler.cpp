/*
 * Runs timers on a clock that moves by command. Timers lie in a map by id; advancing steps the
 * clock from one due time to the next, calls back and drains the Qt events in between, which may
 * start or cancel further timers.
 */
#include "support/ManualScheduler.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace orvane::test {

ManualScheduler::ManualScheduler(DateTime start) : m_clock(start)
{
}

std::uint64_t ManualScheduler::startTimer(std::chrono::milliseconds delay, Callback callback, bool repeat)
{
    const std::uint64_t id = ++m_nextId;
    m_timers.emplace(
        id, Timer{nowMicros() + delay.count() * 1000, delay, repeat, std::make_shared<Callback>(std::move(callback))});
    return id;
}

void ManualScheduler::cancelTimer(std::uint64_t id)
{
    m_timers.erase(id);
}

void ManualScheduler::flush()
{
    // One event may post another, hence many passes, but a bounded number.
    for (int i = 0; i < 100; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, 0);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void ManualScheduler::advance(std::chrono::milliseconds by)
{
    // With a repeating 10 ms timer, advancing by 25 ms fires at 10 and 20 and leaves the clock at
    // 25.
    const std::int64_t target = nowMicros() + by.count() * 1000;
    flush();
    for (;;) {
        // The earliest due timer; ties fire in the order they were started.
        auto next = m_timers.end();
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
            if (it->second.dueMicros <= target
                && (next == m_timers.end() || it->second.dueMicros < next->second.dueMicros))
                next = it;
        if (next == m_timers.end())
            break;
        const std::uint64_t id = next->first;
        // A copy, since the callback may cancel its own timer while it runs.
        Timer timer = next->second;
        m_clock.set(DateTime::utcFromMicros(std::max(timer.dueMicros, nowMicros())));
        // A period of 0 counts as 1 ms, or the timer would stay due and the loop never end.
        if (timer.repeat)
            next->second.dueMicros += std::max<std::int64_t>(timer.period.count(), 1) * 1000;
        else
            m_timers.erase(id);
        (*timer.callback)();
        flush();
    }
    m_clock.set(DateTime::utcFromMicros(target));
    flush();
}

void processEventsFor(std::chrono::milliseconds realTime)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < realTime.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

} // namespace orvane::test
