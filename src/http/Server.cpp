#include "http/Server.h"

#include <QDebug>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvane::http {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kAcceptRetryDelay = 1s;

// A listening socket made by hand, for the kernel's full backlog (connections beyond the
// cap wait there). Never SO_REUSEPORT: a port held by any other listener, another E-SDC
// of the same user among them, must be reported as taken, not split between the two.
// listening false: only bound, so that no connection can be completed on it (and reset
// when it closes).
int openListeningSocket(const QHostAddress& address, quint16 port, bool listening = true)
{
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol || address == QHostAddress(QHostAddress::Any);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address == QHostAddress(QHostAddress::Any) ? Q_IPV6ADDR{} : address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof(in6->sin6_addr));
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    const int off = 0;
    // SO_REUSEADDR as Qt sets it on Unix: a restart may bind while old connections linger.
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
    if (ok && v6)
        ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0;
    ok = ok && ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0
        && (!listening || ::listen(fd, SOMAXCONN) == 0);
    if (!ok) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

std::size_t connectionCapWithin(std::size_t wanted, std::uint64_t fileLimit)
{
    const std::uint64_t room = fileLimit - std::min(kReservedDescriptors, fileLimit / 2);
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, room)));
}

std::size_t fitConnectionCap(std::size_t wanted)
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return wanted;
    const rlim_t needed = static_cast<rlim_t>(wanted) + kReservedDescriptors;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed && files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = std::min(needed, files.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            files = raised;
    }
    const std::size_t cap = files.rlim_cur == RLIM_INFINITY ? wanted : connectionCapWithin(wanted, files.rlim_cur);
    if (cap < wanted)
        qWarning().noquote() << QStringLiteral("HTTP connections capped at %1 instead of %2 by the open-file limit %3")
                                    .arg(cap)
                                    .arg(wanted)
                                    .arg(files.rlim_cur);
    return cap;
}

Server::Server(Handler handler, std::shared_ptr<Scheduler> scheduler, ServerOptions options)
    : m_handler(std::make_shared<const Handler>(std::move(handler)))
    , m_scheduler(std::move(scheduler))
    , m_options(options)
{
}

Server::~Server()
{
    stop();
}

void Server::listen(const QHostAddress& address, quint16 port)
{
    stop();
    const std::string where = address.toString().toStdString() + ":" + std::to_string(port);
    const int fd = openListeningSocket(address, port);
    if (fd < 0)
        throw std::runtime_error(http_text::kListenFailed + where + ": " + std::strerror(errno));
    m_listener = fd;
    m_acceptNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(m_acceptNotifier.get(), &QSocketNotifier::activated, m_acceptNotifier.get(),
                     [this] { acceptPending(); });
}

bool Server::canListen(const QHostAddress& address, quint16 port)
{
    const int fd = openListeningSocket(address, port, false);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

void Server::stopListening()
{
    // Connections the kernel has completed wait in the backlog: closing the listener would
    // reset them after their client has sent its request. They are taken and served first.
    acceptBacklog();
    closeListener();
    // Taken out first: a connection that closes at once leaves the map.
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& [raw, connection] : m_connections)
        open.push_back(connection);
    for (const auto& connection : open)
        connection->finishServing();
}

void Server::closeListener()
{
    m_acceptRetry.cancel();
    retireNotifier(m_acceptNotifier);
    if (m_listener >= 0)
        ::close(m_listener);
    m_listener = -1;
    m_paused = false;
}

void Server::acceptBacklog()
{
    while (m_listener >= 0) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            return;
        }
        adopt(fd);
    }
}

std::size_t Server::answersOwed() const
{
    return total(&Connection::answersOwed);
}

std::size_t Server::unsentOutput() const
{
    return total(&Connection::unsentOutput);
}

std::size_t Server::total(std::size_t (Connection::*figure)() const) const
{
    std::size_t sum = 0;
    for (const auto& [raw, connection] : m_connections)
        sum += (connection.get()->*figure)();
    return sum;
}

void Server::stop()
{
    closeListener();
    // Taken out first: an aborted connection must not find itself in the map.
    auto connections = std::move(m_connections);
    m_connections.clear();
    for (auto& [raw, connection] : connections)
        connection->abort();
}

bool Server::isListening() const
{
    return m_listener >= 0;
}

QHostAddress Server::address() const
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (m_listener < 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return QHostAddress();
    return QHostAddress(reinterpret_cast<const sockaddr*>(&storage));
}

quint16 Server::port() const
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (m_listener < 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return 0;
    return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port
                                               : reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

void Server::acceptPending()
{
    while (m_listener >= 0 && !m_paused) {
        if (m_connections.size() >= m_options.maxConnections) {
            if (!connectionWaiting())
                return;
            if (!cutOldestIdle()) {
                // With none idle, new connections wait in the kernel's backlog. Cutting them
                // would make clients reconnect at once, and that storm starves the loop.
                pauseAccepting();
                return;
            }
        }
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (acceptFailed(errno))
                continue;
            return;
        }
        adopt(fd);
    }
}

void Server::adopt(int fd)
{
    Connection::Owner owner;
    owner.closed = [this](Connection& closed) { connectionClosed(closed); };
    owner.idle = [this] { resumeAccepting(); };
    auto connection = std::make_shared<Connection>(fd, m_handler, m_scheduler, m_options.connection, std::move(owner));
    m_connections.emplace(connection.get(), connection);
    connection->start();
}

// Whether to try again at once. Out of descriptors or memory, accepting pauses for a while:
// the listener stays readable, and trying on would spin the loop.
bool Server::acceptFailed(int error)
{
    if (error == EINTR || error == ECONNABORTED || error == EPROTO)
        return true;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        qWarning().noquote() << QStringLiteral("HTTP server cannot accept a connection: %1; trying again shortly")
                                    .arg(QString::fromLocal8Bit(std::strerror(error)));
        pauseAccepting();
        m_acceptRetry = m_scheduler->start(kAcceptRetryDelay, [this] {
            m_acceptRetry.release();
            resumeAccepting();
        });
    }
    return false;
}

bool Server::connectionWaiting() const
{
    pollfd listener{m_listener, POLLIN, 0};
    return ::poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

// Makes room by cutting the connection idle the longest; false when none is idle. One
// whose next request has begun arriving is passed over.
bool Server::cutOldestIdle()
{
    std::vector<const Connection*> passed;
    for (;;) {
        Connection* oldest = nullptr;
        for (const auto& [raw, connection] : m_connections) {
            if (raw->isIdle() && (!oldest || raw->idleSince() < oldest->idleSince())
                && std::find(passed.begin(), passed.end(), raw) == passed.end())
                oldest = raw;
        }
        if (!oldest)
            return false;
        if (oldest->hasUnreadInput()) {
            passed.push_back(oldest);
            continue;
        }
        auto cut = std::move(m_connections.extract(oldest).mapped());
        cut->abort();
        return true;
    }
}

void Server::connectionClosed(Connection& closed)
{
    m_connections.erase(&closed);
    m_acceptRetry.cancel(); // a descriptor is free
    resumeAccepting();
}

void Server::pauseAccepting()
{
    m_paused = true;
    if (m_acceptNotifier)
        m_acceptNotifier->setEnabled(false);
}

// The listener's notifier hands out what waits in the backlog on a later loop turn, outside
// the call of the connection that made room. Out of descriptors, only a closed connection
// or the retry resumes.
void Server::resumeAccepting()
{
    if (!m_paused || m_listener < 0 || m_acceptRetry.active())
        return;
    m_paused = false;
    m_acceptNotifier->setEnabled(true);
}

} // namespace orvane::http
