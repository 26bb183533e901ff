#pragma once

#include "async/Scheduler.h"
#include "http/Connection.h"
#include "http/Handler.h"

#include <QHostAddress>
#include <QSocketNotifier>

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace orvane::http {

struct ServerOptions {
    ConnectionOptions connection;
    // At the cap a new connection takes the place of the one idle the longest; while none
    // is idle, new ones wait in the listen backlog. Each connection holds a descriptor:
    // see fitConnectionCap.
    std::size_t maxConnections = 1024;
};

// Descriptors kept for the rest of the process (files, the card service, outgoing sockets).
inline constexpr std::uint64_t kReservedDescriptors = 128;

// The cap that an open-file limit leaves room for: wanted, lowered to keep the reserve
// (at most half the limit) for the rest of the process; at least 1.
std::size_t connectionCapWithin(std::size_t wanted, std::uint64_t fileLimit);

// Raises the process's soft open-file limit towards the hard one as far as wanted and the
// reserve need, then answers connectionCapWithin the limit in force. Says so when it lowers.
std::size_t fitConnectionCap(std::size_t wanted);

// The HTTP/1.1 server on the Qt loop: accepts connections, caps their number and hands
// each to a Connection; idle connections close themselves. Nothing above it touches sockets.
class Server final {
public:
    Server(Handler handler, std::shared_ptr<Scheduler> scheduler, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens (port 0: any free port); fails with std::runtime_error naming the
    // address and the reason (a port that another listener holds among them). An IPv6
    // address listens for IPv4 too.
    void listen(const QHostAddress& address, quint16 port);
    // Whether listen() could bind the address now. The probe is only bound, never listens,
    // so no client's connection lands on it and is reset when it closes.
    static bool canListen(const QHostAddress& address, quint16 port);
    // Closes the listener and cuts every connection; answers still owed are dropped.
    void stop();
    // Before a stop: the connections the kernel has completed are taken, then the listener
    // is closed. Every open connection answers what it has received, and the first request
    // of one that has not sent it yet, each answer closing it; one idle between requests
    // closes now.
    void stopListening();
    // Answers still owed over every connection (see Connection::answersOwed).
    std::size_t answersOwed() const;
    // Bytes of answers not yet taken by the kernel over every connection (see
    // Connection::unsentOutput).
    std::size_t unsentOutput() const;

    bool isListening() const;
    QHostAddress address() const;
    quint16 port() const;
    std::size_t connectionCount() const { return m_connections.size(); }

private:
    std::size_t total(std::size_t (Connection::*figure)() const) const;
    void acceptPending();
    void acceptBacklog();
    void adopt(int fd);
    void closeListener();
    bool acceptFailed(int error);
    bool connectionWaiting() const;
    bool cutOldestIdle();
    void connectionClosed(Connection& closed);
    void pauseAccepting();
    void resumeAccepting();

    std::shared_ptr<const Handler> m_handler;
    std::shared_ptr<Scheduler> m_scheduler;
    ServerOptions m_options;
    int m_listener = -1;
    std::unique_ptr<QSocketNotifier> m_acceptNotifier;
    std::unordered_map<Connection*, std::shared_ptr<Connection>> m_connections;
    bool m_paused = false; // not accepting: at the cap with none idle, or out of descriptors
    TimerHandle m_acceptRetry;
};

} // namespace orvane::http
