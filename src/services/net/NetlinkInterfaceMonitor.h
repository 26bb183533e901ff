#pragma once

#include "services/net/ConnectivityService.h"

#include <functional>
#include <memory>

class QSocketNotifier;

namespace orvane {

// The kernel's interface reports over an rtnetlink socket (the link, IPv4-address and
// IPv6-address groups), read on the main event loop; the kinds are read from the
// interfaces as Qt lists them. Where the socket cannot be had it watches nothing (logged).
class NetlinkInterfaceMonitor final : public InterfaceMonitor {
public:
    NetlinkInterfaceMonitor();
    ~NetlinkInterfaceMonitor() override;
    NetlinkInterfaceMonitor(const NetlinkInterfaceMonitor&) = delete;
    NetlinkInterfaceMonitor& operator=(const NetlinkInterfaceMonitor&) = delete;

    InterfaceKinds activeKinds() override { return systemInterfaceKinds(); }
    bool watch(std::function<void()> changed) override;

private:
    void readReports();
    void close();

    int m_socket = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::function<void()> m_changed;
};

} // namespace orvane
