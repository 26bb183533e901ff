/*
 * Runs blocking PC/SC work on one reader as a session owning a context, a connection and a
 * transaction, and joins card answers that come in pieces. A session must be opened before
 * commands can be exchanged, and an exchange reports transmission failures in its result instead
 * of throwing. One mutex is held for the whole of a blocking call; a second, held only briefly,
 * guards the call count, the release flag and the connection waiting for its transaction. This
 * lets a release act while a call is blocked, leaving the close to the last call.
 */
#include "card/PcscSession.h"

#include "card/CardServiceDesktop.h"

#include <cstdio>
#include <utility>

namespace orvane {
namespace {

std::string hexByte(std::uint8_t value)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// Needs at least two bytes; the caller has checked the length before asking.
std::string statusHex(const Bytes& answer)
{
    return hexByte(answer[answer.size() - 2]) + " " + hexByte(answer[answer.size() - 1]);
}

// For clean-up paths, where a failed disconnect must not replace the outcome already being
// reported.
void disconnectQuietly(PcscApi& pcsc, const PcscApi::Connection& connection, PcscApi::Disposition disposition)
{
    try {
        pcsc.disconnect(connection, disposition);
    } catch (const std::exception&) {
    }
}

} // namespace

QThreadPool* cardWaits()
{
    static QThreadPool* const pool = addProgramWorkers(4);
    return pool;
}

// Like the wrappers below, captures the shared pointer and arguments by value, so the worker does
// not depend on the caller's references.
Task<PcscApi::Context> pcscEstablish(const std::shared_ptr<PcscApi>& pcsc)
{
    return runOnWorker([pcsc] { return pcsc->establishContext(); });
}
Task<> pcscRelease(const std::shared_ptr<PcscApi>& pcsc, PcscApi::Context context)
{
    return runOnWorker([pcsc, context] { pcsc->releaseContext(context); });
}
Task<std::vector<std::string>> pcscList(const std::shared_ptr<PcscApi>& pcsc, PcscApi::Context context)
{
    return runOnWorker([pcsc, context] { return pcsc->listReaders(context); });
}
// Connects run on the cardWaits() pool, while the other wrappers name no pool.
Task<PcscApi::Connection> pcscConnect(const std::shared_ptr<PcscApi>& pcsc, PcscApi::Context context,
                                      const std::string& reader, std::uint32_t protocols)
{
    return runOnWorker(cardWaits(),
                       [pcsc, context, reader, protocols] { return pcsc->connect(context, reader, protocols); });
}
Task<> pcscDisconnect(const std::shared_ptr<PcscApi>& pcsc, PcscApi::Connection connection,
                      PcscApi::Disposition disposition)
{
    return runOnWorker([pcsc, connection, disposition] { pcsc->disconnect(connection, disposition); });
}

// Rethrows to find the type, so the pointer must not be null. Anything but a PcscError gives
// nullopt.
std::optional<std::uint32_t> pcscCodeOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const PcscError& e) {
        return e.code();
    } catch (...) {
        return std::nullopt;
    }
}

bool isServiceGone(std::exception_ptr error)
{
    const auto code = pcscCodeOf(error);
    return code && isServiceUnreachable(*code);
}

CardHeldElsewhere::CardHeldElsewhere() : std::runtime_error(card_text::kCardHeldElsewhere)
{
}

bool transmitNeverReachedTheCard(std::uint32_t code)
{
    return code == PcscApi::kResetCard || code == PcscApi::kNoService;
}

