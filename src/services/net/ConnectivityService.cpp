/*
 * Answers whether the machine has a usable network and whether a public host name resolves, and
 * publishes changes in both. A report from the interface monitor starts a settle timer, whose end
 * spawns a refresh. The refresh reads the interface kinds, publishes them if they differ, and then
 * probes by racing a host lookup against a time-out. The service's fields have no lock, so its
 * calls and the monitor's belong on the main event loop; the blocking lookup goes to a separate
 * thread pool.
 */
#include "services/net/ConnectivityService.h"

#include "services/net/NetlinkInterfaceMonitor.h"

#include <QDebug>
#include <QThreadPool>
#include <QUrl>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <optional>
#include <utility>

namespace orvane {
namespace {

void logFailure(const char* prefix, const std::string& cause)
{
    qWarning().noquote() << QString::fromStdString(prefix + cause);
}

// ---- the system resolver on a worker -------------------------------------------------------

// Lookups wait on the network: their own threads, so a resolver that hangs takes none of
// the pool the other blocking calls share.
QThreadPool* lookupPool()
{
    // Allocated once and never deleted: the destructor of a QThreadPool waits for its threads, so
    // a hanging lookup would hold up the exit.
    static QThreadPool* const pool = [] {
        auto* threads = new QThreadPool;
        threads->setMaxThreadCount(4);
        threads->setExpiryTimeout(30'000);
        return threads;
    }();
    return pool;
}

// getaddrinfo as Qt calls it (addresses of the families the machine has), without Qt's
// answer cache: a probe asks anew each time, so a network that went away is seen at once.
std::vector<QHostAddress> resolveNow(const QString& host)
{
    // A numeric address is returned as it stands, without asking the resolver.
    const QHostAddress literal(host);
    if (!literal.isNull())
        return {literal};
    // The resolver takes ASCII names, so an international name is converted first; the result is
    // empty for an empty or invalid name.
    const QByteArray name = QUrl::toAce(host);
    if (name.isEmpty())
        throw HostLookupError(QHostInfo::HostNotFound, "No host name given");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int result = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    // Some resolvers refuse AI_ADDRCONFIG; the second try asks without it.
    if (result == EAI_BADFLAGS) {
        hints.ai_flags = 0;
        result = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    }
    if (result != 0) {
        // These codes say that the name has no address; others, such as EAI_AGAIN, become
        // UnknownError. Both arrive as HostLookupError, which probeAnswer treats alike.
        const bool notFound = result == EAI_NONAME || result == EAI_FAIL || result == EAI_NODATA;
        throw HostLookupError(notFound ? QHostInfo::HostNotFound : QHostInfo::UnknownError,
                              result == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(result));
    }
    std::vector<QHostAddress> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        const QHostAddress address(entry->ai_addr);
        // An address that is neither IPv4 nor IPv6 converts to null and is left out. The
        // resolver's order is kept, as probeAnswer looks at the first entry.
        if (!address.isNull() && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

class SystemHostResolver final : public HostResolver {
public:
    Task<std::vector<QHostAddress>> lookup(QString host) override
    {
        // The job owns a copy of the name, so the worker thread does not reach into this
        // coroutine's frame.
        auto job = [host] { return resolveNow(host); };
        auto pending = runOnWorker(lookupPool(), job);
        co_return co_await pending;
    }
};

// ---- a lookup raced against its time-out ------------------------------------------------

struct ProbeState {
    std::vector<QHostAddress> addresses;
    std::exception_ptr error;
    bool timedOut = false;
    // Set once, by whichever comes first, the lookup's end or the time-out; whatever comes later
    // must leave the result alone.
    bool done = false;
    // Empty until hasInternetAccess suspends. If the race is over before that, done alone tells
    // ProbeWait not to suspend.
    std::coroutine_handle<> waiter;
    TimerHandle timer;

    // Resumes the waiting coroutine inside this call, so the result fields must be filled in
    // before it.
    void finish()
    {
        if (done)
            return;
        done = true;
        timer.cancel();
        if (auto handle = std::exchange(waiter, {}))
            handle.resume();
    }
};

// Runs the lookup to its end; an answer after the time-out is dropped.
Task<> feedProbe(std::shared_ptr<HostResolver> resolver, QString host, std::shared_ptr<ProbeState> state)
{
    try {
        auto lookup = resolver->lookup(host);
        std::vector<QHostAddress> addresses = co_await lookup;
        if (!state->done)
            state->addresses = std::move(addresses);
    } catch (...) {
        // Whatever the resolver throws is kept for probeAnswer, so finish is still reached and the
        // waiting probe does not hang until the time-out.
        if (!state->done)
            state->error = std::current_exception();
    }
    state->finish();
}

// Shares ownership of the state, which therefore outlives the suspension whichever side ends the
// race.
struct ProbeWait {
    std::shared_ptr<ProbeState> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiter = handle; }
    void await_resume() const noexcept {}
};

// Turns the ended race into the answer: the time-out is checked first, then the error, then the
// addresses. An empty list without an error counts as no access.
bool probeAnswer(const ProbeState& state)
{
    if (state.timedOut) {
        logFailure(connectivity_text::kInternetFailed, connectivity_text::kProbeTimedOut);
        return false;
    }
    if (state.error) {
        try {
            std::rethrow_exception(state.error);
        } catch (const HostLookupError&) {
            // The resolver could not resolve or reach the network: offline, nothing to report.
        } catch (...) {
            logFailure(connectivity_text::kInternetFailed, errorText(std::current_exception()));
        }
        return false;
    }
    return !state.addresses.empty() && !state.addresses.front().isNull();
}

} // namespace

bool hasKind(const InterfaceKinds& kinds, InterfaceKind kind)
{
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A VPN or Bluetooth link alone is not enough: {vpn, bluetooth} gives false, {vpn, wifi} gives
// true.
bool hasNetworkKind(const InterfaceKinds& kinds)
{
    return hasKind(kinds, InterfaceKind::wifi) || hasKind(kinds, InterfaceKind::mobile)
        || hasKind(kinds, InterfaceKind::ethernet);
}

std::shared_ptr<HostResolver> HostResolver::system()
{
    static const auto resolver = std::make_shared<SystemHostResolver>();
    return resolver;
}

// The name prefixes must be tested before the type, or wwan0 reported as Ethernet would count as
// ethernet instead of mobile. A type without a case falls back to the name once more: wlan0
// reported as Unknown gives wifi.
InterfaceKind interfaceKindOf(QNetworkInterface::InterfaceType type, const QString& name)
{
    const auto named = [&name](const char* prefix) { return name.startsWith(QLatin1String(prefix)); };
    if (named("bnep"))
        return InterfaceKind::bluetooth;
    if (named("tun") || named("tap") || named("wg") || named("ipsec") || named("vti"))
        return InterfaceKind::vpn;
    if (named("wwan"))
        return InterfaceKind::mobile;
    switch (type) {
    case QNetworkInterface::Ethernet:
        return InterfaceKind::ethernet;
    case QNetworkInterface::Wifi:
        return InterfaceKind::wifi;
    // A PPP link is a modem's: a PPP tunnel needs another active link under it anyway.
    case QNetworkInterface::Ppp:
    case QNetworkInterface::Phonet:
    case QNetworkInterface::Ieee80216:
        return InterfaceKind::mobile;
    case QNetworkInterface::Virtual:
        return InterfaceKind::vpn;
    default:
        return named("wl") ? InterfaceKind::wifi : InterfaceKind::other;
    }
}

InterfaceKinds systemInterfaceKinds()
{
    InterfaceKinds kinds;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack) || iface.type() == QNetworkInterface::Loopback)
            continue;
        // A link that is up but has no address yet is not counted, so its kind appears only once
        // an address arrives.
        if (iface.addressEntries().isEmpty())
            continue;
        const InterfaceKind kind = interfaceKindOf(iface.type(), iface.name());
        if (!hasKind(kinds, kind))
            kinds.push_back(kind);
    }
    return kinds;
}

// The polled monitor refuses to watch, so no refresh is ever started here; the queries still work.
ConnectivityService::ConnectivityService(std::shared_ptr<HostResolver> resolver, std::shared_ptr<Scheduler> scheduler,
                                         InterfaceKindSource interfaceKinds)
    : ConnectivityService(std::move(resolver), std::move(scheduler),
                          std::make_shared<PolledInterfaceMonitor>(std::move(interfaceKinds)))
{
}

ConnectivityService::ConnectivityService(std::shared_ptr<HostResolver> resolver, std::shared_ptr<Scheduler> scheduler,
                                         std::shared_ptr<InterfaceMonitor> monitor)
    : m_resolver(std::move(resolver)), m_scheduler(std::move(scheduler)), m_monitor(std::move(monitor))
{
    if (!watch())
        return;
    // What is active now is no change: only what differs from it is published.
    try {
        m_kinds = m_monitor->activeKinds();
    } catch (...) {
        logFailure(connectivity_text::kConnectivityFailed, errorText(std::current_exception()));
    }
}

ConnectivityService::~ConnectivityService()
{
    // The monitor is shared and may outlive the service, while its callback holds a bare this.
    m_monitor->watch({});
}

bool ConnectivityService::watch()
{
    m_watching = m_monitor->watch([this] { interfacesReported(); });
    return m_watching;
}

void ConnectivityService::dispose()
{
    if (m_watching)
        m_monitor->watch({});
    m_watching = false;
    m_settle.cancel();
    // Must be cleared along with the timer: left true, it would make interfacesReported ignore
    // every report after resume.
    m_settling = false;
    ++m_refreshes; // a probe still running publishes nothing
}

void ConnectivityService::resume()
{
    if (m_watching || !watch())
        return;
    // Goes through the settle wait like a kernel report, so a change is published after that delay
    // and not within this call.
    interfacesReported();
}

void ConnectivityService::interfacesReported()
{
    // The first report of a burst starts the wait; the others join it.
    if (m_settling)
        return;
    // Later reports do not extend the wait: with reports at 0, 100 and 400 ms one refresh starts
    // at 500 ms, and a report at 600 ms begins a new wait.
    m_settling = true;
    m_settle = m_scheduler->start(kInterfaceSettle, [this] {
        m_settling = false;
        if (auto self = weak_from_this().lock())
            spawn(self->refreshAfterReport(), "CONNECTIVITY", "ConnectivityService.refreshAfterReport");
    });
}

Task<> ConnectivityService::refreshAfterReport()
{
    // Keeps the service alive while the probe is awaited.
    auto self = shared_from_this();
    // Taken before the probe: if refresh 7 is still waiting when refresh 8 starts, 7 finds the
    // counter at 8 and leaves the online flag to it.
    const std::uint64_t refresh = ++m_refreshes;
    InterfaceKinds kinds;
    try {
        kinds = m_monitor->activeKinds();
    } catch (...) {
        logFailure(connectivity_text::kConnectivityFailed, errorText(std::current_exception()));
        co_return;
    }
    // The order counts too: {wifi, ethernet} after {ethernet, wifi} is a change. With no kinds
    // read before, whatever is read now is published, even an empty list.
    if (m_kinds != kinds) {
        m_kinds = kinds;
        m_connectivityChanges.publish(kinds);
    }
    bool online = false;
    if (hasNetworkKind(kinds)) {
        auto probing = hasInternetAccess();
        online = co_await probing;
        if (refresh != m_refreshes) // a later report probes again
            co_return;
    }
    // Unset until the first refresh completes, so that first result is published even when it is
    // false.
    if (m_online != online) {
        m_online = online;
        m_changes.publish(online);
    }
}

bool ConnectivityService::hasUsableInterface(const char* failureText)
{
    try {
        return hasNetworkKind(m_monitor->activeKinds());
    } catch (...) {
        logFailure(failureText, errorText(std::current_exception()));
        return false;
    }
}

Task<bool> ConnectivityService::isOnline()
{
    // Looks at the interfaces only; no name is looked up, so true does not mean that the internet
    // is reachable.
    co_return hasUsableInterface(connectivity_text::kConnectivityFailed);
}

Task<bool> ConnectivityService::hasLocalNetwork()
{
    co_return hasUsableInterface(connectivity_text::kLocalNetworkFailed);
}

QString internetProbeHost()
{
    // Read anew for each probe; a value of blanks alone counts as unset.
    const QString setting = qEnvironmentVariable(connectivity_text::kProbeHostVariable).trimmed();
    return setting.isEmpty() ? QString::fromLatin1(connectivity_text::kProbeHost) : setting;
}

Task<bool> ConnectivityService::hasInternetAccess()
{
    auto state = std::make_shared<ProbeState>();
    const std::weak_ptr<ProbeState> weak = state;
    // The state owns the timer, so a callback owning the state would form a cycle; hence the weak
    // pointer. The timer is stored before the lookup starts, so that even an immediate answer can
    // cancel it.
    state->timer = m_scheduler->start(kInternetProbeTimeout, [weak] {
        if (auto s = weak.lock()) {
            s->timedOut = true;
            s->finish();
        }
    });
    // The lookup holds its own shares of the resolver and the state, so it may run on after the
    // time-out has answered the caller.
    spawn(feedProbe(m_resolver, internetProbeHost(), state), "CONNECTIVITY", "ConnectivityService.hasInternetAccess");
    ProbeWait answer{state};
    co_await answer;
    co_return probeAnswer(*state);
}

std::shared_ptr<ConnectivityService> ConnectivityService::processInstance()
{
    // The first call also creates the monitor's socket notifier, which belongs to the calling
    // thread, so it has to come from the main event loop's thread.
    static const auto instance = std::make_shared<ConnectivityService>(HostResolver::system(), Scheduler::system(),
                                                                       std::make_shared<NetlinkInterfaceMonitor>());
    return instance;
}

} // namespace orvane
