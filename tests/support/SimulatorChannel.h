#pragma once

#include "card/CardChannel.h"
#include "cardsim/core/ApduCard.h"

#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

// A CardChannel over the in-process card simulator. Operations are admitted one at a
// time, first come first served; every exchange takes one event-loop turn, as a worker
// would, so other coroutines run while an operation waits. Every command the product
// sends is recorded with the number of the operation it was sent in.
class SimulatorChannel final : public CardChannel, public std::enable_shared_from_this<SimulatorChannel> {
public:
    struct Sent {
        int operation; // 1 for the first operation begun
        Bytes command;
    };

    explicit SimulatorChannel(std::shared_ptr<ApduCard> card);
    static std::shared_ptr<SimulatorChannel> create(std::shared_ptr<ApduCard> card);

    Task<std::unique_ptr<Operation>> beginOperation() override;

    // Commands the product sent, in order (GET RESPONSE continuations not included).
    std::vector<Bytes> commands() const;
    const std::vector<Sent>& sent() const { return m_sent; }
    // Everything that went to the card, continuations included.
    const std::vector<Bytes>& wire() const { return m_wire; }
    void clearRecords();

    int operationsBegun() const { return m_begun; }
    bool busy() const { return m_busy; }
    // Joins answers announced by 61 xx with GET RESPONSE, as a transport does (on by default);
    // a continuation that ends in a status other than 90 00 fails the exchange, as a lost answer.
    void setJoinResponses(bool on) { m_joinResponses = on; }
    // The next exchange fails with this text instead of reaching the card.
    void failNextTransmit(std::string text) { m_failNext = std::move(text); }
    // Rewrites the joined raw answer (data and status) of a command before it is split.
    using AnswerFilter = std::function<Bytes(const Bytes& command, Bytes answer)>;
    void setAnswerFilter(AnswerFilter filter) { m_answerFilter = std::move(filter); }
    // Another card in the reader from the next exchange on.
    void replaceCard(std::shared_ptr<ApduCard> card) { m_card = std::move(card); }

private:
    class SimOperation;
    struct Admission {
        SimulatorChannel* channel;
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> waiter) { channel->m_waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };

    Task<ApduResponse> exchange(int operation, Bytes command);
    Bytes transmitRaw(const Bytes& command);
    void release();

    std::shared_ptr<ApduCard> m_card;
    std::vector<Sent> m_sent;
    std::vector<Bytes> m_wire;
    std::deque<std::coroutine_handle<>> m_waiters;
    bool m_busy = false;
    int m_begun = 0;
    bool m_joinResponses = true;
    std::optional<std::string> m_failNext;
    AnswerFilter m_answerFilter;
};

} // namespace orvane::test
