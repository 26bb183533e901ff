/*
 * Moves bytes between a non-blocking TCP descriptor and the owner's callbacks. Output goes through
 * one queue: write appends, sendPending hands over what the kernel takes, and the write notifier
 * runs sendPending again while bytes remain. A broken connection goes through fail, which drops
 * the queue and posts the failed event for a later loop turn. The flags and the queue together
 * decide, in updateNotifiers, which notifier may fire.
 */
#include "http/Socket.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvane::http {

namespace {

// EINTR counts as nothing available: read returns empty, and the descriptor, still readable, wakes
// the notifier again.
bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

void retireNotifier(std::unique_ptr<QSocketNotifier>& notifier)
{
    if (!notifier)
        return;
    notifier->setEnabled(false);
    // The slots capture the socket, which may be gone before the deferred delete runs.
    QObject::disconnect(notifier.get(), nullptr, nullptr, nullptr);
    notifier.release()->deleteLater();
}

Socket::Socket(int descriptor)
    : m_descriptor(descriptor)
    , m_readNotifier(std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read))
    , m_writeNotifier(std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Write))
{
    // A QSocketNotifier starts enabled; both stay off until setReading or a queued write needs
    // them.
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    QObject::connect(m_readNotifier.get(), &QSocketNotifier::activated, m_readNotifier.get(), [this] {
        const auto events = m_events;
        if (events->readable)
            events->readable();
    });
    QObject::connect(m_writeNotifier.get(), &QSocketNotifier::activated, m_writeNotifier.get(), [this] {
        // A wake-up that moved no bytes raises no sent event, and a failed send reports through
        // fail instead.
        const std::uint64_t before = m_bytesSent;
        sendPending();
        const auto events = m_events;
        if (m_bytesSent != before && !m_failed && events->sent)
            events->sent();
    });
}

Socket::~Socket()
{
    close();
}

void Socket::setReading(bool on)
{
    m_reading = on;
    updateNotifiers();
}

std::string Socket::read(std::size_t max)
{
    if (m_descriptor < 0 || m_inputEnded || m_failed)
        return {};
    // Every socket lives on the loop's thread: one buffer serves them all.
    static char buffer[kMaxRead];
    const ssize_t got = ::recv(m_descriptor, buffer, std::min(max, sizeof(buffer)), 0);
    if (got > 0)
        return std::string(buffer, static_cast<std::size_t>(got));
    if (got == 0) {
        m_inputEnded = true;
        updateNotifiers();
    } else if (!wouldBlock(errno)) {
        fail();
    }
    return {};
}

bool Socket::hasUnreadInput() const
{
    int waiting = 0;
    return m_descriptor >= 0 && ::ioctl(m_descriptor, FIONREAD, &waiting) == 0 && waiting > 0;
}

std::uint64_t Socket::bytesTransmitted() const
{
    int unsent = 0; // of what the kernel has taken
    if (m_descriptor < 0 || ::ioctl(m_descriptor, SIOCOUTQNSD, &unsent) != 0 || unsent < 0)
        return m_bytesSent;
    // With 1000 bytes taken and 300 still unsent the answer is 700. The min keeps the unsigned
    // subtraction from wrapping below 0.
    return m_bytesSent - std::min<std::uint64_t>(static_cast<std::uint64_t>(unsent), m_bytesSent);
}

void Socket::write(std::string bytes)
{
    if (m_descriptor < 0 || m_failed || m_sendingShut || m_shutOwed || bytes.empty())
        return;
    m_outSize += bytes.size();
    m_out.push_back(std::move(bytes));
    sendPending();
}

void Socket::shutdownSending()
{
    m_shutOwed = true;
    sendPending();
}

bool Socket::peerGone() const
{
    if (m_descriptor < 0 || m_failed)
        return true;
    pollfd probe{m_descriptor, POLLIN, 0};
    // A zero timeout makes this a snapshot. POLLERR and POLLHUP are reported without being asked
    // for.
    if (::poll(&probe, 1, 0) <= 0)
        return false;
    // Only a shut sending side of ours makes a hang-up of a live peer.
    return (probe.revents & POLLERR) || ((probe.revents & POLLHUP) && !m_sendingShut);
}

void Socket::close()
{
    // The notifiers go before the descriptor, so none watches a number the system may hand out
    // again. A second call finds nothing left to do.
    retireNotifier(m_readNotifier);
    retireNotifier(m_writeNotifier);
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
    dropPending();
}

void Socket::sendPending()
{
    if (m_descriptor < 0 || m_failed)
        return;
    while (!m_out.empty()) {
        const std::string& front = m_out.front();
        // MSG_NOSIGNAL turns a write to a broken connection into an error instead of a SIGPIPE
        // that would end the process.
        const ssize_t sent = ::send(m_descriptor, front.data() + m_outFront, front.size() - m_outFront, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (!wouldBlock(errno))
                fail();
            // fail has emptied the queue, so front no longer refers to a live string and the loop
            // must end here.
            break;
        }
        const auto taken = static_cast<std::size_t>(sent);
        // If 4 of 10 bytes are taken, m_outFront becomes 4 and the next send offers the remaining
        // 6.
        m_outFront += taken;
        m_outSize -= taken;
        m_bytesSent += taken;
        if (m_outFront == front.size()) {
            m_out.pop_front();
            m_outFront = 0;
        }
    }
    // The shutdown waits for an empty queue and happens once, however often sendPending runs.
    if (m_out.empty() && m_shutOwed && !m_sendingShut && !m_failed) {
        m_sendingShut = true;
        ::shutdown(m_descriptor, SHUT_WR);
    }
    updateNotifiers();
}

void Socket::fail()
{
    if (m_failed)
        return;
    m_failed = true;
    dropPending();
    updateNotifiers();
    // Delivered on the next turn unless the socket has gone by then.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak = std::weak_ptr<Events>(m_events)] {
        if (const auto events = weak.lock(); events && events->failed)
            events->failed();
        },
        Qt::QueuedConnection);
}

void Socket::dropPending()
{
    m_out.clear();
    m_outFront = 0;
    m_outSize = 0;
}

void Socket::updateNotifiers()
{
    // At the end of input a descriptor stays readable, so an enabled notifier would fire on each
    // loop turn.
    if (m_readNotifier)
        m_readNotifier->setEnabled(m_reading && !m_inputEnded && !m_failed);
    // An idle socket is nearly always writable; watching it with an empty queue would spin the
    // loop.
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(!m_out.empty() && !m_failed);
}

} // namespace orvane::http
