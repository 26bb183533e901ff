#pragma once

#include "cardsim/core/ApduCard.h"
#include "support/CardKeys.h"

#include "Pcsc.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace veltra::test {

// In-process PC/SC for the plug-in's unit tests: named readers, the simulated card in the
// first one, scripted failures of the context-level calls, and transactions against another
// program that shares the card. Thread-safe but for the public fields and the card's
// commands: the reader connects and begins transactions from workers.
class FakeCardPcsc final : public PcscApi {
public:
    explicit FakeCardPcsc(orvane::test::ApduCard* card, std::vector<std::string> readers = {"Virtual Reader 0"})
        : m_card(card), m_readers(std::move(readers))
    {
    }

    LONG establishContext(SCARDCONTEXT* context) override;
    LONG releaseContext(SCARDCONTEXT context) override;
    LONG listReaders(SCARDCONTEXT context, std::vector<std::string>* names) override;
    LONG connect(SCARDCONTEXT context, const std::string& reader, SCARDHANDLE* card, DWORD* protocol) override;
    LONG disconnect(SCARDHANDLE card) override;
    LONG transmit(SCARDHANDLE card, DWORD protocol, const Bytes& command, std::size_t capacity,
                  Bytes* response) override;
    // Connect and begin wait while the other program holds the card, as with pcscd; a
    // disconnect of the connection ends a begin's wait with SCARD_E_INVALID_HANDLE.
    LONG beginTransaction(SCARDHANDLE card) override;
    LONG endTransaction(SCARDHANDLE card) override;

    // The other program takes the card in a transaction of its own, and lets it go.
    void holdElsewhere();
    void releaseElsewhere();
    // A connect or beginTransaction is waiting for the other program.
    bool waiting();
    // The other program's commands reach the card here: before each of the reader's commands
    // sent outside a transaction, and once a transaction of the reader ends (they waited).
    std::function<void()> otherProgram;

    // Every call on a context older than the next one established fails with `code` (the
    // PC/SC service went away and came back).
    void restartService(LONG code = static_cast<LONG>(SCARD_E_NO_SERVICE));
    // Rewrites the card's answers before the reader sees them.
    std::function<Bytes(const Bytes& command, Bytes answer)> rewrite;

    std::vector<Bytes> commands;         // as the reader sent them
    std::vector<bool> sentInTransaction; // per command: the reader held the card
    int contextsEstablished = 0;

private:
    LONG checkContext(SCARDCONTEXT context) const;
    void letOtherProgramIn();

    orvane::test::ApduCard* m_card;
    std::vector<std::string> m_readers;
    SCARDCONTEXT m_next = 1;
    SCARDCONTEXT m_oldestValid = 1;
    LONG m_staleCode = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<SCARDHANDLE> m_open;
    SCARDHANDLE m_nextHandle = 7;
    SCARDHANDLE m_holder = 0; // the connection holding a transaction
    bool m_heldElsewhere = false;
    int m_waiting = 0;
};

} // namespace veltra::test
