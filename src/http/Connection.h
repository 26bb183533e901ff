#pragma once

#include "async/Scheduler.h"
#include "http/Handler.h"
#include "http/RequestParser.h"
#include "http/ResponseWriter.h"
#include "http/Socket.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace orvane::http {

struct ConnectionOptions {
    ParserLimits limits;
    // The whole header of a request must arrive within it, counted from its first byte (for
    // the first request, from the connection's start); also the longest pause inside a body.
    // Neither runs while reading is paused for the output (see maxUnsentOutput): the wait
    // starts again when reading goes on. A closing connection whose answers have all gone
    // to the kernel waits as long for the client's close.
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
    // How long an open connection may wait for its next request; also, closing or not, how
    // long a client may take nothing of the answers the kernel has not taken yet.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
    // Requests of one connection whose answers are owed at once; beyond it reading pauses.
    std::size_t maxPipelined = 16;
    // Bytes of answers the kernel has not taken yet beyond which the connection reads no
    // more and starts no request, until the client has read enough for them to drop below
    // it. Answers are never split: the last one written may carry the figure past it.
    std::size_t maxUnsentOutput = 1024 * 1024;
};

// One client connection: reads requests, runs the handler for each and writes the
// answers strictly in request order, holding an answer that is ready before an earlier
// one. A client that shuts its sending side gets the answers to the requests it sent
// whole, then the connection closes. A client that does not read its answers is not read
// from (see maxUnsentOutput), and one that takes nothing for the idle time-out is cut.
// Held by shared_ptr; a handler that finishes after the connection has gone finds it
// expired and its answer is dropped.
class Connection final : public std::enable_shared_from_this<Connection> {
public:
    // What the owner hears of. Neither is told after abort.
    struct Owner {
        std::function<void(Connection&)> closed;
        std::function<void()> idle; // the connection has become idle (see isIdle)
    };

    // Takes the connected socket's descriptor over.
    Connection(int descriptor, std::shared_ptr<const Handler> handler, std::shared_ptr<Scheduler> scheduler,
               ConnectionOptions options, Owner owner);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start();
    // Cuts the connection at once; answers still owed are dropped.
    void abort();
    bool isClosed() const { return m_closed; }
    // Nothing owed, nothing left to send, and nothing of a next request received or the
    // connection closing: it can be cut to make room without losing an answer. A new
    // connection is idle until its first byte.
    bool isIdle() const { return m_idle; }
    // Orders idle connections: smaller for one idle since longer.
    std::uint64_t idleSince() const { return m_idleSince; }
    // Bytes have arrived that the connection has not read yet (its next request may have begun).
    bool hasUnreadInput() const { return m_socket->hasUnreadInput(); }
    // The client will never read an answer: the connection is closed, reset or broken.
    bool clientGone() const { return m_closed || m_socket->peerGone(); }
    // Answers owed: requests received whose answer has not gone to the kernel yet; a request
    // begun, or (after finishServing) the first one of a connection that has sent nothing
    // yet, counts as one.
    std::size_t answersOwed() const;
    // Bytes of answers made and not yet taken by the kernel: those the socket holds and the
    // bodies of those ready behind them.
    std::size_t unsentOutput() const;
    // The server stops: the requests received, or the first one still on its way, are
    // answered, the last answer closing the connection; an idle connection closes now.
    void finishServing();

private:
    enum class Wait { none, idle, header, body, output, drain };
    struct Slot {
        std::uint64_t id = 0;
        int versionMinor = 1;
        Delivery delivery;
        std::optional<Response> response;
    };

    static Task<> runHandler(std::weak_ptr<Connection> weak, std::uint64_t id, Request request,
                             std::shared_ptr<const Handler> handler);
    void complete(std::uint64_t id, Response response);
    void pump();
    void writeReady();
    bool outputFull() const;
    void outputSent();
    void startWaiting();
    void readSocket();
    void take(ParseOutcome outcome);
    void inputEnded();
    void startRequest(Request request);
    void queueAnswer(int status);
    void refresh();
    void updateTimer();
    void noteIdle();
    void onTimer(Wait kind);
    void closeGracefully();
    void drain();
    void finishIfDrained();
    void finish();

    std::unique_ptr<Socket> m_socket;
    std::shared_ptr<const Handler> m_handler;
    std::shared_ptr<Scheduler> m_scheduler;
    ConnectionOptions m_options;
    Owner m_owner;
    RequestParser m_parser;
    std::deque<Slot> m_slots;      // answers owed, in request order
    std::deque<Request> m_waiting; // parsed, not yet handed to the handler
    std::uint64_t m_nextId = 0;
    int m_pendingError = 0; // answers the bytes after m_waiting
    bool m_continueOwed = false;
    bool m_readingStopped = false; // no request after this point is served
    bool m_finishing = false;      // the server stops: the last request received closes
    bool m_closing = false;
    bool m_closed = false;
    bool m_idle = false;
    std::uint64_t m_idleSince = 0;
    bool m_pumping = false;
    bool m_pumpAgain = false;
    bool m_timerDirty = false;
    Wait m_timerKind = Wait::none;
    std::uint64_t m_sentWhenArmed = 0;        // the socket's bytesSent when the output wait began
    std::uint64_t m_transmittedWhenArmed = 0; // and its bytesTransmitted
    TimerHandle m_timer;
};

} // namespace orvane::http
