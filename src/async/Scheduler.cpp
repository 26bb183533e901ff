#include "async/Scheduler.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <unordered_map>

namespace orvane {

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept
{
    if (this != &other) {
        cancel();
        m_scheduler = std::move(other.m_scheduler);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

void TimerHandle::cancel()
{
    if (m_id == 0)
        return;
    if (auto scheduler = m_scheduler.lock())
        scheduler->cancelTimer(m_id);
    m_id = 0;
}

namespace {

// Timers on the Qt event loop of the main thread. They are the application object's
// children, so they go with it; a handle cancelled after that (a process-wide service's
// destructor) finds its timer gone instead of stopping freed memory.
class QtScheduler final : public Scheduler {
public:
    const Clock& clock() const override { return Clock::system(); }

protected:
    std::uint64_t startTimer(std::chrono::milliseconds delay, Callback callback, bool repeat) override
    {
        const std::uint64_t id = ++m_nextId;
        auto* timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(!repeat);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [this, id, repeat, cb = std::move(callback)] {
            if (!repeat)
                cancelTimer(id);
            cb();
        });
        m_timers.emplace(id, timer);
        timer->start(delay);
        return id;
    }

    void cancelTimer(std::uint64_t id) override
    {
        const auto it = m_timers.find(id);
        if (it == m_timers.end())
            return;
        const QPointer<QTimer> timer = it->second;
        m_timers.erase(it);
        if (!timer)
            return;
        timer->stop();
        timer->deleteLater();
    }

private:
    std::uint64_t m_nextId = 0;
    std::unordered_map<std::uint64_t, QPointer<QTimer>> m_timers;
};

} // namespace

std::shared_ptr<Scheduler> Scheduler::system()
{
    static const std::shared_ptr<Scheduler> scheduler = std::make_shared<QtScheduler>();
    return scheduler;
}

} // namespace orvane
