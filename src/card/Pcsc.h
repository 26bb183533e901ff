#pragma once

#include "secure_element/Records.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

// A PC/SC failure: the result code and the standard PC/SC description of it.
class PcscError : public std::runtime_error {
public:
    PcscError(std::uint32_t code, const std::string& description) : std::runtime_error(description), m_code(code) {}
    std::uint32_t code() const { return m_code; }

private:
    std::uint32_t m_code;
};

// The PC/SC operations the card backend uses (the WinSCard API, pcsc-lite on Linux).
// Every call blocks: callers run them on a worker. One context per operation.
class PcscApi {
public:
    using Context = std::intptr_t;
    struct Connection {
        std::intptr_t handle = 0;
        std::uint32_t activeProtocol = 0; // kProtocolT0 or kProtocolT1
    };
    enum class Disposition { leaveCard, resetCard };

    static constexpr std::uint32_t kProtocolT0 = 0x1;
    static constexpr std::uint32_t kProtocolT1 = 0x2;
    // Receive buffer of one transmit.
    static constexpr std::size_t kReceiveBufferSize = 65548;

    // Result codes the backend tells apart.
    static constexpr std::uint32_t kNoReadersAvailable = 0x8010002E;
    static constexpr std::uint32_t kNoSmartcard = 0x8010000C;
    static constexpr std::uint32_t kRemovedCard = 0x80100069;
    static constexpr std::uint32_t kResetCard = 0x80100068;
    static constexpr std::uint32_t kUnknownReader = 0x80100009;
    static constexpr std::uint32_t kReaderUnavailable = 0x80100017;
    static constexpr std::uint32_t kNoService = 0x8010001D;
    static constexpr std::uint32_t kServiceStopped = 0x8010001E;
    static constexpr std::uint32_t kTimeout = 0x8010000A;
    static constexpr std::uint32_t kSharingViolation = 0x8010000B;
    static constexpr std::uint32_t kInvalidHandle = 0x80100003;
    // "RPC transport error": the service went away while the call was with it.
    static constexpr std::uint32_t kCommError = 0x80100013;

    virtual ~PcscApi() = default;

    virtual Context establishContext() = 0;
    virtual void releaseContext(Context context) = 0;
    // All readers of the context; none available gives an empty list.
    virtual std::vector<std::string> listReaders(Context context) = 0;
    // Shared mode; the preferred protocols are T=0 or T=1 unless given.
    virtual Connection connect(Context context, const std::string& reader,
                               std::uint32_t protocols = kProtocolT0 | kProtocolT1)
        = 0;
    virtual Bytes transmit(const Connection& connection, const Bytes& command) = 0;
    virtual void disconnect(const Connection& connection, Disposition disposition) = 0;
    // Waits until no other client holds a transaction on the card, then holds one for this
    // connection: no other client's command reaches the card until it ends. No bound of its
    // own; a disconnect of the connection from another thread ends the wait with a failure.
    virtual void beginTransaction(const Connection& connection) = 0;
    virtual void endTransaction(const Connection& connection, Disposition disposition) = 0;
};

// The machine's PC/SC service through pcsc-lite.
std::shared_ptr<PcscApi> systemPcsc();

// "no card" and "reader gone" results: the only ones that mean a card has left.
bool isCardAbsence(std::uint32_t code);
// "service not available" and "service stopped": the PC/SC service (pcscd) does not run,
// so no card can be reached, and the service that comes back has reset every card.
bool isServiceUnreachable(std::uint32_t code);

} // namespace orvane
