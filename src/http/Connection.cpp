#include "http/Connection.h"

#include <QDebug>

namespace orvane::http {

namespace {

// Bytes taken from the socket per read. The next read waits until every request of this
// one has started, so it bounds the requests a connection holds parsed.
constexpr std::size_t kReadChunk = Socket::kMaxRead;

// Orders the moments connections become idle, across every connection of the process.
std::uint64_t nextIdleMark()
{
    static std::uint64_t mark = 0;
    return ++mark;
}

} // namespace

Connection::Connection(int descriptor, std::shared_ptr<const Handler> handler, std::shared_ptr<Scheduler> scheduler,
                       ConnectionOptions options, Owner owner)
    : m_socket(std::make_unique<Socket>(descriptor))
    , m_handler(std::move(handler))
    , m_scheduler(std::move(scheduler))
    , m_options(options)
    , m_owner(std::move(owner))
    , m_parser(options.limits)
{
}

Connection::~Connection() = default;

void Connection::start()
{
    std::weak_ptr<Connection> weak = weak_from_this();
    Socket::Events events;
    events.readable = [weak] {
        if (auto self = weak.lock())
            self->pump();
    };
    events.sent = [weak] {
        if (auto self = weak.lock())
            self->outputSent();
    };
    events.failed = [weak] {
        if (auto self = weak.lock())
            self->finish();
    };
    m_socket->setEvents(std::move(events));
    pump();
}

void Connection::abort()
{
    auto self = shared_from_this();
    m_owner = {};
    finish();
}

std::size_t Connection::answersOwed() const
{
    if (m_closed)
        return 0;
    const std::size_t owed = m_closing ? 0 : m_slots.size() + m_waiting.size();
    const bool onItsWay = !m_closing && !m_readingStopped && (m_parser.midRequest() || (m_finishing && m_nextId == 0));
    return owed == 0 && (onItsWay || m_socket->bytesToWrite() > 0) ? 1 : owed;
}

std::size_t Connection::unsentOutput() const
{
    std::size_t bytes = m_socket->bytesToWrite();
    for (const auto& slot : m_slots)
        if (slot.response)
            bytes += slot.response->body.size();
    return bytes;
}

void Connection::finishServing()
{
    if (m_closed || m_closing || m_finishing)
        return;
    auto self = shared_from_this();
    m_finishing = true;
    if (m_waiting.empty() && !m_parser.midRequest()) {
        if (!m_slots.empty()) {
            m_slots.back().delivery.close = true;
            m_readingStopped = true;
        } else if (m_nextId > 0 && m_pendingError == 0) {
            // Idle between requests: nothing is owed, and nothing may start now.
            closeGracefully();
            return;
        }
    }
    pump();
}

Task<> Connection::runHandler(std::weak_ptr<Connection> weak, std::uint64_t id, Request request,
                              std::shared_ptr<const Handler> handler)
{
    std::optional<Response> response;
    try {
        auto pending = (*handler)(request);
        response = co_await pending;
    } catch (...) {
        qWarning().noquote() << QString::fromStdString("HTTP handler failed for " + request.method + " " + request.path
                                                       + ": " + errorText(std::current_exception()));
    }
    if (!response)
        response = errorResponse(500);
    if (auto self = weak.lock())
        self->complete(id, std::move(*response));
}

void Connection::complete(std::uint64_t id, Response response)
{
    for (auto& slot : m_slots) {
        if (slot.id == id) {
            if (hasToken(response.headers.get("Connection").value_or(""), "close"))
                slot.delivery.close = true;
            slot.response = std::move(response);
            break;
        }
    }
    pump();
}

// The one driver of the connection: writes what is ready in order, starts waiting
// requests and reads more while there is room. Re-entered calls (a handler that answers
// at once) only ask for another round, so the stack stays flat.
void Connection::pump()
{
    if (m_pumping) {
        m_pumpAgain = true;
        return;
    }
    auto self = shared_from_this();
    if (m_closed)
        return;
    if (m_closing) {
        drain();
        return;
    }
    m_pumping = true;
    do {
        m_pumpAgain = false;
        writeReady();
        startWaiting();
        readSocket();
    } while (m_pumpAgain && !m_closed);
    m_pumping = false;
    refresh();
}

// The answers ready in order go out together, so that pipelined answers share packets, as
// long as the socket holds less than the bound; the rest wait in their slots for the
// client to read.
void Connection::writeReady()
{
    bool closeAfter = false;
    const auto ready = [&] {
        return !m_closed && !m_closing && !closeAfter && !m_slots.empty() && m_slots.front().response;
    };
    while (ready() && !outputFull()) {
        std::string bytes;
        while (ready() && m_socket->bytesToWrite() + bytes.size() < m_options.maxUnsentOutput) {
            const Slot slot = std::move(m_slots.front());
            m_slots.pop_front();
            bytes += serializeResponse(*slot.response, slot.delivery, m_scheduler->clock().nowUtc());
            closeAfter = slot.delivery.close;
        }
        m_socket->write(std::move(bytes));
    }
    if (closeAfter) {
        closeGracefully();
        return;
    }
    if (!m_closed && !m_closing && m_continueOwed && m_slots.empty() && m_waiting.empty() && !m_readingStopped
        && m_parser.headerComplete()) {
        m_continueOwed = false;
        m_socket->write(http_text::kContinue);
    }
}

bool Connection::outputFull() const
{
    return m_socket->bytesToWrite() >= m_options.maxUnsentOutput;
}

// The client has read some: below the bound, reading and serving go on.
void Connection::outputSent()
{
    if (!m_closing) {
        pump();
        return;
    }
    finishIfDrained();
    refresh();
}

void Connection::startWaiting()
{
    while (!m_closed && !m_waiting.empty() && m_slots.size() < m_options.maxPipelined && !outputFull()) {
        Request request = std::move(m_waiting.front());
        m_waiting.pop_front();
        startRequest(std::move(request));
    }
    if (!m_closed && m_waiting.empty() && m_pendingError != 0) {
        const int status = m_pendingError;
        m_pendingError = 0;
        queueAnswer(status);
    }
}

void Connection::readSocket()
{
    if (m_closed || m_closing || m_readingStopped || !m_waiting.empty() || m_slots.size() >= m_options.maxPipelined
        || outputFull())
        return;
    const std::string chunk = m_socket->read(kReadChunk);
    if (!chunk.empty()) {
        take(m_parser.feed(chunk));
        m_pumpAgain = true;
    } else if (m_socket->inputEnded()) {
        inputEnded();
    }
}

void Connection::take(ParseOutcome outcome)
{
    // A continue owed to a request that has now arrived whole is no longer wanted.
    if (!outcome.requests.empty()) {
        m_continueOwed = false;
        m_timerDirty = true;
    }
    if (outcome.continueExpected)
        m_continueOwed = true;
    if (m_parser.headerComplete())
        m_timerDirty = true;
    for (auto& request : outcome.requests)
        m_waiting.push_back(std::move(request));
    if (outcome.errorStatus != 0) {
        m_pendingError = outcome.errorStatus;
        m_readingStopped = true;
    }
}

// The client has sent all it will. The requests it sent whole are answered, the last answer
// closing the connection; a request cut short is dropped unanswered.
void Connection::inputEnded()
{
    m_readingStopped = true;
    m_continueOwed = false;
    if (!m_waiting.empty() || m_pendingError != 0)
        return; // the last of them, or the error answer, will close
    if (m_slots.empty()) {
        closeGracefully();
        return;
    }
    m_slots.back().delivery.close = true;
    // A client that closed outright looks like one that only shut its sending side until
    // something reaches it: an interim answer makes a closed one reset the connection, so
    // the handlers can tell that nobody waits (clientGone). HTTP/1.0 clients get none.
    if (m_slots.front().versionMinor >= 1)
        m_socket->write(http_text::kContinue);
}

void Connection::startRequest(Request request)
{
    Slot slot;
    slot.id = ++m_nextId;
    slot.versionMinor = request.versionMinor;
    slot.delivery.head = request.method == "HEAD";
    slot.delivery.close = !wantsKeepAlive(request)
        || (m_socket->inputEnded() && m_waiting.empty() && m_pendingError == 0)
        || (m_finishing && m_waiting.empty() && !m_parser.midRequest());
    slot.delivery.keepAlive10 = !slot.delivery.close && request.versionMinor == 0;
    if (slot.delivery.close) {
        // Nothing the client sent after this request is served.
        m_readingStopped = true;
        m_waiting.clear();
        m_pendingError = 0;
    }
    m_slots.push_back(slot);
    request.clientGone = [weak = weak_from_this()] {
        const auto self = weak.lock();
        return !self || self->clientGone();
    };
    auto task = runHandler(weak_from_this(), slot.id, std::move(request), m_handler);
    spawn(std::move(task), "INTERNAL_ERROR", "http::Connection");
}

// An answer of the transport's own (a parse error or a time-out); the connection closes after it.
void Connection::queueAnswer(int status)
{
    Slot slot;
    slot.id = ++m_nextId;
    slot.delivery.close = true;
    slot.response = errorResponse(status);
    m_slots.push_back(std::move(slot));
    m_readingStopped = true;
    m_pumpAgain = true;
}

// After every change of state: the timer, whether the socket is read, whether the connection is idle.
void Connection::refresh()
{
    updateTimer();
    const bool reading = m_closing
        || (!m_closed && !m_readingStopped && m_waiting.empty() && m_slots.size() < m_options.maxPipelined
            && !outputFull());
    m_socket->setReading(reading);
    noteIdle();
}

void Connection::updateTimer()
{
    // A request on its way is the client's to send, unless reading is paused for the output.
    const bool requestDue = !m_closing && !m_readingStopped && m_slots.empty() && m_waiting.empty()
        && (m_parser.midRequest() || m_nextId == 0) && !outputFull();
    Wait wanted = Wait::none;
    if (m_closed)
        wanted = Wait::none;
    else if (requestDue)
        wanted = m_parser.headerComplete() ? Wait::body : Wait::header;
    else if (m_socket->bytesToWrite() > 0)
        wanted = Wait::output; // the client has not read what is sent, closing or not
    else if (m_closing)
        wanted = Wait::drain; // every answer has gone to the kernel: the client's close is awaited
    else if (m_readingStopped || !m_slots.empty() || !m_waiting.empty())
        wanted = Wait::none; // the client waits for us, not we for it
    else
        wanted = Wait::idle;
    // The output wait starts again whenever the client has read some; the drain wait is one
    // wait in all.
    const bool again = wanted == Wait::output ? m_socket->bytesSent() != m_sentWhenArmed
                                              : m_timerDirty && wanted != Wait::drain;
    if (wanted == m_timerKind && !again)
        return;
    m_timerDirty = false;
    m_timerKind = wanted;
    m_sentWhenArmed = m_socket->bytesSent();
    m_transmittedWhenArmed = wanted == Wait::output ? m_socket->bytesTransmitted() : 0;
    m_timer.cancel();
    if (wanted == Wait::none)
        return;
    const auto delay = wanted == Wait::idle || wanted == Wait::output ? m_options.idleTimeout : m_options.headerTimeout;
    std::weak_ptr<Connection> weak = weak_from_this();
    m_timer = m_scheduler->start(delay, [weak, wanted] {
        if (auto self = weak.lock())
            self->onTimer(wanted);
    });
}

void Connection::noteIdle()
{
    const bool settled = m_closing || (!m_readingStopped && !m_parser.midRequest());
    const bool idle = !m_closed && settled && m_slots.empty() && m_waiting.empty() && m_socket->bytesToWrite() == 0;
    const bool becameIdle = idle && !m_idle;
    m_idle = idle;
    if (becameIdle) {
        m_idleSince = nextIdleMark();
        if (m_owner.idle)
            m_owner.idle();
    }
}

void Connection::onTimer(Wait kind)
{
    m_timerKind = Wait::none;
    m_timer.release();
    switch (kind) {
    case Wait::idle:
        closeGracefully();
        break;
    case Wait::header:
    case Wait::body:
        // A new connection that sent nothing has no request to answer.
        if (!m_parser.midRequest()) {
            closeGracefully();
            break;
        }
        queueAnswer(408);
        pump();
        break;
    case Wait::output:
        // A client that reads slowly may free too little of the kernel's send buffer for it
        // to take more; the kernel sending on to it shows that it reads, and the wait starts
        // again. (So one that stops is cut one to two idle time-outs after its last read.)
        if (m_socket->bytesTransmitted() > m_transmittedWhenArmed) {
            updateTimer();
            break;
        }
        // Nothing can reach a client that has taken nothing for the idle time-out: it is
        // cut, its answers dropped, closing or not.
        finish();
        break;
    case Wait::drain:
        finish(); // the owner is told, or the connection would hold its place for ever
        break;
    case Wait::none:
        break;
    }
}

// Sends what is written, then only the sending half is shut; input is read and dropped
// until the client closes. Closing at once with unread input would reset the connection
// and could destroy an error answer the client has not read yet. While answers wait for
// the kernel the output wait governs, so a slow reader gets them all; once all is handed
// over, a client that does not close is cut after the header time-out.
void Connection::closeGracefully()
{
    if (m_closing || m_closed)
        return;
    m_closing = true;
    m_readingStopped = true;
    m_waiting.clear();
    m_slots.clear();
    m_socket->shutdownSending();
    finishIfDrained();
    refresh();
}

// One chunk per readable turn, so a client that keeps sending cannot hold the loop.
void Connection::drain()
{
    m_socket->read(kReadChunk);
    finishIfDrained();
}

void Connection::finishIfDrained()
{
    if (m_closing && m_socket->inputEnded() && m_socket->bytesToWrite() == 0)
        finish();
}

void Connection::finish()
{
    if (m_closed)
        return;
    auto self = shared_from_this();
    m_closed = true;
    m_idle = false;
    m_timer.cancel();
    m_timerKind = Wait::none;
    m_slots.clear();
    m_waiting.clear();
    m_socket->close();
    if (auto closed = std::move(m_owner.closed)) {
        m_owner = {};
        closed(*this);
    }
}

} // namespace orvane::http
