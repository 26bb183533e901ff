#pragma once

#include "cardsim/core/ApduCard.h"

#include <cstdint>
#include <string>

namespace orvane::test {

// The virtual reader's socket protocol (vsmartcard vpcd): the card side is a TCP client
// of the reader driver. Every frame is a 2-byte big-endian length and its bytes; a
// 1-byte frame is a control (00 power off, 01 power on, 02 reset, 04 ATR request),
// anything longer is a command APDU answered with the card's answer. Closing the socket
// takes the card out of the reader.
class VpcdLink final {
public:
    explicit VpcdLink(ApduCard& card) : m_card(card) {}
    ~VpcdLink() { disconnect(); }
    VpcdLink(const VpcdLink&) = delete;
    VpcdLink& operator=(const VpcdLink&) = delete;

    // Connects to the reader driver; false with the reason when it is not reachable.
    bool connect(const std::string& host, std::uint16_t port, std::string* error = nullptr);
    void disconnect();
    bool connected() const { return m_socket >= 0; }
    int socket() const { return m_socket; }

    // Serves one frame from the driver; false when the driver closed the link.
    bool serveOne();
    // Writes every frame received and sent to standard error.
    void setTrace(bool on) { m_trace = on; }

private:
    bool sendFrame(const Bytes& payload);
    bool readExact(std::uint8_t* into, std::size_t length);

    ApduCard& m_card;
    int m_socket = -1;
    bool m_trace = false;
};

} // namespace orvane::test
