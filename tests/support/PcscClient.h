#pragma once

// A second client of the card over pcscd, as another program on the machine is: a context
// and a shared connection to the first reader, its own transactions and commands. Users
// link pcsc-lite.
#include <PCSC/winscard.h>

#include <cstdint>
#include <vector>

namespace orvane::test {

class PcscClient {
public:
    using Bytes = std::vector<std::uint8_t>;

    PcscClient()
    {
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context) != SCARD_S_SUCCESS)
            return;
        char readers[1024];
        DWORD length = sizeof readers;
        m_result = SCardListReaders(m_context, nullptr, readers, &length);
        if (m_result == SCARD_S_SUCCESS)
            m_result = SCardConnect(m_context, readers, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                    &m_card, &m_protocol);
        m_connected = m_result == SCARD_S_SUCCESS;
    }
    ~PcscClient()
    {
        if (m_connected)
            SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        if (m_context)
            SCardReleaseContext(m_context);
    }
    PcscClient(const PcscClient&) = delete;
    PcscClient& operator=(const PcscClient&) = delete;

    bool connected() const { return m_connected; }
    // The code of the latest PC/SC call.
    LONG result() const { return m_result; }

    // Waits, as pcsc-lite does, while another connection holds a transaction.
    bool begin()
    {
        m_result = m_connected ? SCardBeginTransaction(m_card) : SCARD_E_INVALID_HANDLE;
        return m_result == SCARD_S_SUCCESS;
    }
    void end()
    {
        if (m_connected)
            m_result = SCardEndTransaction(m_card, SCARD_LEAVE_CARD);
    }
    // The card's answer, data then status; empty when PC/SC failed.
    Bytes transmit(const Bytes& command)
    {
        if (!m_connected)
            return {};
        std::uint8_t answer[258];
        DWORD size = sizeof answer;
        const SCARD_IO_REQUEST* pci = m_protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        m_result = SCardTransmit(m_card, pci, command.data(), static_cast<DWORD>(command.size()), nullptr, answer,
                                 &size);
        return m_result == SCARD_S_SUCCESS ? Bytes(answer, answer + size) : Bytes();
    }

private:
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
    DWORD m_protocol = 0;
    bool m_connected = false;
    LONG m_result = SCARD_E_NO_SERVICE;
};

} // namespace orvane::test