// Follows the status bytes: 61 xx fetches more data, 6C xx repeats the command with the right
// length, and anything else ends the exchange. A failure inside send passes straight to the
// caller.
Bytes collectResponse(const Bytes& command, const std::function<Bytes(const Bytes&)>& send, Bytes firstAnswer,
                      std::vector<ExchangeNote>& notes)
{
    Bytes current = std::move(firstAnswer);
    for (int passes = 1; passes <= card_timing::kMaxResponsePasses; ++passes) {
        // Too short to hold a status word; it is returned as it came, with a note.
        if (current.size() < 2) {
            notes.push_back({true, card_text::kInvalidResponseLength + std::to_string(current.size())});
            return current;
        }
        const std::uint8_t sw1 = current[current.size() - 2];
        const std::uint8_t sw2 = current[current.size() - 1];
        if (sw1 == 0x61) {
            const Bytes reply = send(ApduCommandBuilder().buildGetResponseApdu(sw2));
            if (reply.size() < 2)
                throw LostAnswer(card_text::kAnswerLost + std::string(card_text::kInvalidGetResponseLength)
                                 + std::to_string(reply.size()));
            const std::uint16_t status = reply[reply.size() - 2] << 8 | reply[reply.size() - 1];
            // Another client's command between the pieces, or a reset, drops what the card
            // had pending: this status belongs to the GET RESPONSE, not to the command.
            if (reply[reply.size() - 2] != 0x61 && status != kStatusSuccess)
                throw LostAnswer(card_text::kAnswerLost + std::string("GET RESPONSE answered ") + statusHex(reply));
            // The 61 xx status is cut off before the next piece is added. If the first answer is
            // just 61 04 and the reply has 4 data bytes plus status, joined has 6 bytes.
            Bytes joined(current.begin(), current.end() - 2);
            joined.insert(joined.end(), reply.begin(), reply.end());
            if (reply[reply.size() - 2] != 0x61)
                return joined;
            // Joined now ends in the new 61 xx, so the next pass asks for the following piece.
            current = std::move(joined);
        } else if (sw1 == 0x6C && passes == 1 && commandEndsWithLe(command)) {
            // A zero fifth byte in a command longer than five bytes marks extended lengths. With
            // 6C 20, a trailing Le of 01 00 becomes 00 20; a short Le simply becomes 20. Only the
            // first pass resends, so a card that repeats 6C cannot cause a loop.
            Bytes resend = command;
            // An extended Le is two bytes: the card's length goes into the low one.
            if (resend.size() > 5 && resend[4] == 0)
                resend[resend.size() - 2] = 0;
            resend.back() = sw2;
            current = send(resend);
        } else {
            if (sw1 == 0x6C)
                notes.push_back({false, "Wrong length answer (6C " + hexByte(sw2) + ") not resent"});
            else if ((sw1 << 8 | sw2) != kStatusSuccess)
                notes.push_back({false, "Card answered SW1=" + hexByte(sw1) + " SW2=" + hexByte(sw2)});
            return current;
        }
    }
    // The pieces gathered so far are dropped, so an incomplete answer is not taken for a whole
    // one.
    notes.push_back(
        {true, "GET RESPONSE chain exceeded " + std::to_string(card_timing::kMaxResponsePasses) + " passes"});
    return {};
}

