#pragma once

#include "cardsim/core/ApduCard.h"

#include "Pcsc.h"

#include <functional>
#include <mutex>
#include <optional>

namespace veltra::test {

// The simulated card's keys and certificate, made once per test program (RSA key
// generation is slow).
inline const orvane::test::CardIdentity& simulatedCardIdentity()
{
    static const orvane::test::CardIdentity identity = orvane::test::makeCardIdentity();
    return identity;
}
inline orvane::test::ApduCardConfig simulatedCardConfig()
{
    static const orvane::test::PKey taxCoreKey = orvane::test::generateRsaKey();
    orvane::test::ApduCardConfig config;
    config.identity = simulatedCardIdentity();
    config.taxCoreKey = taxCoreKey;
    return config;
}

// In-process PC/SC for the plug-in's unit tests: named readers, the simulated card in the
// first one, scripted failures of the context-level calls.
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

    // Every call on a context older than the next one established fails with `code` (the
    // PC/SC service went away and came back).
    void restartService(LONG code = static_cast<LONG>(SCARD_E_NO_SERVICE));
    // Rewrites the card's answers before the reader sees them.
    std::function<Bytes(const Bytes& command, Bytes answer)> rewrite;

    std::vector<Bytes> commands; // as the reader sent them
    int contextsEstablished = 0;

private:
    LONG checkContext(SCARDCONTEXT context) const;

    orvane::test::ApduCard* m_card;
    std::vector<std::string> m_readers;
    SCARDCONTEXT m_next = 1;
    SCARDCONTEXT m_oldestValid = 1;
    LONG m_staleCode = 0;
};

} // namespace veltra::test
