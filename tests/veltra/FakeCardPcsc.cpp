#include "FakeCardPcsc.h"

namespace veltra::test {

LONG FakeCardPcsc::establishContext(SCARDCONTEXT* context)
{
    *context = m_next++;
    ++contextsEstablished;
    return SCARD_S_SUCCESS;
}

LONG FakeCardPcsc::releaseContext(SCARDCONTEXT)
{
    return SCARD_S_SUCCESS;
}

LONG FakeCardPcsc::checkContext(SCARDCONTEXT context) const
{
    return context < m_oldestValid ? m_staleCode : SCARD_S_SUCCESS;
}

void FakeCardPcsc::restartService(LONG code)
{
    m_oldestValid = m_next;
    m_staleCode = code;
}

LONG FakeCardPcsc::listReaders(SCARDCONTEXT context, std::vector<std::string>* names)
{
    if (const LONG stale = checkContext(context))
        return stale;
    if (m_readers.empty())
        return static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE);
    *names = m_readers;
    return SCARD_S_SUCCESS;
}

LONG FakeCardPcsc::connect(SCARDCONTEXT context, const std::string& reader, SCARDHANDLE* card, DWORD* protocol)
{
    if (const LONG stale = checkContext(context))
        return stale;
    if (m_readers.empty() || reader != m_readers.front())
        return static_cast<LONG>(SCARD_E_UNKNOWN_READER);
    if (!m_card || !m_card->state().present)
        return static_cast<LONG>(SCARD_E_NO_SMARTCARD);
    if (!m_card->state().powered)
        m_card->powerOn();
    *card = 7;
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG FakeCardPcsc::disconnect(SCARDHANDLE)
{
    return SCARD_S_SUCCESS;
}

LONG FakeCardPcsc::transmit(SCARDHANDLE, DWORD, const Bytes& command, std::size_t capacity, Bytes* response)
{
    commands.push_back(command);
    try {
        Bytes answer = m_card->transmit(command);
        if (rewrite)
            answer = rewrite(command, std::move(answer));
        if (answer.size() > capacity)
            return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
        *response = std::move(answer);
        return SCARD_S_SUCCESS;
    } catch (const orvane::test::CardError&) {
        return static_cast<LONG>(SCARD_W_REMOVED_CARD);
    }
}

} // namespace veltra::test
