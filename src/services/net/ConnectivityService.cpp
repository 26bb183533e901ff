#include "services/net/ConnectivityService.h"

#include <QDebug>
#include <QObject>

#include <algorithm>
#include <coroutine>
#include <optional>
#include <utility>

namespace orvane {
namespace {

void logFailure(const char* prefix, const std::string& cause)
{
    qWarning().noquote() << QString::fromStdString(prefix + cause);
}

// ---- QHostInfo lookup as a task ---------------------------------------------------------

struct LookupState {
    QHostInfo info;
    bool done = false;
    std::coroutine_handle<> waiter;
};

// co_await: starts the lookup and resumes with its answer on the main event loop.
struct LookupWait {
    QString host;
    std::shared_ptr<LookupState> state;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle)
    {
        state->waiter = handle;
        // The context object ties the answer to this loop; it goes with the answer.
        auto* context = new QObject;
        QHostInfo::lookupHost(host, context, [s = state, context](const QHostInfo& info) {
            context->deleteLater();
            s->info = info;
            s->done = true;
            if (auto waiter = std::exchange(s->waiter, {}))
                waiter.resume();
        });
        if (!state->done)
            return true;
        state->waiter = {};
        return false;
    }
    void await_resume() const noexcept {}
};

class QtHostResolver final : public HostResolver {
public:
    Task<std::vector<QHostAddress>> lookup(QString host) override
    {
        auto state = std::make_shared<LookupState>();
        LookupWait answer{host, state};
        co_await answer;
        if (state->info.error() != QHostInfo::NoError)
            throw HostLookupError(state->info.error(), state->info.errorString().toStdString());
        const QList<QHostAddress> found = state->info.addresses();
        co_return std::vector<QHostAddress>(found.begin(), found.end());
    }
};

// ---- a lookup raced against its time-out ------------------------------------------------

struct ProbeState {
    std::vector<QHostAddress> addresses;
    std::exception_ptr error;
    bool timedOut = false;
    bool done = false;
    std::coroutine_handle<> waiter;
    TimerHandle timer;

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
        if (!state->done)
            state->error = std::current_exception();
    }
    state->finish();
}

struct ProbeWait {
    std::shared_ptr<ProbeState> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiter = handle; }
    void await_resume() const noexcept {}
};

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

bool isNetworkKind(InterfaceKind kind)
{
    return kind == InterfaceKind::wifi || kind == InterfaceKind::mobile || kind == InterfaceKind::ethernet;
}

} // namespace

std::shared_ptr<HostResolver> HostResolver::system()
{
    static const auto resolver = std::make_shared<QtHostResolver>();
    return resolver;
}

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
        if (!iface.addressEntries().isEmpty())
            kinds.insert(interfaceKindOf(iface.type(), iface.name()));
    }
    return kinds;
}

ConnectivityService::ConnectivityService(std::shared_ptr<HostResolver> resolver, std::shared_ptr<Scheduler> scheduler,
                                         InterfaceKindSource interfaceKinds)
    : m_resolver(std::move(resolver)), m_scheduler(std::move(scheduler)), m_interfaceKinds(std::move(interfaceKinds))
{
}

bool ConnectivityService::hasUsableInterface(const char* failureText) const
{
    try {
        const InterfaceKinds kinds = m_interfaceKinds();
        return std::any_of(kinds.begin(), kinds.end(), isNetworkKind);
    } catch (...) {
        logFailure(failureText, errorText(std::current_exception()));
        return false;
    }
}

Task<bool> ConnectivityService::isOnline()
{
    co_return hasUsableInterface(connectivity_text::kConnectivityFailed);
}

Task<bool> ConnectivityService::hasLocalNetwork()
{
    co_return hasUsableInterface(connectivity_text::kLocalNetworkFailed);
}

QString internetProbeHost()
{
    const QString setting = qEnvironmentVariable(connectivity_text::kProbeHostVariable).trimmed();
    return setting.isEmpty() ? QString::fromLatin1(connectivity_text::kProbeHost) : setting;
}

Task<bool> ConnectivityService::hasInternetAccess()
{
    auto state = std::make_shared<ProbeState>();
    const std::weak_ptr<ProbeState> weak = state;
    state->timer = m_scheduler->start(kInternetProbeTimeout, [weak] {
        if (auto s = weak.lock()) {
            s->timedOut = true;
            s->finish();
        }
    });
    spawn(feedProbe(m_resolver, internetProbeHost(), state), "CONNECTIVITY", "ConnectivityService.hasInternetAccess");
    ProbeWait answer{state};
    co_await answer;
    co_return probeAnswer(*state);
}

std::shared_ptr<ConnectivityService> ConnectivityService::processInstance()
{
    static const auto instance = std::make_shared<ConnectivityService>();
    return instance;
}

} // namespace orvane
