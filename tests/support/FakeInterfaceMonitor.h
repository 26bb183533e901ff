#pragma once

#include "services/net/ConnectivityService.h"

#include <functional>
#include <stdexcept>

namespace orvane::test {

// Interfaces as a test sets them; a report is the kernel telling of a change.
class FakeInterfaceMonitor final : public InterfaceMonitor {
public:
    InterfaceKinds activeKinds() override
    {
        if (fail)
            throw std::runtime_error("monitor gone");
        return kinds;
    }
    bool watch(std::function<void()> changed) override
    {
        m_changed = std::move(changed);
        return true;
    }
    void report()
    {
        if (m_changed)
            m_changed();
    }
    bool watched() const { return bool(m_changed); }

    InterfaceKinds kinds;
    bool fail = false;

private:
    std::function<void()> m_changed;
};

} // namespace orvane::test
