/*
 * Implements the abstract PC/SC interface on pcsc-lite, converting between its handle and integer
 * types and those of the interface. Most calls pass their result code through one check that turns
 * a failure into a PcscError carrying the 32-bit code. Callers obtain a context first, connect
 * through it, and use the returned connection for transactions and transmits. The two predicates
 * at the end sort such codes into card absence and service loss.
 */
#include "card/Pcsc.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cinttypes>
#include <cstdio>

namespace orvane {
namespace {

// The cast drops the upper half of a 64-bit LONG, so the stored code compares equal to the
// constants of PcscApi. The text form, such as 0x8010000C, takes ten characters and a terminator.
[[noreturn]] void fail(LONG rv)
{
    // PC/SC codes are 32 bits wide, though DWORD is 64 bits here.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08" PRIX32, static_cast<std::uint32_t>(rv));
    throw PcscError(static_cast<std::uint32_t>(rv), std::string(pcsc_stringify_error(rv)) + " (" + code + ")");
}

void check(LONG rv)
{
    if (rv != SCARD_S_SUCCESS)
        fail(rv);
}

DWORD dispositionOf(PcscApi::Disposition disposition)
{
    return disposition == PcscApi::Disposition::resetCard ? SCARD_RESET_CARD : SCARD_LEAVE_CARD;
}

class PcscLite final : public PcscApi {
public:
    Context establishContext() override
    {
        SCARDCONTEXT context = 0;
        check(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context));
        return static_cast<Context>(context);
    }

    // The result code is ignored, so unlike the other operations this one does not throw on a
    // PC/SC failure.
    void releaseContext(Context context) override { SCardReleaseContext(static_cast<SCARDCONTEXT>(context)); }

    // Asks twice: first for the size needed, then for the names. Readers can vanish between the
    // two calls, so the "no readers" code is tested after each and gives an empty list.
    std::vector<std::string> listReaders(Context context) override
    {
        DWORD size = 0;
        LONG rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &size);
        if (rv == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE))
            return {};
        check(rv);
        // The extra zero byte guarantees a terminator for the name parsing below.
        std::vector<char> buffer(size + 1, '\0');
        rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, buffer.data(), &size);
        if (rv == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE))
            return {};
        check(rv);
        // A multi-string: names separated by NUL, ended by an empty name.
        std::vector<std::string> names;
        // For "A", NUL, "B", NUL, NUL, i goes 0, 2, 4 and stops at the empty name, giving two
        // names.
        for (std::size_t i = 0; i < size && buffer[i] != '\0';) {
            std::string name(&buffer[i]);
            i += name.size() + 1;
            names.push_back(std::move(name));
        }
        return names;
    }

    // The protocol the card settled on is returned with the handle because transmit() needs it.
    Connection connect(Context context, const std::string& reader, std::uint32_t protocols) override
    {
        SCARDHANDLE handle = 0;
        DWORD active = 0;
        check(SCardConnect(static_cast<SCARDCONTEXT>(context), reader.c_str(), SCARD_SHARE_SHARED,
                           static_cast<DWORD>(protocols), &handle, &active));
        return {static_cast<std::intptr_t>(handle), static_cast<std::uint32_t>(active)};
    }

    Bytes transmit(const Connection& connection, const Bytes& command) override
    {
        // The header must match the negotiated protocol; any value other than T=0 is sent as T=1.
        const SCARD_IO_REQUEST* pci = connection.activeProtocol == kProtocolT0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        Bytes answer(kReceiveBufferSize);
        // Length is capacity on the way in and the received byte count on the way out, which the
        // resize then applies.
        DWORD length = static_cast<DWORD>(answer.size());
        check(SCardTransmit(static_cast<SCARDHANDLE>(connection.handle), pci, command.data(),
                            static_cast<DWORD>(command.size()), nullptr, answer.data(), &length));
        answer.resize(length);
        return answer;
    }

    void disconnect(const Connection& connection, Disposition disposition) override
    {
        check(SCardDisconnect(static_cast<SCARDHANDLE>(connection.handle), dispositionOf(disposition)));
    }

    void beginTransaction(const Connection& connection) override
    {
        check(SCardBeginTransaction(static_cast<SCARDHANDLE>(connection.handle)));
    }

    void endTransaction(const Connection& connection, Disposition disposition) override
    {
        check(SCardEndTransaction(static_cast<SCARDHANDLE>(connection.handle), dispositionOf(disposition)));
    }
};

} // namespace

std::shared_ptr<PcscApi> systemPcsc()
{
    // Created on the first call and shared by all callers; C++ makes this initialisation
    // thread-safe.
    static const auto api = std::make_shared<PcscLite>();
    return api;
}

// A reset card is deliberately outside this set: kResetCard gives false, as the card is still in
// the reader.
bool isCardAbsence(std::uint32_t code)
{
    switch (code) {
    case PcscApi::kNoSmartcard:
    case PcscApi::kRemovedCard:
    case PcscApi::kUnknownReader:
    case PcscApi::kReaderUnavailable:
        return true;
    default:
        return false;
    }
}

// kCommError gives false here; exchange() in the session handles that code separately.
bool isServiceUnreachable(std::uint32_t code)
{
    return code == PcscApi::kNoService || code == PcscApi::kServiceStopped;
}

} // namespace orvane
