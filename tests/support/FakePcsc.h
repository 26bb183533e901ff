#pragma once

#include "card/Pcsc.h"

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane::test {

// An in-process PC/SC: readers that come and go, a card per reader answering commands,
// transactions as pcsc-lite keeps them, card resets, failure and hang switches per
// operation, and a log of every call. Thread-safe: the backend calls it from workers.
// While one connection holds a transaction on a reader, new connections, and another
// connection's transaction and transmits, wait for its end, and another connection's reset
// of the card is a plain disconnect. After a
// reset, every call on a connection opened before it fails with kResetCard.
class FakePcsc final : public PcscApi {
public:
    using Card = std::function<Bytes(const Bytes&)>;
    // An end of a transaction that this connection does not hold.
    static constexpr std::uint32_t kNotTransacted = 0x80100016;
    enum class Op { establish, release, list, connect, transmit, disconnect, beginTransaction, endTransaction };

    struct Call {
        explicit Call(Op o, std::string r = {}, Bytes c = {}) : op(o), reader(std::move(r)), command(std::move(c)) {}
        Op op;
        std::string reader;                               // connect, transmit, disconnect
        Bytes command;                                    // transmit
        Disposition disposition = Disposition::leaveCard; // disconnect, endTransaction
        std::uint32_t protocols = 0;                      // connect
    };

    void addReader(const std::string& name);
    void removeReader(const std::string& name);
    void insertCard(const std::string& reader, Card card);
    void removeCard(const std::string& reader);
    // The card in the reader is reset (by another program, or a glitch): every open
    // connection to it sees kResetCard from now on, and the reader's hook runs.
    void resetCard(const std::string& reader);
    // Runs at every reset of the card in that reader (the card's own warm reset).
    void onReset(const std::string& reader, std::function<void()> hook);
    // The connection that holds the reader's transaction, if any.
    std::optional<std::intptr_t> transactionHolder(const std::string& reader) const;

    // The next `times` calls of op fail with the code (times < 0: every call until cleared).
    void fail(Op op, std::uint32_t code, int times = -1);
    // Fails connect to one reader only.
    void failConnect(const std::string& reader, std::uint32_t code, int times = -1);
    void clearFailures();

    // Calls of op block until released (the call then goes on as usual).
    void hang(Op op);
    void releaseHang(Op op);
    void releaseAll();
    // Calls blocked now: in a hang, or waiting for another connection's transaction.
    int hanging() const;
    // Calls entered and not yet returned (hung ones included).
    int inFlight() const;

    std::vector<Call> calls() const;
    std::vector<Bytes> transmitted() const;
    int count(Op op) const;
    void clearCalls();
    int openContexts() const;
    int openConnections() const;

    Context establishContext() override;
    void releaseContext(Context context) override;
    std::vector<std::string> listReaders(Context context) override;
    Connection connect(Context context, const std::string& reader, std::uint32_t protocols) override;
    Bytes transmit(const Connection& connection, const Bytes& command) override;
    void disconnect(const Connection& connection, Disposition disposition) override;
    void beginTransaction(const Connection& connection) override;
    void endTransaction(const Connection& connection, Disposition disposition) override;

    static std::string describe(std::uint32_t code);

private:
    struct Failure {
        std::uint32_t code;
        int times;
    };
    // Counts a call in flight for the whole of its run, up to its return or throw.
    class Flight final {
    public:
        explicit Flight(FakePcsc& pcsc);
        ~Flight();
        Flight(const Flight&) = delete;
        Flight& operator=(const Flight&) = delete;

    private:
        FakePcsc& m_pcsc;
    };
    // Logs the call, waits out a hang, and throws a switched-on failure.
    void enter(std::unique_lock<std::mutex>& lock, Call call);
    static void takeFailure(std::optional<Failure>& failure);
    // Waits while another connection than `handle` holds the reader's transaction; false
    // when that connection went meanwhile.
    bool waitForTransaction(std::unique_lock<std::mutex>& lock, std::optional<std::intptr_t> handle,
                            const std::string& reader);
    // Waits while blocked() holds. The wait counts as hanging only while it holds, so a
    // released call that has not woken up yet is no longer hanging.
    void waitWhile(std::unique_lock<std::mutex>& lock, const std::function<bool()>& blocked);
    // Marks the reader's connections reset and hands back its hook, to run unlocked.
    std::function<void()> markReset(const std::string& reader);

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::vector<std::string> m_readers;
    std::map<std::string, Card> m_cards;
    std::map<Op, Failure> m_failures;
    std::map<std::string, Failure> m_connectFailures;
    std::set<Op> m_hung;
    // What each waiting call waits for, true while it still has to wait; read under m_mutex.
    std::list<std::function<bool()>> m_waits;
    int m_inFlight = 0;
    std::vector<Call> m_calls;
    std::set<Context> m_contexts;
    std::map<std::intptr_t, std::string> m_connections;
    std::set<std::intptr_t> m_resetConnections;
    std::map<std::string, std::intptr_t> m_transactions;
    std::map<std::string, std::function<void()>> m_resetHooks;
    std::intptr_t m_nextHandle = 100;
};

} // namespace orvane::test

#include "async/Async.h"
#include "services/storage/SecretStore.h"
#include "support/Wait.h"

#include <chrono>
#include <exception>
#include <memory>

namespace orvane::test {

// The platform secret store in memory, for SecureStorage over nothing real.
class MemorySecretStore final : public SecretStore {
public:
    Task<std::optional<std::string>> read(std::string key) override;
    Task<> write(std::string key, std::string value) override;
    Task<> remove(std::string key) override;
    bool holds(const std::string& key) const { return m_values.contains(key); }

private:
    std::map<std::string, std::string> m_values;
};

// Tasks of Pending started and not yet ended, so that a fixture can wait for all of them.
inline int& pendingTasksRunning()
{
    static int running = 0;
    return running;
}

// A task started now and looked at later: done() once it ended, get() its outcome.
template <typename T>
class Pending {
    struct State {
        bool done = false;
        std::exception_ptr error;
        std::optional<T> value;
    };

public:
    explicit Pending(Task<T> task) : m_state(std::make_shared<State>())
    {
        ++pendingTasksRunning();
        run(std::move(task), m_state);
    }
    bool done() const { return m_state->done; }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        auto state = m_state;
        return waitUntil([state] { return state->done; }, limit);
    }
    T get() const requires std::copy_constructible<T>
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        return *m_state->value;
    }
    // The outcome moved out, for move-only values.
    T take() const
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        return std::move(*m_state->value);
    }

private:
    static Task<> run(Task<T> task, std::shared_ptr<State> state)
    {
        try {
            T value = co_await task;
            state->value.emplace(std::move(value));
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
        --pendingTasksRunning();
    }
    std::shared_ptr<State> m_state;
};

} // namespace orvane::test
