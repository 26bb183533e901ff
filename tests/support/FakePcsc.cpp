/*
 * Plays a PC/SC service out of maps and sets guarded by one mutex. Each PcscApi call counts itself
 * in flight, takes the lock and passes through enter, which logs it, holds it while its operation
 * hangs and throws a prepared failure; only then are handles, transactions and cards checked.
 * Hangs and transaction waits share one condition variable, and each waiter rechecks its own
 * predicate. Card answers and reset hooks run with the mutex free, so they may call back into this
 * object. The secret store at the end is a plain map behind coroutines.
 */
#include "support/FakePcsc.h"

#include <algorithm>
#include <cstdio>

namespace orvane::test {

std::string FakePcsc::describe(std::uint32_t code)
{
    char text[32];
    std::snprintf(text, sizeof text, "PC/SC error 0x%08X", code);
    return text;
}

void FakePcsc::addReader(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    if (std::find(m_readers.begin(), m_readers.end(), name) == m_readers.end())
        m_readers.push_back(name);
}

// The card goes with its reader, so a reader added again under this name starts empty. Open
// connections stay in the table, and their next transmit finds no card and throws kRemovedCard.
void FakePcsc::removeReader(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    std::erase(m_readers, name);
    m_cards.erase(name);
}

void FakePcsc::insertCard(const std::string& reader, Card card)
{
    std::lock_guard lock(m_mutex);
    m_cards[reader] = std::move(card);
}

// Connections survive this: transmit and beginTransaction on them report kRemovedCard, while a new
// connect reports kNoSmartcard.
void FakePcsc::removeCard(const std::string& reader)
{
    std::lock_guard lock(m_mutex);
    m_cards.erase(reader);
}

// A second call for the same operation replaces the earlier code and count; failures do not queue
// up.
void FakePcsc::fail(Op op, std::uint32_t code, int times)
{
    std::lock_guard lock(m_mutex);
    m_failures[op] = Failure{code, times};
}

void FakePcsc::failConnect(const std::string& reader, std::uint32_t code, int times)
{
    std::lock_guard lock(m_mutex);
    m_connectFailures[reader] = Failure{code, times};
}

void FakePcsc::clearFailures()
{
    std::lock_guard lock(m_mutex);
    m_failures.clear();
    m_connectFailures.clear();
}

void FakePcsc::hang(Op op)
{
    std::lock_guard lock(m_mutex);
    m_hung.insert(op);
}

// Wakes every waiter, also those waiting for a transaction or held in another hang; these find
// their predicate still true and sleep on.
void FakePcsc::releaseHang(Op op)
{
    {
        std::lock_guard lock(m_mutex);
        m_hung.erase(op);
    }
    m_released.notify_all();
}

// Lifts hangs only. A call that waits for another connection's transaction stays blocked until
// that transaction ends.
void FakePcsc::releaseAll()
{
    {
        std::lock_guard lock(m_mutex);
        m_hung.clear();
    }
    m_released.notify_all();
}

FakePcsc::Flight::Flight(FakePcsc& pcsc) : m_pcsc(pcsc)
{
    std::lock_guard lock(m_pcsc.m_mutex);
    ++m_pcsc.m_inFlight;
}

// Takes the mutex itself, and std::mutex is not recursive: if the calling method still held its
// lock here, the thread would deadlock. Hence the order of the two declarations in each call.
FakePcsc::Flight::~Flight()
{
    std::lock_guard lock(m_pcsc.m_mutex);
    --m_pcsc.m_inFlight;
}

int FakePcsc::inFlight() const
{
    std::lock_guard lock(m_mutex);
    return m_inFlight;
}

// Evaluates each waiter's predicate now instead of counting list entries, because a released
// thread stays in the list until it has woken up and regained the mutex.
int FakePcsc::hanging() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(
        std::count_if(m_waits.begin(), m_waits.end(), [](const auto& blocked) { return blocked(); }));
}

