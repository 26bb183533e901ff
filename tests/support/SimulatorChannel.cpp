/*
 * Carries card commands from coroutines to a simulated card, one operation at a time.
 * beginOperation waits on Admission until m_busy is free, then hands out a SimOperation whose
 * transmit goes through exchange and whose destructor calls release to admit the next waiter. An
 * exchange records the command, gives up one loop turn, then sends, joins, filters and splits the
 * answer. The shared state has no lock, so the calls belong on the event-loop thread.
 */
#include "support/SimulatorChannel.h"

#include "async/Stream.h"

#include <stdexcept>

namespace orvane::test {
namespace {

constexpr std::uint8_t kMoreData = 0x61;
// Bounds the continuation loop: 64 pieces cover any answer the card gives.
constexpr int kMaxContinuations = 64;

// Resumes the coroutine on a later turn of the event loop.
struct LoopTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        detail::postToLoop([handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

ApduResponse splitAnswer(const Bytes& raw)
{
    if (raw.size() < 2)
        throw std::runtime_error("card answer shorter than a status word");
    // The last two bytes are the status: 01 02 90 00 gives data 01 02 and status 90 00, while a
    // bare 90 00 gives empty data.
    return ApduResponse(Bytes(raw.begin(), raw.end() - 2), raw[raw.size() - 2], raw[raw.size() - 1]);
}

} // namespace

class SimulatorChannel::SimOperation final : public CardChannel::Operation {
public:
    SimOperation(std::shared_ptr<SimulatorChannel> channel, int number)
        : m_channel(std::move(channel)), m_number(number)
    {
    }
    // Ending an operation means destroying it; one that is kept alive holds up all later ones.
    ~SimOperation() override { m_channel->release(); }
    Task<ApduResponse> transmit(Bytes command) override { return m_channel->exchange(m_number, std::move(command)); }

private:
    std::shared_ptr<SimulatorChannel> m_channel;
    int m_number;
};

SimulatorChannel::SimulatorChannel(std::shared_ptr<ApduCard> card) : m_card(std::move(card))
{
}

std::shared_ptr<SimulatorChannel> SimulatorChannel::create(std::shared_ptr<ApduCard> card)
{
    return std::make_shared<SimulatorChannel>(std::move(card));
}

bool SimulatorChannel::Admission::await_ready() noexcept
{
    // A free channel is claimed here without suspending. A busy one makes await_suspend queue the
    // coroutine.
    if (channel->m_busy)
        return false;
    channel->m_busy = true;
    return true;
}

Task<std::unique_ptr<CardChannel::Operation>> SimulatorChannel::beginOperation()
{
    auto self = shared_from_this();
    Admission admission{this};
    co_await admission;
    // Numbered after admission, so an operation still waiting is not counted as begun.
    std::unique_ptr<Operation> op = std::make_unique<SimOperation>(self, ++m_begun);
    co_return op;
}

// The card passes to the next waiter directly, so nobody can overtake it.
void SimulatorChannel::release()
{
    if (m_waiters.empty()) {
        m_busy = false;
        return;
    }
    // m_busy stays true through the handover, so an operation begun before the posted resume runs
    // has to queue.
    const auto next = m_waiters.front();
    m_waiters.pop_front();
    detail::postToLoop([next] { next.resume(); });
}

Task<ApduResponse> SimulatorChannel::exchange(int operation, Bytes command)
{
    auto self = shared_from_this();
    // Recorded before the turn and the planned failure, so a failed exchange shows in sent() but
    // not in wire().
    m_sent.push_back({operation, command});
    LoopTurn turn;
    co_await turn;
    if (m_failNext) {
        const std::string text = *m_failNext;
        m_failNext.reset();
        throw std::runtime_error(text);
    }
    Bytes raw = transmitRaw(command);
    Bytes joined;
    for (int i = 0; m_joinResponses && raw.size() >= 2 && raw[raw.size() - 2] == kMoreData; ++i) {
        if (i == kMaxContinuations)
            throw std::runtime_error("card answer continues without end");
        // Each piece loses its status before it is appended: AA 61 01 followed by BB 90 00 joins
        // to AA BB 90 00. The second status byte is passed on to GET RESPONSE.
        joined.insert(joined.end(), raw.begin(), raw.end() - 2);
        raw = transmitRaw(ApduCommandBuilder().buildGetResponseApdu(raw.back()));
        // As the transport: a continuation that ends in neither 90 00 nor 61 xx lost the answer.
        const bool ends = raw.size() >= 2 && (raw[raw.size() - 2] == kMoreData || splitAnswer(raw).isSuccess());
        if (!ends)
            throw std::runtime_error("The card's answer was lost after its first piece");
    }
    joined.insert(joined.end(), raw.begin(), raw.end());
    if (m_answerFilter)
        joined = m_answerFilter(command, std::move(joined));
    co_return splitAnswer(joined);
}

Bytes SimulatorChannel::transmitRaw(const Bytes& command)
{
    m_wire.push_back(command);
    return m_card->transmit(command);
}

std::vector<Bytes> SimulatorChannel::commands() const
{
    std::vector<Bytes> out;
    for (const Sent& s : m_sent)
        out.push_back(s.command);
    return out;
}

void SimulatorChannel::clearRecords()
{
    m_sent.clear();
    m_wire.clear();
}

} // namespace orvane::test
