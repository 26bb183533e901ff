#pragma once

#include <QSocketNotifier>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::http {

// A connected TCP socket on the Qt loop, over its non-blocking descriptor. QTcpSocket
// closes the whole connection when the peer ends its sending side; this one only notes
// the end of input, so what a client sent before shutting its side can still be answered.
class Socket final {
public:
    // Delivered from the loop, never from inside a call of the socket's own.
    struct Events {
        std::function<void()> readable; // bytes, or the end of input, wait to be read
        std::function<void()> sent;     // some of what write kept has gone to the kernel (see bytesToWrite)
        std::function<void()> failed;   // the connection broke: nothing more is read or sent
    };

    // Takes the descriptor over.
    explicit Socket(int descriptor);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void setEvents(Events events) { m_events = std::make_shared<Events>(std::move(events)); }
    // Whether readable is delivered; never after the end of input or a failure.
    void setReading(bool on);
    static constexpr std::size_t kMaxRead = 64 * 1024;
    // At most max (and kMaxRead) bytes; empty when none waits, at the end of input and after a failure.
    std::string read(std::size_t max);
    bool inputEnded() const { return m_inputEnded; }
    // The connection is broken or closed at both ends (a reset, or our own close): asked of
    // the kernel now, not from the notifiers, which may be off while an answer is owed.
    bool peerGone() const;
    // Bytes have arrived that read has not taken.
    bool hasUnreadInput() const;
    // Sends what the kernel takes now and keeps the rest until it takes more. The bytes are
    // kept as they were given, in a queue: a partial send moves nothing.
    void write(std::string bytes);
    // Bytes written and not yet taken by the kernel.
    std::size_t bytesToWrite() const { return m_outSize; }
    // Bytes the kernel has taken since the start: it moves while the client reads.
    std::uint64_t bytesSent() const { return m_bytesSent; }
    // Of those, the bytes the kernel has sent on to the client, asked of the kernel: once the
    // client's window is full it moves only as the client reads, also while the kernel's send
    // buffer is too full to take more.
    std::uint64_t bytesTransmitted() const;
    // Shuts the sending side once everything written has gone.
    void shutdownSending();
    // Closes the descriptor at once; what is not sent is dropped.
    void close();

private:
    void sendPending();
    void dropPending();
    void fail();
    void updateNotifiers();

    int m_descriptor;
    // Shared with each delivery, which may end the socket's owner and so the socket.
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    std::deque<std::string> m_out; // what the kernel has not taken, in order
    std::size_t m_outFront = 0;    // bytes of m_out.front() already sent
    std::size_t m_outSize = 0;     // bytes in m_out not yet sent
    std::uint64_t m_bytesSent = 0;
    bool m_reading = false;
    bool m_inputEnded = false;
    bool m_failed = false;
    bool m_shutOwed = false;
    bool m_sendingShut = false;
};

// Stops the notifier and deletes it on the next loop turn: it may be inside its own signal.
void retireNotifier(std::unique_ptr<QSocketNotifier>& notifier);

} // namespace orvane::http
