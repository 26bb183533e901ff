#pragma once

// The card simulator core in the in-process PC/SC fake, behind the program's own reader
// backend, transport and card channel: the whole card road of the program but pcscd.
// Header only.

#include "card/CardReaderChannel.h"
#include "card/CardReaderService.h"
#include "cardsim/core/ApduCard.h"
#include "services/storage/SecureStorage.h"
#include "services/storage/SecureStorageService.h"
#include "support/FakePcsc.h"
#include "support/RunTask.h"

#include <functional>
#include <memory>
#include <mutex>

namespace orvane::test {

class SimulatedCardStack {
public:
    static constexpr const char* kReader = "Simulated Reader 0";
    // Runs on the worker that sent the command, right after the card has answered it and
    // before the answer goes back: what another program or a glitch does at that moment.
    using AfterAnswer = std::function<void(const Bytes& command, const Bytes& answer)>;

    explicit SimulatedCardStack(std::shared_ptr<ApduCard> simulated) : card(std::move(simulated))
    {
        card->powerOn();
        pcsc->addReader(kReader);
        pcsc->insertCard(kReader, [simulated = card, hook = m_afterAnswer](const Bytes& command) {
            Bytes answer = simulated->transmit(command);
            if (const AfterAnswer after = hook->get())
                after(command, answer);
            return answer;
        });
        // A reset of the card in the fake (another program's, or a glitch) is the card's own.
        pcsc->onReset(kReader, [simulated = card] { simulated->reset(); });
        auto storage = std::make_shared<SecureStorage>(std::make_shared<MemorySecretStore>(), Scheduler::system());
        reader = std::make_shared<CardReaderService>(
            pcsc, Scheduler::system(), [storage] { return std::make_shared<SecureStorageService>(storage); });
        channel = std::make_shared<CardReaderChannel>(reader);
        runTask(reader->selectReader(kReader));
    }

    void afterEachAnswer(AfterAnswer hook) { m_afterAnswer->set(std::move(hook)); }

    // Another program's exchange on a connection of its own, with its own transaction as a
    // well-behaved PC/SC client takes it: it waits while this program holds the card.
    Bytes sendAsAnotherProgram(const Bytes& command)
    {
        const PcscApi::Context context = pcsc->establishContext();
        const PcscApi::Connection connection = pcsc->connect(context, kReader, PcscApi::kProtocolT1);
        pcsc->beginTransaction(connection);
        const Bytes answer = pcsc->transmit(connection, command);
        pcsc->endTransaction(connection, PcscApi::Disposition::leaveCard);
        pcsc->disconnect(connection, PcscApi::Disposition::leaveCard);
        pcsc->releaseContext(context);
        return answer;
    }

    std::shared_ptr<FakePcsc> pcsc = std::make_shared<FakePcsc>();
    std::shared_ptr<ApduCard> card;
    std::shared_ptr<CardReaderService> reader;
    std::shared_ptr<CardReaderChannel> channel;

private:
    // Read by workers, set by the test.
    class Hook {
    public:
        AfterAnswer get() const
        {
            std::lock_guard lock(m_mutex);
            return m_hook;
        }
        void set(AfterAnswer hook)
        {
            std::lock_guard lock(m_mutex);
            m_hook = std::move(hook);
        }

    private:
        mutable std::mutex m_mutex;
        AfterAnswer m_hook;
    };
    std::shared_ptr<Hook> m_afterAnswer = std::make_shared<Hook>();
};

} // namespace orvane::test
