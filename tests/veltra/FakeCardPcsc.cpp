/*
 * Stands in for the PC/SC service in front of one simulated card, keeping contexts, open handles
 * and the current transaction under a mutex. Another program is imitated in two ways: a hold that
 * blocks connect and beginTransaction until it is released, and a callback that runs when a
 * transaction ends or a command is sent outside one. The callback runs with the mutex released, so
 * it may call back into this class without a deadlock.
 */
#include "FakeCardPcsc.h"

namespace veltra::test {

LONG FakeCardPcsc::establishContext(SCARDCONTEXT* context)
{
    std::lock_guard lock(m_mutex);
    *context = m_next++;
    ++contextsEstablished;
    return SCARD_S_SUCCESS;
}

LONG FakeCardPcsc::releaseContext(SCARDCONTEXT)
{
    return SCARD_S_SUCCESS;
}

// Contexts are numbered upwards, so those below m_oldestValid date from before a restart. If 1 and
// 2 were given out, restartService sets the limit to 3: both become stale and the next one, 3, is
// good. The caller must hold m_mutex.
LONG FakeCardPcsc::checkContext(SCARDCONTEXT context) const
{
    return context < m_oldestValid ? m_staleCode : SCARD_S_SUCCESS;
}

void FakeCardPcsc::restartService(LONG code)
{
    std::lock_guard lock(m_mutex);
    m_oldestValid = m_next;
    m_staleCode = code;
}

LONG FakeCardPcsc::listReaders(SCARDCONTEXT context, std::vector<std::string>* names)
{
    std::lock_guard lock(m_mutex);
    if (const LONG stale = checkContext(context))
        return stale;
    if (m_readers.empty())
        return static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE);
    *names = m_readers;
    return SCARD_S_SUCCESS;
}

LONG FakeCardPcsc::connect(SCARDCONTEXT context, const std::string& reader, SCARDHANDLE* card, DWORD* protocol)
{
    std::unique_lock lock(m_mutex);
    ++m_waiting;
    m_changed.wait(lock, [this] { return !m_heldElsewhere; });
    --m_waiting;
    // Checked after the wait, so a restart that happened while the call was blocked is still
    // noticed.
    if (const LONG stale = checkContext(context))
        return stale;
    // The card sits in the first reader; any other listed name is answered as unknown.
    if (m_readers.empty() || reader != m_readers.front())
        return static_cast<LONG>(SCARD_E_UNKNOWN_READER);
    if (!m_card || !m_card->state().present)
        return static_cast<LONG>(SCARD_E_NO_SMARTCARD);
    if (!m_card->state().powered)
        m_card->powerOn();
    *card = m_nextHandle++;
    *protocol = SCARD_PROTOCOL_T1;
    m_open.insert(*card);
    return SCARD_S_SUCCESS;
}

LONG FakeCardPcsc::disconnect(SCARDHANDLE card)
{
    bool ended = false;
    {
        std::lock_guard lock(m_mutex);
        ended = m_holder == card;
        m_open.erase(card);
        if (ended)
            m_holder = 0;
    }
    // Wakes a beginTransaction that is waiting on this handle; it finds the handle closed and
    // returns an invalid-handle error instead of waiting on.
    m_changed.notify_all();
    if (ended)
        letOtherProgramIn();
    return SCARD_S_SUCCESS;
}

LONG FakeCardPcsc::beginTransaction(SCARDHANDLE card)
{
    std::unique_lock lock(m_mutex);
    ++m_waiting;
    m_changed.wait(lock, [this, card] { return !m_heldElsewhere || !m_open.contains(card); });
    --m_waiting;
    if (!m_open.contains(card))
        return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    if (!m_card || !m_card->state().present)
        return static_cast<LONG>(SCARD_W_REMOVED_CARD);
    m_holder = card;
    return SCARD_S_SUCCESS;
}

LONG FakeCardPcsc::endTransaction(SCARDHANDLE card)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_holder != card)
            return static_cast<LONG>(SCARD_E_NOT_TRANSACTED);
        m_holder = 0;
    }
    letOtherProgramIn();
    return SCARD_S_SUCCESS;
}

void FakeCardPcsc::holdElsewhere()
{
    std::lock_guard lock(m_mutex);
    m_heldElsewhere = true;
}

// Lets a test find out that a call is really blocked before it goes on.
bool FakeCardPcsc::waiting()
{
    std::lock_guard lock(m_mutex);
    return m_waiting > 0;
}

void FakeCardPcsc::releaseElsewhere()
{
    {
        std::lock_guard lock(m_mutex);
        m_heldElsewhere = false;
    }
    m_changed.notify_all();
}

void FakeCardPcsc::letOtherProgramIn()
{
    if (otherProgram)
        otherProgram();
}

LONG FakeCardPcsc::transmit(SCARDHANDLE card, DWORD, const Bytes& command, std::size_t capacity, Bytes* response)
{
    bool held = false;
    {
        std::lock_guard lock(m_mutex);
        held = m_holder == card;
    }
    if (!held)
        letOtherProgramIn();
    // Recorded before the card answers, so commands that fail are listed too. Both lists grow
    // together and share their indexes.
    commands.push_back(command);
    sentInTransaction.push_back(held);
    try {
        Bytes answer = m_card->transmit(command);
        if (rewrite)
            answer = rewrite(command, std::move(answer));
        // The card has already run the command here, so its state may have changed although the
        // caller gets no answer.
        if (answer.size() > capacity)
            return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
        *response = std::move(answer);
        return SCARD_S_SUCCESS;
    } catch (const orvane::test::CardError&) {
        return static_cast<LONG>(SCARD_W_REMOVED_CARD);
    }
}

} // namespace veltra::test
