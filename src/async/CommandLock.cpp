#include "async/CommandLock.h"

#include "async/Stream.h"

namespace orvane {

CommandLock::Guard& CommandLock::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void CommandLock::Guard::release()
{
    auto state = std::move(m_state);
    m_state.reset();
    if (!state)
        return;
    if (state->waiters.empty()) {
        state->held = false;
        return;
    }
    // The lock passes straight to the oldest waiter (it stays held), which resumes on a
    // later turn of the loop rather than inside this guard's destructor.
    const auto next = state->waiters.front();
    state->waiters.pop_front();
    detail::postToLoop([next] { next.resume(); });
}

Task<CommandLock::Guard> CommandLock::acquire()
{
    struct Turn {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept
        {
            if (state->held)
                return false;
            state->held = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    auto state = m_state;
    Turn turn{state};
    co_await turn;
    Guard guard(state);
    co_return guard;
}

} // namespace orvane
