/*
 * Plays the card's end of the virtual reader's socket protocol. Once connected, the link serves
 * one frame per call: it reads the length and the payload, then either switches the card's power
 * state or passes it a command and sends back the answer. The socket descriptor is the shared
 * state, with -1 meaning no link. Reads block until a whole frame has arrived, so a caller with
 * other work should poll the socket first.
 */
#include "cardsim/core/VpcdLink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orvane::test {

bool VpcdLink::connect(const std::string& host, std::uint16_t port, std::string* error)
{
    // Drops an earlier link first, so its descriptor is not leaked and a failed attempt leaves the
    // object disconnected.
    disconnect();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // The tests stop at the first failure. The host must be a dotted IPv4 address, as names are
    // not resolved.
    if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1
        || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Read before close, which may change errno.
        if (error)
            *error = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_socket = fd;
    return true;
}

void VpcdLink::disconnect()
{
    if (m_socket >= 0)
        ::close(m_socket);
    // Resetting to -1 makes a second call harmless, which matters because the destructor calls
    // this too.
    m_socket = -1;
}

bool VpcdLink::readExact(std::uint8_t* into, std::size_t length)
{
    std::size_t got = 0;
    while (got < length) {
        // The reader driver writes a frame's length and its command apart: a delayed ACK of
        // the first would hold the second back ~40 ms. Linux drops quick-ACK mode on its own,
        // so it is asked for again before every read.
        const int one = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        const ssize_t n = ::recv(m_socket, into + got, length - got, 0);
        // Zero means the driver closed the connection. An interrupted call is tried again; other
        // errors end the read.
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool VpcdLink::sendFrame(const Bytes& payload)
{
    Bytes frame;
    frame.reserve(payload.size() + 2);
    // High byte first: a payload of 258 bytes is preceded by 01 02. Length and payload share one
    // buffer so they go out together.
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a write to a closed link into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(m_socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool VpcdLink::serveOne()
{
    if (m_socket < 0)
        return false;
    std::uint8_t header[2];
    if (!readExact(header, 2))
        return false;
    const std::size_t length = (static_cast<std::size_t>(header[0]) << 8) | header[1];
    Bytes payload(length);
    if (length > 0 && !readExact(payload.data(), length))
        return false;
    if (m_trace) {
        std::fprintf(stderr, "vpcd >");
        for (auto b : payload)
            std::fprintf(stderr, " %02X", b);
        std::fprintf(stderr, "\n");
    }
    // A command APDU has at least 4 bytes, so a single byte can only be a control.
    if (length == 1) {
        switch (payload[0]) {
        case 0x00:
            m_card.powerOff();
            return true;
        case 0x01:
            m_card.powerOn();
            return true;
        case 0x02:
            m_card.reset();
            return true;
        // Of the controls, this one alone gets a reply; the power and reset ones send nothing
        // back.
        case 0x04:
            return sendFrame(ApduCard::atr());
        // An unknown control is ignored and the link stays up.
        default:
            return true;
        }
    }
    // A slow card: the delay switch holds the answer back here, never inside the core.
    const auto delay = m_card.delayFor(payload);
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);
    Bytes answer;
    try {
        answer = m_card.transmit(payload);
    } catch (const CardError&) {
        // A card taken out while the reader waits for its answer.
        disconnect();
        return false;
    }
    return sendFrame(answer);
}

} // namespace orvane::test
