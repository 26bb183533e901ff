/*
 * Waits in real time for a condition, either turning the Qt event loop or sleeping between checks.
 * The condition is tested before the limit in pumpUntil, so one that already holds succeeds even
 * with a zero limit.
 */
#include "support/Wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace orvane::test {

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(200);
    }
    return true;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    // On a timeout the extra round of events is skipped.
    if (!pumpUntil(condition, limit))
        return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return true;
}

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit, std::chrono::milliseconds pause,
               const std::function<bool()>& hopeless)
{
    QElapsedTimer timer;
    timer.start();
    // An empty hopeless function is never called; it means the wait ends by condition or limit
    // alone.
    while (timer.elapsed() < limit.count() && !(hopeless && hopeless())) {
        if (condition())
            return true;
        QThread::msleep(static_cast<unsigned long>(pause.count()));
    }
    return condition();
}

} // namespace orvane::test
