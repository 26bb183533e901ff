#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "async/Stream.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

// The kind of an active network interface, as a connectivity monitor reports it.
enum class InterfaceKind { wifi, mobile, ethernet, vpn, bluetooth, satellite, other };
// The kinds of the active interfaces, each once, in the order the system lists the interfaces.
using InterfaceKinds = std::vector<InterfaceKind>;

bool hasKind(const InterfaceKinds& kinds, InterfaceKind kind);
// Wifi, mobile or ethernet among them: a network that can carry the E-SDC's traffic.
bool hasNetworkKind(const InterfaceKinds& kinds);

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

    // The system resolver (getaddrinfo) on a worker; each lookup asks anew (no cache).
    static std::shared_ptr<HostResolver> system();
};

// The kind of one interface from its type and name: Qt reports a Bluetooth PAN or a TAP
// device as Ethernet and a TUN or WireGuard device as Unknown, so the name decides those.
InterfaceKind interfaceKindOf(QNetworkInterface::InterfaceType type, const QString& name);
// The kinds of the interfaces that are up, running, not loopback and hold an address, in
// the kernel's order of the interfaces.
InterfaceKinds systemInterfaceKinds();

// The machine's interfaces as a connectivity monitor sees them.
class InterfaceMonitor {
public:
    virtual ~InterfaceMonitor() = default;
    // The kinds of the active interfaces; may fail.
    virtual InterfaceKinds activeKinds() = 0;
    // From now on calls changed on the main event loop whenever the kernel reports a link or
    // an address that came, went or changed (several reports may come as one call); an empty
    // function stops the calls. False when this monitor cannot watch.
    virtual bool watch(std::function<void()> changed) = 0;
};

// Reads the kinds from a function and watches nothing.
class PolledInterfaceMonitor final : public InterfaceMonitor {
public:
    explicit PolledInterfaceMonitor(std::function<InterfaceKinds()> source) : m_source(std::move(source)) {}
    InterfaceKinds activeKinds() override { return m_source(); }
    bool watch(std::function<void()>) override { return false; }

private:
    std::function<InterfaceKinds()> m_source;
};

// How long the service lets a burst of interface reports settle before it reads the
// interfaces again (bringing a link up reports the link, then each of its addresses).
inline constexpr std::chrono::milliseconds kInterfaceSettle{500};

// Network state of the machine. One process-wide instance, which follows the kernel's
// interface reports: after each (settled) report it reads the interfaces again, publishes
// the kinds when they changed, then probes the internet and publishes the online flag when
// it changed. Main event loop only; hold it in a shared_ptr.
class ConnectivityService : public std::enable_shared_from_this<ConnectivityService> {
public:
    // The kinds of the active interfaces; may fail.
    using InterfaceKindSource = std::function<InterfaceKinds()>;

    // Reads the kinds from the source when asked; publishes nothing by itself.
    explicit ConnectivityService(std::shared_ptr<HostResolver> resolver = HostResolver::system(),
                                 std::shared_ptr<Scheduler> scheduler = Scheduler::system(),
                                 InterfaceKindSource interfaceKinds = systemInterfaceKinds);
    // Follows the monitor's reports.
    ConnectivityService(std::shared_ptr<HostResolver> resolver, std::shared_ptr<Scheduler> scheduler,
                        std::shared_ptr<InterfaceMonitor> monitor);
    virtual ~ConnectivityService();
    ConnectivityService(const ConnectivityService&) = delete;
    ConnectivityService& operator=(const ConnectivityService&) = delete;

    // The kinds of the active interfaces as the monitor reads them now; may fail.
    InterfaceKinds activeKinds() { return m_monitor->activeKinds(); }

    // True when wifi, mobile or ethernet is among the active interface kinds; a failure
    // is logged and answers false.
    virtual Task<bool> isOnline();
    // The same test, with its own failure text.
    virtual Task<bool> hasLocalNetwork();
    // True when the probe host resolves within 5 s to a first address that is not null.
    // A resolver failure answers false silently; any other failure, the time-out
    // included, is logged and answers false.
    virtual Task<bool> hasInternetAccess();

    // The kinds of the active interfaces each time they change.
    Broadcast<InterfaceKinds>& connectivityChanges() { return m_connectivityChanges; }
    // The online flag (a network kind is active and the internet probe answers) each time
    // it changes.
    Broadcast<bool>& onlineChanges() { return m_changes; }

    // Stops following the interface reports and drops a refresh that waits to settle, so
    // that nothing of it is left on the loop when the application object goes (the
    // disposal order calls it). The streams and their listeners stay.
    void dispose();
    // Follows the reports again after dispose (the process-wide instance handed out after a
    // service restart) and reads the interfaces once, so a change meanwhile is published.
    void resume();

    // Over the kernel's interface reports (rtnetlink) where they can be had.
    static std::shared_ptr<ConnectivityService> processInstance();

protected:
    Broadcast<bool> m_changes;

private:
    bool hasUsableInterface(const char* failureText);
    bool watch();
    void interfacesReported();
    Task<> refreshAfterReport();

    std::shared_ptr<HostResolver> m_resolver;
    std::shared_ptr<Scheduler> m_scheduler;
    std::shared_ptr<InterfaceMonitor> m_monitor;
    Broadcast<InterfaceKinds> m_connectivityChanges;
    std::optional<InterfaceKinds> m_kinds;
    std::optional<bool> m_online;
    TimerHandle m_settle;
    bool m_settling = false;
    bool m_watching = false;
    // Moves on at every refresh, so an earlier refresh's late probe answer is dropped.
    std::uint64_t m_refreshes = 0;
};

} // namespace orvane
