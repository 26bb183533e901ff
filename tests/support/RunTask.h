#pragma once

#include "async/Async.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace orvane::test {

// Runs a task to its end on the Qt loop and returns its value or rethrows its failure.
// A task still running after the real-time limit fails the test instead of hanging it.
template <typename T>
T runTask(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    auto runner = [&]() -> Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                value = true;
            } else {
                value = co_await task;
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto running = runner();
    QElapsedTimer timer;
    timer.start();
    while (!done) {
        if (timer.elapsed() > limit.count())
            throw std::runtime_error("task did not finish in time");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!done)
            QThread::usleep(200);
    }
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

} // namespace orvane::test
