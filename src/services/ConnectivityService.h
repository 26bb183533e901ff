#pragma once

#include "base/Async.h"
#include "base/Stream.h"

#include <memory>

namespace orvane {

// Network state of the machine. One process-wide instance.
class ConnectivityService {
public:
    virtual ~ConnectivityService() = default;

    // True when the machine has a network interface that is up and holds an address
    // other than loopback.
    virtual Task<bool> isOnline();
    // Online flags as they change.
    Broadcast<bool>& onlineChanges() { return m_changes; }

    static std::shared_ptr<ConnectivityService> processInstance();

protected:
    Broadcast<bool> m_changes;
};

} // namespace orvane
