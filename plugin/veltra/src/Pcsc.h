#pragma once

#include "Debug.h"

#include <PCSC/winscard.h>

#include <memory>
#include <string>
#include <vector>

namespace veltra {

// The PC/SC calls the reader makes, behind an interface so that tests can put a card of
// their own behind it. Results are PC/SC codes (SCARD_S_SUCCESS on success).
class PcscApi {
public:
    virtual ~PcscApi() = default;
    virtual LONG establishContext(SCARDCONTEXT* context) = 0;
    virtual LONG releaseContext(SCARDCONTEXT context) = 0;
    // Reader names in PC/SC order.
    virtual LONG listReaders(SCARDCONTEXT context, std::vector<std::string>* names) = 0;
    // Shared mode, T=0 or T=1.
    virtual LONG connect(SCARDCONTEXT context, const std::string& reader, SCARDHANDLE* card, DWORD* protocol) = 0;
    // Leaves the card as it is; ends a transaction the connection holds.
    virtual LONG disconnect(SCARDHANDLE card) = 0;
    // Keeps every other connection's commands off the card until endTransaction. Waits while
    // another connection holds one, without a bound in pcsc-lite; a wait ends when `card` is
    // disconnected (SCARD_E_INVALID_HANDLE).
    virtual LONG beginTransaction(SCARDHANDLE card) = 0;
    // Leaves the card as it is.
    virtual LONG endTransaction(SCARDHANDLE card) = 0;
    // `response` gets at most `capacity` bytes.
    virtual LONG transmit(SCARDHANDLE card, DWORD protocol, const Bytes& command, std::size_t capacity, Bytes* response)
        = 0;
};

// pcsc-lite.
std::shared_ptr<PcscApi> systemPcsc();

} // namespace veltra