std::vector<FakePcsc::Call> FakePcsc::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// Holds commands in the order they were logged, including those that then failed or are still
// hanging, since enter logs before it waits or throws.
std::vector<Bytes> FakePcsc::transmitted() const
{
    std::lock_guard lock(m_mutex);
    std::vector<Bytes> out;
    for (const auto& call : m_calls)
        if (call.op == Op::transmit)
            out.push_back(call.command);
    return out;
}

int FakePcsc::count(Op op) const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count_if(m_calls.begin(), m_calls.end(), [op](const Call& c) { return c.op == op; }));
}

void FakePcsc::clearCalls()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

int FakePcsc::openContexts() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_contexts.size());
}

int FakePcsc::openConnections() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_connections.size());
}

void FakePcsc::takeFailure(std::optional<Failure>& failure)
{
    if (!failure)
        return;
    const std::uint32_t code = failure->code;
    throw PcscError(code, describe(code));
}

// Needs the mutex held through `lock`, which is let go during a hang. Other calls can change the
// tables meanwhile, so callers check contexts, cards and transactions after this returns.
void FakePcsc::enter(std::unique_lock<std::mutex>& lock, Call call)
{
    const Op op = call.op;
    const std::string reader = call.reader;
    m_calls.push_back(std::move(call));
    // The hang comes before the failure lookup, so a failure switched on while the call hangs
    // still hits it.
    waitWhile(lock, [this, op] { return m_hung.contains(op); });
    std::optional<Failure> failure;
    auto take = [&failure](auto& map, const auto& key) {
        const auto it = map.find(key);
        if (it == map.end())
            return;
        failure = it->second;
        // A positive count is used up call by call: with times 2 the first call leaves 1, the
        // second reaches 0 and removes the entry, and the third succeeds. A negative count is
        // never touched.
        if (it->second.times > 0 && --it->second.times == 0)
            map.erase(it);
    };
    take(m_failures, op);
    // A failure for connect as a whole wins, and the reader's own count is then not used up.
    if (!failure && op == Op::connect)
        take(m_connectFailures, reader);
    takeFailure(failure);
}

PcscApi::Context FakePcsc::establishContext()
{
    const Flight flight(*this); // declared before the lock: it ends after the lock is let go
    std::unique_lock lock(m_mutex);
    enter(lock, Call{Op::establish});
    // Contexts and connections draw from one counter starting at 100, so a first context gets 100,
    // its first connection 101, and no handle value is given out twice.
    const Context context = m_nextHandle++;
    m_contexts.insert(context);
    return context;
}

// When a failure is switched on, enter throws before the erase and the context stays counted as
// open, unlike disconnect, which drops its connection first.
void FakePcsc::releaseContext(Context context)
{
    const Flight flight(*this); // declared before the lock: it ends after the lock is let go
    std::unique_lock lock(m_mutex);
    enter(lock, Call{Op::release});
    m_contexts.erase(context);
}

std::vector<std::string> FakePcsc::listReaders(Context context)
{
    const Flight flight(*this); // declared before the lock: it ends after the lock is let go
    std::unique_lock lock(m_mutex);
    enter(lock, Call{Op::list});
    if (!m_contexts.contains(context))
        throw PcscError(kInvalidHandle, describe(kInvalidHandle));
    return m_readers;
}

PcscApi::Connection FakePcsc::connect(Context context, const std::string& reader, std::uint32_t protocols)
{
    const Flight flight(*this); // declared before the lock: it ends after the lock is let go
    std::unique_lock lock(m_mutex);
    Call call{Op::connect, reader};
    call.protocols = protocols;
    enter(lock, std::move(call));
    if (!m_contexts.contains(context))
        throw PcscError(kInvalidHandle, describe(kInvalidHandle));
    if (std::find(m_readers.begin(), m_readers.end(), reader) == m_readers.end())
        throw PcscError(kUnknownReader, describe(kUnknownReader));
    // As pcsc-lite: a connection waits while another one holds a transaction on the reader.
    waitForTransaction(lock, std::nullopt, reader);
    // Looked up after the wait, so a card removed while another connection held the transaction
    // gives kNoSmartcard.
    if (!m_cards.contains(reader))
        throw PcscError(kNoSmartcard, describe(kNoSmartcard));
    const std::intptr_t handle = m_nextHandle++;
    m_connections[handle] = reader;
    return {handle, kProtocolT1};
}

