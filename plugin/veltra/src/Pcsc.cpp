/*
 * Carries the PcscApi interface onto pcsc-lite: each override hands back the library's result code
 * unchanged. The object keeps no state, so contexts and card handles belong to the caller, who
 * must release and disconnect them.
 */
#include "Pcsc.h"

namespace veltra {

namespace {

class PcscLite final : public PcscApi {
public:
    LONG establishContext(SCARDCONTEXT* context) override
    {
        return SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context);
    }

    LONG releaseContext(SCARDCONTEXT context) override { return SCardReleaseContext(context); }

    LONG listReaders(SCARDCONTEXT context, std::vector<std::string>* names) override
    {
        // With SCARD_AUTOALLOCATE the library allocates the list and writes its address through
        // the argument, hence the cast of &list. The memory must go back through SCardFreeMemory.
        LPSTR list = nullptr;
        DWORD length = SCARD_AUTOALLOCATE;
        const LONG result = SCardListReaders(context, nullptr, reinterpret_cast<LPSTR>(&list), &length);
        if (result != SCARD_S_SUCCESS)
            return result;
        // Each name ends in a NUL and an empty name ends the list: "A\0BC\0\0" gives "A", then
        // "BC".
        for (const char* name = list; name && *name; name += std::string(name).size() + 1)
            names->emplace_back(name);
        SCardFreeMemory(context, list);
        return result;
    }

    LONG connect(SCARDCONTEXT context, const std::string& reader, SCARDHANDLE* card, DWORD* protocol) override
    {
        return SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card,
                            protocol);
    }

    LONG disconnect(SCARDHANDLE card) override { return SCardDisconnect(card, SCARD_LEAVE_CARD); }

    LONG beginTransaction(SCARDHANDLE card) override { return SCardBeginTransaction(card); }

    LONG endTransaction(SCARDHANDLE card) override { return SCardEndTransaction(card, SCARD_LEAVE_CARD); }

    LONG transmit(SCARDHANDLE card, DWORD protocol, const Bytes& command, std::size_t capacity,
                  Bytes* response) override
    {
        // The library writes straight into the vector, so it needs its full size first; length
        // goes in as the room and comes back as the bytes received.
        response->assign(capacity, 0);
        DWORD length = static_cast<DWORD>(capacity);
        const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        const LONG result = SCardTransmit(card, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                                          response->data(), &length);
        response->resize(result == SCARD_S_SUCCESS ? length : 0);
        return result;
    }
};

} // namespace

std::shared_ptr<PcscApi> systemPcsc()
{
    return std::make_shared<PcscLite>();
}

} // namespace veltra
