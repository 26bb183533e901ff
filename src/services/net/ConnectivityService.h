#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "async/Stream.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

// The kind of an active network interface, as a connectivity monitor reports it.
enum class InterfaceKind { wifi, mobile, ethernet, vpn, bluetooth, other };
using InterfaceKinds = std::set<InterfaceKind>;

namespace connectivity_text {
// A public host of a large internet service: resolving it means the internet is reachable.
inline constexpr const char* kProbeHost = "www.google.com";
// Names another probe host (a machine that reaches TaxCore but not the internet, a test).
inline constexpr const char* kProbeHostVariable = "ORVANE_PROBE_HOST";
inline constexpr const char* kConnectivityFailed = "Error checking connectivity: ";
inline constexpr const char* kLocalNetworkFailed = "Error checking local network connection: ";
inline constexpr const char* kInternetFailed = "Error checking internet connection: ";
inline constexpr const char* kProbeTimedOut = "Host lookup timed out after 5 seconds";
} // namespace connectivity_text

inline constexpr std::chrono::seconds kInternetProbeTimeout{5};

// The host whose name the internet probe resolves: ORVANE_PROBE_HOST, else kProbeHost.
QString internetProbeHost();

// A failed name lookup: the resolver could not resolve the name or reach the network.
class HostLookupError : public std::runtime_error {
public:
    HostLookupError(QHostInfo::HostInfoError code, const std::string& message)
        : std::runtime_error(message), m_code(code)
    {
    }
    QHostInfo::HostInfoError code() const { return m_code; }

private:
    QHostInfo::HostInfoError m_code;
};

// Resolves host names; fails with HostLookupError when the resolver answers with an error.
class HostResolver {
public:
    virtual ~HostResolver() = default;
    virtual Task<std::vector<QHostAddress>> lookup(QString host) = 0;

    // Over QHostInfo::lookupHost on the main event loop.
    static std::shared_ptr<HostResolver> system();
};

// The kind of one interface from its type and name: Qt reports a Bluetooth PAN or a TAP
// device as Ethernet and a TUN or WireGuard device as Unknown, so the name decides those.
InterfaceKind interfaceKindOf(QNetworkInterface::InterfaceType type, const QString& name);
// The kinds of the interfaces that are up, running, not loopback and hold an address.
InterfaceKinds systemInterfaceKinds();

// Network state of the machine. One process-wide instance.
class ConnectivityService {
public:
    // The kinds of the active interfaces; may fail.
    using InterfaceKindSource = std::function<InterfaceKinds()>;

    explicit ConnectivityService(std::shared_ptr<HostResolver> resolver = HostResolver::system(),
                                 std::shared_ptr<Scheduler> scheduler = Scheduler::system(),
                                 InterfaceKindSource interfaceKinds = systemInterfaceKinds);
    virtual ~ConnectivityService() = default;

    // True when wifi, mobile or ethernet is among the active interface kinds; a failure
    // is logged and answers false.
    virtual Task<bool> isOnline();
    // The same test, with its own failure text.
    virtual Task<bool> hasLocalNetwork();
    // True when the probe host resolves within 5 s to a first address that is not null.
    // A resolver failure answers false silently; any other failure, the time-out
    // included, is logged and answers false.
    virtual Task<bool> hasInternetAccess();

    // Interface-kind sets as the platform reports changes. Nothing is published yet:
    // Qt offers no portable monitor of interface kinds.
    Broadcast<InterfaceKinds>& connectivityChanges() { return m_connectivityChanges; }
    // Online flags as they change.
    Broadcast<bool>& onlineChanges() { return m_changes; }

    static std::shared_ptr<ConnectivityService> processInstance();

protected:
    Broadcast<bool> m_changes;

private:
    bool hasUsableInterface(const char* failureText) const;

    std::shared_ptr<HostResolver> m_resolver;
    std::shared_ptr<Scheduler> m_scheduler;
    InterfaceKindSource m_interfaceKinds;
    Broadcast<InterfaceKinds> m_connectivityChanges;
};

} // namespace orvane