Bytes FakePcsc::transmit(const Connection& connection, const Bytes& command)
{
    const Flight flight(*this); // declared before the lock: it ends after the lock is let go
    std::unique_lock lock(m_mutex);
    // The lookup before enter only supplies the reader name for the log; an unknown handle is
    // logged with an empty name. Whether the connection still exists is decided after the hang, by
    // waitForTransaction.
    const auto it = m_connections.find(connection.handle);
    const std::string reader = it == m_connections.end() ? std::string() : it->second;
    Call call{Op::transmit, reader, command};
    enter(lock, std::move(call));
    if (!waitForTransaction(lock, connection.handle, reader))
        throw PcscError(kInvalidHandle, describe(kInvalidHandle));
    if (m_resetConnections.contains(connection.handle))
        throw PcscError(kResetCard, describe(kResetCard));
    const auto card = m_cards.find(reader);
    if (card == m_cards.end())
        throw PcscError(kRemovedCard, describe(kRemovedCard));
    // The card function is copied and called unlocked: another thread may remove the card
    // meanwhile, and the function itself may use this object, for example to reset the card,
    // without deadlocking.
    Card answer = card->second;
    lock.unlock();
    return answer(command);
}

void FakePcsc::disconnect(const Connection& connection, Disposition disposition)
{
    std::function<void()> hook;
    {
        const Flight flight(*this); // declared before the lock: it ends after the lock is let go
        std::unique_lock lock(m_mutex);
        const auto it = m_connections.find(connection.handle);
        const std::string reader = it == m_connections.end() ? std::string() : it->second;
        Call call{Op::disconnect, reader};
        call.disposition = disposition;
        // The connection and its transaction go before enter, so they are gone even if this call
        // hangs or fails. The reader name and the transaction's owner have to be read before that.
        m_connections.erase(connection.handle);
        m_resetConnections.erase(connection.handle);
        const auto held = m_transactions.find(reader);
        const bool othersTransaction = held != m_transactions.end() && held->second != connection.handle;
        if (held != m_transactions.end() && !othersTransaction)
            m_transactions.erase(held);
        // Wakes calls waiting for the ended transaction, and also calls waiting on this very
        // connection, which then fail with kInvalidHandle.
        m_released.notify_all();
        enter(lock, std::move(call));
        // As pcsc-lite: a reset asked for under another connection's transaction is not done.
        if (disposition == Disposition::resetCard && !reader.empty() && !othersTransaction)
            hook = markReset(reader);
    }
    if (hook)
        hook();
}

void FakePcsc::beginTransaction(const Connection& connection)
{
    const Flight flight(*this); // declared before the lock: it ends after the lock is let go
    std::unique_lock lock(m_mutex);
    const auto it = m_connections.find(connection.handle);
    const std::string reader = it == m_connections.end() ? std::string() : it->second;
    enter(lock, Call{Op::beginTransaction, reader});
    if (!waitForTransaction(lock, connection.handle, reader))
        throw PcscError(kInvalidHandle, describe(kInvalidHandle));
    if (m_resetConnections.contains(connection.handle))
        throw PcscError(kResetCard, describe(kResetCard));
    if (!m_cards.contains(reader))
        throw PcscError(kRemovedCard, describe(kRemovedCard));
    // Beginning again on the holding connection passes the wait and stores the same handle.
    // Nesting is not counted, so one endTransaction frees the reader.
    m_transactions[reader] = connection.handle;
}

