#pragma once

#include "async/Async.h"
#include "card/Pcsc.h"

#include <QThreadPool>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The PC/SC side of the card backend's transport: the session that one card operation holds
// (context, connection, transaction), the blocking calls on it, the collection of a chained
// answer, and the PC/SC calls as tasks on workers. CardServiceDesktop drives it from the loop.
namespace orvane {

// The PC/SC calls that can wait without bound for another connection's transaction (a
// connect, a transaction's begin) run on threads of their own: however many of them wait, the
// program's workers stay free for the calls that end our own transaction and for file writes.
QThreadPool* cardWaits();

// Each PC/SC call on a worker of its own. Plain functions (not coroutines) taking their
// non-trivial arguments by reference, so that `co_await pcscX(...)` creates no temporary
// with a destructor inside the co_await expression (GCC 12 can destroy such temporaries
// twice); the copies the worker needs are made inside, in the lambda's captures.
Task<PcscApi::Context> pcscEstablish(const std::shared_ptr<PcscApi>& pcsc);
Task<> pcscRelease(const std::shared_ptr<PcscApi>& pcsc, PcscApi::Context context);
Task<std::vector<std::string>> pcscList(const std::shared_ptr<PcscApi>& pcsc, PcscApi::Context context);
Task<PcscApi::Connection> pcscConnect(const std::shared_ptr<PcscApi>& pcsc, PcscApi::Context context,
                                      const std::string& reader,
                                      std::uint32_t protocols = PcscApi::kProtocolT0 | PcscApi::kProtocolT1);
Task<> pcscDisconnect(const std::shared_ptr<PcscApi>& pcsc, PcscApi::Connection connection,
                      PcscApi::Disposition disposition);

std::optional<std::uint32_t> pcscCodeOf(std::exception_ptr error);
bool isServiceGone(std::exception_ptr error);

// What a worker's exchange has to say, logged on the loop once it has returned.
struct ExchangeNote {
    bool error = false;
    std::string text;
};

// The card had the command and may have run it, and its answer did not come whole: a
// continuation failed, or the PC/SC service went away under the call. Never sent again.
class LostAnswer : public std::runtime_error {
public:
    explicit LostAnswer(const std::string& cause, std::optional<std::uint32_t> code = std::nullopt)
        : std::runtime_error(cause), m_code(code)
    {
    }
    std::optional<std::uint32_t> code() const { return m_code; }

private:
    std::optional<std::uint32_t> m_code;
};

// Another program held the card for longer than this program waits.
class CardHeldElsewhere : public std::runtime_error {
public:
    CardHeldElsewhere();
};

// The complete answer of a command: GET RESPONSE continuations, and one resend with the
// card's length after 6C, only for a command that carries Le. A continuation that does not
// end in 90 00 (or another 61 xx) is a lost answer. Blocking.
Bytes collectResponse(const Bytes& command, const std::function<Bytes(const Bytes&)>& send, Bytes firstAnswer,
                      std::vector<ExchangeNote>& notes);

// True for a failed transmit that never reached the card, so that sending the command again
// cannot make the card run it twice. pcsc-lite answers SCARD_W_RESET_CARD from its check of
// the reader's state before the command goes to the reader, and SCARD_E_NO_SERVICE when the
// service cannot be reached as the call starts. A service that dies under the call ends it
// with SCARD_F_COMM_ERROR ("RPC transport error") after the command went out: the card may
// have it, so that one, like every other failure, is never resent.
bool transmitNeverReachedTheCard(std::uint32_t code);

// What one worker call on a session gives back to the loop.
struct SessionExchange {
    Bytes raw;
    std::vector<ExchangeNote> notes;
    std::exception_ptr failure;
    // The command's own first transmit failed before the command reached the card.
    bool notDelivered = false;
    // The session is still open after the call.
    bool open = false;
};

// One context, connection and PC/SC transaction for the exchanges of one card operation (or
// of one exchange): no other program's command reaches the card while it is open, and the
// card keeps the applet selected and the PIN verified at the operation's start. Its blocking
// calls run on workers, one at a time. Once its owner lets it go (`release`) it is never
// opened again and sends nothing more; whatever it still holds is closed by the last call in
// it, or at the latest when the last reference to it goes. Shared between the loop and the
// workers through a shared_ptr.
class PcscSession {
public:
    PcscSession(std::shared_ptr<PcscApi> pcsc, std::string reader, std::uint32_t protocols);
    ~PcscSession();
    PcscSession(const PcscSession&) = delete;
    PcscSession& operator=(const PcscSession&) = delete;

    const std::string& reader() const { return m_reader; }

    // Context, connection, transaction; one more try on a new context when the service went
    // away (a restarted service invalidates every context). Fails with CardHeldElsewhere once
    // released. Blocking.
    void open();
    // The command once on the open session, then its continuations; closeAfter: the session
    // closes at the end of the call. Nothing is sent once the session is released. Blocking.
    SessionExchange exchange(const Bytes& command, bool closeAfter);
    // The reset goes with the disconnect while the transaction is still held, so that no
    // other program's transaction can begin in between. Blocking.
    void resetAndClose();
    // The owner lets the session go: closed now when no call is in it or waiting for it, else
    // by the last such call as it ends, so that a worker never waits here for a call that may
    // wait itself (for another program's transaction, or for a worker to end ours).
    // endWait: a wait for the transaction is ended by disconnecting the connection that
    // waits (not under the session's mutex, which the waiting call holds).
    void release(bool endWait);

    // Loop only: the last call left the session open.
    bool openOnLoop = false;

private:
    using Context = PcscApi::Context;
    using Connection = PcscApi::Connection;
    class Call;

    bool released();
    void holdTransaction(const Connection& opened);
    void close();

    const std::shared_ptr<PcscApi> m_pcsc;
    const std::string m_reader;
    const std::uint32_t m_protocols;
    // Held by the call in the session: its calls run one at a time.
    std::mutex m_mutex;
    std::optional<Context> m_context;
    std::optional<Connection> m_connection; // open and holding its transaction
    // Guards what follows, which the loop's release reads while a call holds m_mutex.
    std::mutex m_waitMutex;
    // While the transaction is waited for: the connection, so that a release can end the wait.
    std::optional<Connection> m_waiting;
    bool m_released = false;
    // The calls in the session or waiting for it, and a close asked for while there were any.
    int m_calls = 0;
    bool m_closePending = false;
};

} // namespace orvane
