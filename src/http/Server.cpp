#include "http/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvane::http {

namespace {

// A listening socket made by hand, for the kernel's full backlog (connections beyond the
// cap wait there). Never SO_REUSEPORT: a port held by any other listener, another E-SDC
// of the same user among them, must be reported as taken, not split between the two.
int openListeningSocket(const QHostAddress& address, quint16 port)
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
    ok = ok && ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0 && ::listen(fd, SOMAXCONN) == 0;
    if (!ok) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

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
    auto listener = std::make_unique<QTcpServer>();
    if (!listener->setSocketDescriptor(fd)) {
        ::close(fd);
        throw std::runtime_error(http_text::kListenFailed + where + ": " + listener->errorString().toStdString());
    }
    QObject::connect(listener.get(), &QTcpServer::newConnection, listener.get(), [this] { acceptPending(); });
    m_listener = std::move(listener);
}

void Server::stop()
{
    if (m_listener) {
        m_listener->close();
        m_listener.reset();
    }
    // Taken out first: an aborted connection must not find itself in the map.
    auto connections = std::move(m_connections);
    m_connections.clear();
    for (auto& [raw, connection] : connections)
        connection->abort();
}

bool Server::isListening() const
{
    return m_listener && m_listener->isListening();
}

QHostAddress Server::address() const
{
    return m_listener ? m_listener->serverAddress() : QHostAddress();
}

quint16 Server::port() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

void Server::acceptPending()
{
    while (m_listener && m_listener->hasPendingConnections()) {
        if (m_connections.size() >= m_options.maxConnections) {
            // At the cap new connections wait in the kernel's backlog. Cutting them would
            // make clients reconnect at once, and that storm starves the loop.
            m_listener->pauseAccepting();
            m_paused = true;
            return;
        }
        QTcpSocket* socket = m_listener->nextPendingConnection();
        auto connection = std::make_shared<Connection>(socket, m_handler, m_scheduler, m_options.connection,
                                                       [this](Connection& closed) { connectionClosed(closed); });
        m_connections.emplace(connection.get(), connection);
        connection->start();
    }
}

void Server::connectionClosed(Connection& closed)
{
    m_connections.erase(&closed);
    if (!m_paused || !m_listener)
        return;
    m_paused = false;
    m_listener->resumeAccepting();
    // Connections already taken from the backlog are handed out on the next turn, outside
    // the closing connection's own call.
    QMetaObject::invokeMethod(
        m_listener.get(), [this] { acceptPending(); }, Qt::QueuedConnection);
}

} // namespace orvane::http