void FakePcsc::endTransaction(const Connection& connection, Disposition disposition)
{
    std::function<void()> hook;
    {
        const Flight flight(*this); // declared before the lock: it ends after the lock is let go
        std::unique_lock lock(m_mutex);
        const auto it = m_connections.find(connection.handle);
        const std::string reader = it == m_connections.end() ? std::string() : it->second;
        Call call{Op::endTransaction, reader};
        call.disposition = disposition;
        enter(lock, std::move(call));
        if (it == m_connections.end())
            throw PcscError(kInvalidHandle, describe(kInvalidHandle));
        // A reset connection keeps the transaction until it disconnects, as in pcsc-lite.
        if (m_resetConnections.contains(connection.handle))
            throw PcscError(kResetCard, describe(kResetCard));
        const auto held = m_transactions.find(reader);
        if (held == m_transactions.end() || held->second != connection.handle)
            throw PcscError(kNotTransacted, describe(kNotTransacted));
        m_transactions.erase(held);
        m_released.notify_all();
        // Reached only by the holder after its transaction is released. The reset marks this
        // connection too, so its next transmit throws kResetCard.
        if (disposition == Disposition::resetCard)
            hook = markReset(reader);
    }
    if (hook)
        hook();
}

bool FakePcsc::waitForTransaction(std::unique_lock<std::mutex>& lock, std::optional<std::intptr_t> handle,
                                  const std::string& reader)
{
    // Connect passes no handle: it can never be gone, and an empty optional equals no holder, so
    // it waits for any transaction. With 101 holding, a call on 101 passes while one on 102 waits.
    const auto gone = [&] { return handle && !m_connections.contains(*handle); };
    const auto free = [&] {
        const auto held = m_transactions.find(reader);
        return gone() || held == m_transactions.end() || held->second == handle;
    };
    waitWhile(lock, [&free] { return !free(); });
    return !gone();
}

void FakePcsc::waitWhile(std::unique_lock<std::mutex>& lock, const std::function<bool()>& blocked)
{
    if (!blocked())
        return;
    // The stored predicate refers to locals of the waiting call, so it must leave the list before
    // this returns.
    const auto wait = m_waits.insert(m_waits.end(), blocked);
    m_released.wait(lock, [&blocked] { return !blocked(); });
    m_waits.erase(wait);
}

// Expects the mutex to be held. The hook is returned as a copy, empty if none is set, because
// running it here would deadlock once it calls a locking method.
std::function<void()> FakePcsc::markReset(const std::string& reader)
{
    for (const auto& [handle, name] : m_connections)
        if (name == reader)
            m_resetConnections.insert(handle);
    const auto hook = m_resetHooks.find(reader);
    return hook == m_resetHooks.end() ? std::function<void()>() : hook->second;
}

void FakePcsc::resetCard(const std::string& reader)
{
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        hook = markReset(reader);
    }
    if (hook)
        hook();
}

void FakePcsc::onReset(const std::string& reader, std::function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_resetHooks[reader] = std::move(hook);
}

std::optional<std::intptr_t> FakePcsc::transactionHolder(const std::string& reader) const
{
    std::lock_guard lock(m_mutex);
    const auto held = m_transactions.find(reader);
    if (held == m_transactions.end())
        return std::nullopt;
    return held->second;
}

} // namespace orvane::test

namespace orvane::test {

Task<std::optional<std::string>> MemorySecretStore::read(std::string key)
{
    const auto it = m_values.find(key);
    if (it == m_values.end())
        co_return std::nullopt;
    // Hands out a copy, so the stored value can be read again.
    co_return std::optional<std::string>(std::string(it->second));
}

Task<> MemorySecretStore::write(std::string key, std::string value)
{
    m_values[key] = std::move(value);
    co_return;
}

Task<> MemorySecretStore::remove(std::string key)
{
    m_values.erase(key);
    co_return;
}

} // namespace orvane::test
