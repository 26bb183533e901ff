#pragma once

#include <coroutine>
#include <cstddef>
#include <utility>
#include <vector>

namespace orvane::test {

// Holds the coroutines that wait on it until a test lets them go: what a fake's call, a
// handler or a peer does while the code under test goes on.
class Gate final {
public:
    auto wait()
    {
        struct Awaiter {
            Gate* gate;
            bool await_ready() const noexcept { return gate->m_open; }
            void await_suspend(std::coroutine_handle<> handle) { gate->m_waiters.push_back(handle); }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }
    // Lets every waiter go, and every later one at once.
    void open()
    {
        m_open = true;
        release();
    }
    // Lets the coroutines waiting now go; later ones wait again.
    void release()
    {
        for (std::coroutine_handle<> waiter : std::exchange(m_waiters, {}))
            waiter.resume();
    }
    bool isOpen() const { return m_open; }
    std::size_t waiting() const { return m_waiters.size(); }

private:
    bool m_open = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};

} // namespace orvane::test