// One blocking call on the session: it holds the session's mutex, and the last call in or
// waiting for it carries out a close that was asked for meanwhile.
class PcscSession::Call {
public:
    // Counted before waiting for the mutex, so release() also sees calls that are still queued.
    explicit Call(PcscSession& session) : m_session(session)
    {
        {
            std::lock_guard lock(m_session.m_waitMutex);
            ++m_session.m_calls;
        }
        m_lock = std::unique_lock(m_session.m_mutex);
    }
    // The count and the pending flag are read under one lock, so exactly one call takes over the
    // close. m_lock is a member and is freed after this body, so close() still runs under the
    // session's mutex.
    ~Call()
    {
        bool closeNow = false;
        {
            std::lock_guard lock(m_session.m_waitMutex);
            closeNow = --m_session.m_calls == 0 && std::exchange(m_session.m_closePending, false);
        }
        if (closeNow)
            m_session.close();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    PcscSession& m_session;
    std::unique_lock<std::mutex> m_lock;
};

PcscSession::PcscSession(std::shared_ptr<PcscApi> pcsc, std::string reader, std::uint32_t protocols)
    : m_pcsc(std::move(pcsc)), m_reader(std::move(reader)), m_protocols(protocols)
{
}

// No call is in the session now (each holds a reference): what it still holds goes, so
// that no handle of this program stays in the PC/SC service after its owner.
PcscSession::~PcscSession()
{
    close();
}

bool PcscSession::released()
{
    std::lock_guard lock(m_waitMutex);
    return m_released;
}

// Starts by dropping whatever an earlier open left. A failure closes the partial state before it
// is rethrown, so the session is either fully open or empty.
void PcscSession::open()
{
    const Call call(*this);
    close();
    // Let go before this call got a thread: it would only wait for nothing.
    if (released())
        throw CardHeldElsewhere();
    for (int attempt = 0;; ++attempt) {
        m_context = m_pcsc->establishContext();
        try {
            const Connection opened = m_pcsc->connect(*m_context, m_reader, m_protocols);
            holdTransaction(opened);
            // Stored only once the transaction is held, so close() can rely on a set m_connection
            // having one to end.
            m_connection = opened;
            return;
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            close();
            // A context made before the service restarted is useless, so one retry begins with a
            // new one. CardHeldElsewhere carries no PC/SC code and is not retried.
            if (attempt == 0 && isServiceGone(failure))
                continue;
            throw;
        }
    }
}

// Publishes the connection in m_waiting during the blocking wait, so that release() can end it
// from another thread by disconnecting. Returning normally means that the transaction is held and
// the session was not released.
void PcscSession::holdTransaction(const Connection& opened)
{
    {
        std::lock_guard lock(m_waitMutex);
        if (m_released) {
            disconnectQuietly(*m_pcsc, opened, PcscApi::Disposition::leaveCard);
            throw CardHeldElsewhere();
        }
        m_waiting = opened;
    }
    std::exception_ptr failure;
    try {
        m_pcsc->beginTransaction(opened);
    } catch (...) {
        failure = std::current_exception();
    }
    bool stillOurs = false;
    bool gaveUp = false;
    {
        std::lock_guard lock(m_waitMutex);
        // Whoever empties m_waiting owns the disconnect. If release() took it, the handle is
        // already being dropped there and must not be disconnected twice.
        stillOurs = m_waiting.has_value();
        m_waiting.reset();
        gaveUp = m_released;
    }
    // A transaction won after the release is given up as well, since the owner no longer wants it.
    if (!failure && !gaveUp)
        return;
    if (stillOurs)
        disconnectQuietly(*m_pcsc, opened, PcscApi::Disposition::leaveCard);
    // The release takes precedence: the PC/SC error caused by its disconnect is reported as
    // CardHeldElsewhere.
    if (gaveUp)
        throw CardHeldElsewhere();
    std::rethrow_exception(failure);
}

// Marks the session as let go, after which open() throws and exchange() refuses to send. With
// endWait false, a running wait for the transaction goes on until it ends by itself.
void PcscSession::release(bool endWait)
{
    std::optional<Connection> waited;
    bool closeNow = false;
    {
        std::lock_guard lock(m_waitMutex);
        m_released = true;
        if (endWait)
            waited = std::exchange(m_waiting, std::nullopt);
        // With calls inside or queued, the close is left to the last of them, so this does not
        // block on the session's mutex.
        if (m_calls > 0)
            m_closePending = true;
        else
            closeNow = true;
    }
    // Done outside m_waitMutex, because a disconnect blocks and the woken call needs that mutex to
    // go on.
    if (waited)
        disconnectQuietly(*m_pcsc, *waited, PcscApi::Disposition::leaveCard);
    if (closeNow) {
        std::lock_guard lock(m_mutex);
        close();
    }
}

// Undoes open() in reverse order: transaction, connection, context. Each step swallows its failure
// so that the next still runs, and clearing both members makes a second call harmless. Outside the
// destructor, the caller must hold m_mutex.
void PcscSession::close()
{
    if (m_connection) {
        try {
            m_pcsc->endTransaction(*m_connection, PcscApi::Disposition::leaveCard);
        } catch (const std::exception&) {
        }
        disconnectQuietly(*m_pcsc, *m_connection, PcscApi::Disposition::leaveCard);
    }
    if (m_context) {
        try {
            m_pcsc->releaseContext(*m_context);
        } catch (const std::exception&) {
        }
    }
    m_connection.reset();
    m_context.reset();
}

void PcscSession::resetAndClose()
{
    const Call call(*this);
    std::exception_ptr failure;
    if (m_connection) {
        try {
            m_pcsc->disconnect(*m_connection, PcscApi::Disposition::resetCard);
        } catch (...) {
            failure = std::current_exception();
        }
        // Cleared even after a failed reset, so close() only releases the context and does not
        // disconnect this handle again.
        m_connection.reset();
    }
    close();
    // Rethrown last, so the caller learns that the reset failed though the session is closed.
    if (failure)
        std::rethrow_exception(failure);
}

// Sends one command and its continuations under a single hold of the mutex, so no other call of
// this session comes between them. The result tells whether the command certainly went undelivered
// and whether the connection is still open.
SessionExchange PcscSession::exchange(const Bytes& command, bool closeAfter)
{
    const Call call(*this);
    SessionExchange done;
    if (!m_connection || released()) {
        // Closed under this call by one that timed out, or let go by its owner: nothing
        // went to the card.
        done.failure = std::make_exception_ptr(std::runtime_error("The card connection was closed"));
        done.notDelivered = true;
        done.open = m_connection.has_value();
        return done;
    }
    Bytes first;
    try {
        first = m_pcsc->transmit(*m_connection, command);
    } catch (const PcscError& e) {
        // Must be decided from the code before the error is wrapped: notDelivered tells the caller
        // that the card did not see the command.
        done.notDelivered = transmitNeverReachedTheCard(e.code());
        // The service died under the call: the command may have reached the card.
        done.failure = e.code() == PcscApi::kCommError
            ? std::make_exception_ptr(LostAnswer(card_text::kSentAnswerLost + std::string(e.what()), e.code()))
            : std::current_exception();
        close();
        return done;
    } catch (...) {
        done.failure = std::current_exception();
        close();
        return done;
    }
    // From here the card has answered the first transmit, so a PC/SC failure means a lost answer
    // and notDelivered is not set.
    try {
        const Connection& open = *m_connection;
        const auto send = [this, &open](const Bytes& next) { return m_pcsc->transmit(open, next); };
        done.raw = collectResponse(command, send, std::move(first), done.notes);
    } catch (const PcscError& e) {
        // A reset or a lost service under a continuation leaves the connection stale.
        done.failure = std::make_exception_ptr(LostAnswer(card_text::kAnswerLost + std::string(e.what()), e.code()));
        close();
    } catch (...) {
        // Failures that are not a PcscError leave the connection open, unless closeAfter asks for
        // the close.
        done.failure = std::current_exception();
    }
    if (closeAfter)
        close();
    // Read after the possible closes, so it reports the state the next call will find.
    done.open = m_connection.has_value();
    return done;
}

} // namespace orvane
