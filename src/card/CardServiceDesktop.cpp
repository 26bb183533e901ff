/*
 * Finds smart-card readers through PC/SC, tracks which of them hold a card, and carries APDU
 * commands to the selected one. Monitoring runs on a timer that is armed anew after a tick: the
 * tick refreshes the reader list, probes the entries and publishes what changed. A command goes
 * from transmit through exchange to a PcscSession on a worker, and comes back as a response or as
 * a CardTransportError. Both paths share the selected reader, the entries and the busy flag, so a
 * tick that falls into an exchange is skipped. The methods are coroutines on one loop, so members
 * may have changed after a co_await.
 */
#include "card/CardServiceDesktop.h"

#include "async/Timeout.h"
#include "base/Text.h"
#include "card/PcscSession.h"
#include "services/storage/SecureStorageService.h"

#include <QDebug>
#include <QString>

#include <algorithm>
#include <coroutine>
#include <cstdio>
#include <mutex>
#include <utility>

namespace orvane {
namespace {

void logInfo(const std::string& line)
{
    qInfo().noquote() << QString::fromStdString("[CardServiceDesktop] " + line);
}
void logWarning(const std::string& line)
{
    qWarning().noquote() << QString::fromStdString("[CardServiceDesktop] " + line);
}
void logError(const std::string& line)
{
    qCritical().noquote() << QString::fromStdString("[CardServiceDesktop] " + line);
}

// Pads with zeros to at least `digits` places: 0x6A82 with 4 digits in lower case gives "6a82".
// The buffer has room for the eight digits of a 32-bit value, and snprintf would cut a wider
// request short.
std::string hex(std::uint32_t value, int digits, bool upper)
{
    char text[16];
    std::snprintf(text, sizeof text, upper ? "%0*X" : "%0*x", digits, value);
    return text;
}

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

CardServiceDesktop::~CardServiceDesktop() = default;

void CardServiceDesktop::holdConnection()
{
    m_holding = true;
}

void CardServiceDesktop::releaseConnection()
{
    // Lowered before the session is dropped, so the next exchange builds a connection of its own
    // instead of keeping one for the hold.
    m_holding = false;
    dropHeldConnection();
}

void CardServiceDesktop::dropHeldConnection()
{
    // The member is emptied first, so no later exchange can pick up a session that is on its way
    // out. Without endWait, a wait for the transaction is left to run its course.
    if (std::shared_ptr<PcscSession> held = std::exchange(m_held, nullptr))
        releaseSession(std::move(held), false);
}

// Lets the session go on a worker: it is closed there, or by the call still in it as that
// ends, and never opened again. endWait first ends a wait for the transaction.
void CardServiceDesktop::releaseSession(std::shared_ptr<PcscSession> session, bool endWait)
{
    // Still within a hold, the next exchange must build a new session, because a released one is
    // not opened again.
    if (m_held == session)
        m_held.reset();
    // The lambda captures nothing and takes the session as a parameter: a coroutine keeps its
    // parameters in its frame, whereas captures would die with the closure when this function
    // returns.
    auto releasing = [](std::shared_ptr<PcscSession> ending, bool endingWait) -> Task<> {
        Task<> work = runOnWorker([ending, endingWait] { ending->release(endingWait); });
        co_await work;
    };
    spawn(releasing(std::move(session), endWait), "CARD_ERROR", "CardServiceDesktop.releaseSession");
}

CardTransportError::CardTransportError(const std::string& cause, Kind kind, std::optional<std::uint32_t> pcscCode)
    : std::runtime_error(card_text::kFailedToSendCommand + cause), m_kind(kind), m_pcscCode(pcscCode)
{
}

std::string CardTransportError::errorLogCode() const
{
    // A PC/SC code takes precedence over the kind. A busy failure carries the sharing-violation
    // code, so it is logged by that code and not by a kind name.
    if (m_pcscCode)
        return "0x" + hex(*m_pcscCode, 8, true);
    switch (m_kind) {
    case Kind::timeout:
        return "CardExchangeTimeout";
    case Kind::answerLost:
        return "CardAnswerLost";
    default:
        return "CardTransportError";
    }
}

std::vector<std::string> filterReaderNames(std::vector<std::string> names)
{
    // Drops a name with a '*' anywhere in it, and one that contains the virtual reader's name in
    // any letter case: "Windows Hello for Business 1" goes. The order of the remaining names is
    // kept.
    std::erase_if(names, [](const std::string& name) {
        if (name.find('*') != std::string::npos)
            return true;
        const QString lower = QString::fromStdString(name).toLower();
        return lower.contains(QString::fromLatin1(card_text::kVirtualReaderName));
    });
    return names;
}

bool commandEndsWithLe(const Bytes& command)
{
    const std::size_t size = command.size();
    if (size == 5)
        return true; // case 2, short Le
    // Four bytes are a bare header (case 1), which has no Le.
    if (size < 6)
        return false;
    // A fifth byte other than zero is a short Lc. 00 A4 04 00 05 with five data bytes has 10 bytes
    // and no Le; with one more byte it has 11 = 5 + 5 + 1, so the last one is Le.
    if (command[4] != 0) {
        const std::size_t lc = command[4];
        return size == 5 + lc + 1; // case 4 short
    }
    if (size == 7)
        return true; // case 2 extended
    const std::size_t lc = static_cast<std::size_t>(command[5]) << 8 | command[6];
    return size == 7 + lc + 2; // case 4 extended
}

CardServiceDesktop::CardServiceDesktop(std::shared_ptr<PcscApi> pcsc, std::shared_ptr<Scheduler> scheduler,
                                       StorageProvider storage, MonotonicClock monotonic)
    : m_pcsc(std::move(pcsc))
    , m_scheduler(std::move(scheduler))
    , m_storage(std::move(storage))
    , m_monotonic(std::move(monotonic))
{
}

// ---- PC/SC plumbing -------------------------------------------------------------------

template <typename R>
Task<R> CardServiceDesktop::withContext(std::function<Task<R>(Context)> body)
{
    // The API object is copied so that the rest of the coroutine needs no member: a call given up
    // on by its waiter may still be running when the service is gone. The body can run twice, so
    // it must bear being started over.
    auto pcsc = m_pcsc;
    for (int attempt = 0;; ++attempt) {
        // Outside the try block: a failure to establish the context goes straight to the caller,
        // without a second attempt.
        const Context context = co_await pcscEstablish(pcsc);
        // The failure is kept instead of handled in the catch block, because co_await is not
        // allowed in a handler and the context has to be released before the retry or the rethrow.
        std::exception_ptr failure;
        std::optional<R> result;
        try {
            result.emplace(co_await body(context));
        } catch (...) {
            failure = std::current_exception();
        }
        co_await pcscRelease(pcsc, context);
        // A restarted PC/SC service invalidates every context: one more try on a new one.
        if (failure && attempt == 0 && isServiceGone(failure))
            continue;
        if (failure)
            std::rethrow_exception(failure);
        // Without a failure the body has returned, so the result is set here.
        R value = std::move(*result);
        co_return value;
    }
}

Task<std::vector<std::string>> CardServiceDesktop::listOnce()
{
    auto pcsc = m_pcsc;
    // Copied now: a listing given up on at its time-out may end after this service has gone.
    const std::optional<std::string> only = m_onlyReader;
    std::function<Task<std::vector<std::string>>(Context)> body =
        [pcsc](Context context) -> Task<std::vector<std::string>> {
        std::vector<std::string> names = co_await pcscList(pcsc, context);
        co_return names;
    };
    std::vector<std::string> listed = co_await withContext(std::move(body));
    std::vector<std::string> names = filterReaderNames(std::move(listed));
    // An exact, case-sensitive match; when the allowed reader is not attached, the list comes out
    // empty.
    if (only)
        std::erase_if(names, [&only](const std::string& name) { return name != *only; });
    co_return names;
}

// ---- readers ----------------------------------------------------------------------------

Task<> CardServiceDesktop::initialize()
{
    if (m_initialized)
        co_return;
    auto self = shared_from_this(); // this service must outlive its waits
    try {
        // The readers come first because loadPersistedReader accepts a stored name only when it
        // finds it among the entries. Both steps log their own standard exceptions and return, so
        // a failed listing still ends with m_initialized set.
        co_await initializeReaders();
        co_await loadPersistedReader();
        m_initialized = true;
    } catch (const std::exception& e) {
        logError(card_text::kErrorInitializingBackend + std::string(e.what()));
        throw std::runtime_error(card_text::kFailedToInitialize + std::string(e.what()));
    }
}

Task<> CardServiceDesktop::initializeReaders()
{
    try {
        std::vector<std::string> names = co_await listOnce();
        m_entries.clear();
        for (const auto& name : names)
            m_entries.push_back({name, false});
        // This is the baseline for updateReaderList. Without it the first poll would announce
        // every reader as newly connected and add a second entry for it.
        m_knownNames = names;
        if (names.empty())
            logWarning("No card readers found");
    } catch (const std::exception& e) {
        logError(card_text::kErrorInitializingReaders + std::string(e.what()));
    }
}

Task<> CardServiceDesktop::loadPersistedReader()
{
    try {
        auto storage = m_storage();
        std::optional<std::string> stored = co_await storage->loadSelectedReader();
        if (!stored || stored->empty())
            co_return;
        if (entryOf(*stored)) {
            m_selected = *stored;
            co_return;
        }
        logWarning("Persisted reader is not attached, forgetting it: " + *stored);
        co_await storage->clearSelectedReader();
    } catch (const std::exception& e) {
        logWarning(card_text::kFailedToLoadPersisted + std::string(e.what()));
    }
}

bool CardServiceDesktop::cacheAgeBelow(std::chrono::seconds limit) const
{
    if (!m_cachedAt)
        return false;
    // The cast drops fractions: an age of 1.9 s counts as 1 and is below a limit of 2, while 2.0 s
    // is not.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(m_monotonic() - *m_cachedAt);
    return age < limit;
}

Task<std::vector<std::string>> CardServiceDesktop::listReadersWithin(std::chrono::milliseconds limit)
{
    // The age counts from the start of the listing, since the names can be no fresher than that.
    const auto takenAt = m_monotonic();
    std::optional<std::vector<std::string>> listed = co_await within(listOnce(), limit, *m_scheduler);
    if (!listed)
        logWarning("Reader listing timed out, using the cached list");
    // A time-out keeps the old names but still renews the time below, so polls do not run into a
    // hung service on each tick. An exception from the listing skips both lines and leaves the
    // cache as it was.
    m_cachedNames = listed ? std::move(*listed) : std::vector<std::string>(m_cachedNames);
    m_cachedAt = takenAt;
    co_return std::vector<std::string>(m_cachedNames);
}

Task<std::vector<std::string>> CardServiceDesktop::listReaders()
{
    // An empty cached list is not served, so a caller who sees no readers gets a new look at PC/SC
    // each time.
    if (cacheAgeBelow(card_timing::kCacheFreshness) && !m_cachedNames.empty())
        co_return std::vector<std::string>(m_cachedNames);
    auto self = shared_from_this(); // this service must outlive its waits
    try {
        std::vector<std::string> names = co_await listReadersWithin(card_timing::kListTimeout);
        // An empty listing leaves the entries alone; updateReaderList removes them, together with
        // the disconnect event.
        if (!names.empty())
            rebuildReaderEntries(names);
        co_return names;
    } catch (const std::exception& e) {
        logError(card_text::kErrorGettingReaders + std::string(e.what()));
    }
    co_return std::vector<std::string>(m_cachedNames);
}

void CardServiceDesktop::rebuildReaderEntries(const std::vector<std::string>& names)
{
    std::vector<ReaderEntry> rebuilt;
    for (const auto& name : names) {
        // The card flag is carried over, or the next presence check would report a card that never
        // left as inserted again. The pointer is good only until m_entries is replaced below.
        const ReaderEntry* old = entryOf(name);
        rebuilt.push_back({name, old && old->cardPresent});
    }
    m_entries = std::move(rebuilt);
}

Task<std::optional<std::string>> CardServiceDesktop::selectedReader() const
{
    co_return std::optional<std::string>(m_selected);
}

Task<> CardServiceDesktop::selectReader(std::string name)
{
    auto self = shared_from_this(); // this service must outlive its waits
    try {
        // Asks PC/SC and not the cache, so a reader that has just been unplugged is refused.
        std::vector<std::string> names = co_await listOnce();
        if (!contains(names, name))
            throw std::runtime_error(card_text::kReaderNotFound + name);
        // The choice takes effect before it is stored. A failed save is only logged, and the
        // choice then holds for this run.
        m_selected = name;
        try {
            auto storage = m_storage();
            co_await storage->saveSelectedReader(name);
        } catch (const std::exception& e) {
            logWarning(card_text::kFailedToPersistSelection + std::string(e.what()));
        }
    } catch (const std::exception& e) {
        logError(card_text::kErrorSelectingReader + std::string(e.what()));
        throw std::runtime_error(card_text::kFailedToSelectReader + std::string(e.what()));
    }
}

Task<std::optional<std::string>> CardServiceDesktop::findReaderWithCard(std::vector<std::string> names)
{
    auto pcsc = m_pcsc;
    std::function<Task<std::optional<std::string>>(Context)> body =
        [pcsc, names](Context context) -> Task<std::optional<std::string>> {
        for (const auto& name : names) {
            std::optional<Connection> connection;
            try {
                connection = co_await pcscConnect(pcsc, context, name);
            } catch (const std::exception&) {
                // Whatever made the connection fail, the search goes on with the next name, so
                // readers without a card end in "none" and not in an error.
                continue;
            }
            const Connection c = *connection;
            // Leaving the card as it is keeps a mere probe from resetting it.
            co_await pcscDisconnect(pcsc, c, PcscApi::Disposition::leaveCard);
            co_return std::optional<std::string>(name);
        }
        co_return std::nullopt;
    };
    std::optional<std::string> found = co_await withContext(std::move(body));
    co_return found;
}

// The pointer leads into the m_entries vector: do not keep it over a co_await or a change to the
// entries.
ReaderEntry* CardServiceDesktop::entryOf(const std::string& name)
{
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&](const ReaderEntry& e) { return e.name == name; });
    return it == m_entries.end() ? nullptr : &*it;
}

void CardServiceDesktop::recomputeAnyCardPresent()
{
    m_anyCardPresent = std::any_of(m_entries.begin(), m_entries.end(),
                                   [](const ReaderEntry& e) { return e.cardPresent; });
}

// ---- monitoring -------------------------------------------------------------------------

Task<> CardServiceDesktop::startMonitoring()
{
    if (m_monitoring)
        co_return;
    auto self = shared_from_this(); // this service must outlive its waits
    try {
        std::vector<std::string> names = co_await listReaders();
        if (names.empty()) {
            logWarning("No card readers found; polling will look again");
        } else {
            // With a reader selected, only that one is probed here; a card in another reader is
            // left to the first poll.
            std::vector<std::string> candidates = m_selected ? std::vector<std::string>{*m_selected} : names;
            std::optional<std::string> found = co_await findReaderWithCard(std::move(candidates));
            if (found) {
                if (!m_selected) {
                    m_selected = *found;
                    logInfo(card_text::kAutoSelected + *found);
                }
                if (ReaderEntry* entry = entryOf(*found))
                    entry->cardPresent = true;
                else
                    m_entries.push_back({*found, true});
                // Set before the first timer is armed, so that polling starts at the one-second
                // period and not at three.
                m_anyCardPresent = true;
                m_cardInserted.publish(*found);
            }
        }
    } catch (const std::exception& e) {
        // A failed detection does not stop the start; polling begins all the same.
        logWarning(card_text::kInitialDetectionFailed + std::string(e.what()));
    }
    if (m_monitoring)
        co_return; // another start finished while this one waited
    m_monitoring = true;
    ++m_monitorRun;
    scheduleNextPoll();
}

void CardServiceDesktop::scheduleNextPoll()
{
    // The timer is armed once per tick, not periodically, so the period follows the card state: 1
    // s with a card, 3 s without. It holds a weak pointer, so a pending timer does not keep the
    // service alive.
    m_pollTimer.cancel();
    const auto period = m_anyCardPresent ? card_timing::kPollWithCard : card_timing::kPollWithoutCard;
    std::weak_ptr<CardServiceDesktop> weak = weak_from_this();
    const std::uint64_t run = m_monitorRun;
    m_pollTimer = m_scheduler->start(period, [weak, run] {
        if (auto self = weak.lock())
            spawn(runTick(self, run), "CARD_ERROR", "CardServiceDesktop.pollReaders");
    });
}

Task<> CardServiceDesktop::runTick(std::shared_ptr<CardServiceDesktop> self, std::uint64_t run)
{
    co_await self->pollReaders();
    // If monitoring was stopped and started again while the poll waited, this tick holds run 1 and
    // the member says 2. Arming here would then replace the timer of the new run.
    if (self->m_monitoring && self->m_monitorRun == run)
        self->scheduleNextPoll();
}

void CardServiceDesktop::stopMonitoring()
{
    if (!m_monitoring)
        return;
    // This stops the pending timer only. A tick already running goes on to its end, finds
    // m_monitoring false and arms nothing.
    m_pollTimer.cancel();
    spawn(disconnectCard(), "CARD_ERROR", "CardServiceDesktop.disconnectCard");
    m_monitoring = false;
}

Task<> CardServiceDesktop::pollReaders()
{
    // A probe during an exchange would open a second connection to the card in use, so the tick is
    // dropped; the timer brings the next one.
    if (m_busy || m_polling)
        co_return;
    m_polling = true;
    auto self = shared_from_this();
    try {
        std::vector<std::string> names = m_cachedNames;
        // Ages are whole seconds, so the extra second makes "older than 5" come out right: 5.9 s
        // counts as 5 and uses the cache, 6.0 s lists again.
        if (!m_cachedAt || !cacheAgeBelow(card_timing::kPollCacheAge + std::chrono::seconds(1))) {
            try {
                names = co_await listReadersWithin(card_timing::kPollListTimeout);
            } catch (const std::exception& e) {
                // While the service is already known to be unreachable, its failure is not logged
                // again on each tick; a different failure still is.
                if (!m_serviceUnreachable || !isServiceGone(std::current_exception()))
                    logWarning(card_text::kErrorListingReaders + std::string(e.what()));
                names = m_cachedNames;
            }
        }
        updateReaderList(names);
        if (!m_entries.empty()) {
            // The names are copied because the check suspends, and the entries can change under
            // it.
            std::vector<std::string> entryNames;
            for (const auto& entry : m_entries)
                entryNames.push_back(entry.name);
            co_await checkPresence(std::move(entryNames));
            // The check throws when the service is unreachable, so getting here with at least one
            // entry shows that it answers again.
            if (m_serviceUnreachable) {
                m_serviceUnreachable = false;
                logInfo(card_text::kServiceBack);
            }
        }
    } catch (const std::exception& e) {
        if (isServiceGone(std::current_exception()))
            markServiceUnreachable();
        else
            logError(card_text::kErrorPollingReaders + std::string(e.what()));
    }
    // Also reached after a failure handled above; a flag left set would make every later tick
    // return at once.
    m_polling = false;
}

void CardServiceDesktop::markServiceUnreachable()
{
    if (!m_serviceUnreachable)
        logWarning(card_text::kServiceUnreachable);
    m_serviceUnreachable = true;
    // Clearing the flags makes the first good check afterwards see each card as new and publish
    // its insertion. It also brings polling back to the longer period.
    for (auto& entry : m_entries) {
        if (!entry.cardPresent)
            continue;
        entry.cardPresent = false;
        m_cardRemoved.publish(entry.name);
    }
    recomputeAnyCardPresent();
}

Task<> CardServiceDesktop::checkPresence(std::vector<std::string> names)
{
    auto pcsc = m_pcsc;
    // The body uses this object, which pollReaders keeps alive with its own pointer. A second run
    // starts again at the first name but publishes nothing twice, since it compares with the flags
    // already updated.
    std::function<Task<bool>(Context)> body = [this, pcsc, names](Context context) -> Task<bool> {
        for (const auto& name : names) {
            std::optional<Connection> connection;
            // There are three outcomes: a connection means a card, an absence code means none, and
            // any other error leaves the entry as it was, so a passing fault does not look like a
            // removal.
            std::optional<std::uint32_t> failure;
            try {
                connection = co_await pcscConnect(pcsc, context, name);
            } catch (const PcscError& e) {
                // The service gone fails the whole check: withContext tries once more on a
                // new context, then the poll counts every card as removed.
                if (isServiceUnreachable(e.code()))
                    throw;
                failure = e.code();
                if (!isCardAbsence(e.code()))
                    logWarning(card_text::kPresenceCheckFailed + name + ": " + e.what());
            }
            ReaderEntry* entry = entryOf(name); // the entries may have changed while waiting
            if (connection) {
                if (entry && !entry->cardPresent)
                    markCardPresent(name);
                const Connection c = *connection;
                co_await pcscDisconnect(pcsc, c, PcscApi::Disposition::leaveCard);
            } else if (failure && isCardAbsence(*failure) && entry && entry->cardPresent) {
                // The selection stays on the reader, so a card put back is used there without a
                // new choice.
                entry->cardPresent = false;
                recomputeAnyCardPresent();
                m_cardRemoved.publish(name);
            }
        }
        co_return true;
    };
    co_await withContext(std::move(body));
}

void CardServiceDesktop::markCardPresent(const std::string& name)
{
    // An entry of this name must exist. The caller has checked that, with no wait in between.
    entryOf(name)->cardPresent = true;
    recomputeAnyCardPresent();
    const ReaderEntry* selected = m_selected ? entryOf(*m_selected) : nullptr;
    // The selection follows a new card only when the selected reader has none. With A selected and
    // empty, a card in B selects B; with a card in A, it stays on A. The move is not written to
    // storage, so the stored choice survives it.
    if (!selected || !selected->cardPresent || *m_selected == name) {
        if (m_selected != name) {
            m_selected = name;
            logInfo(card_text::kAutoSelected + name);
        }
    }
    m_cardInserted.publish(name);
}

void CardServiceDesktop::updateReaderList(const std::vector<std::string>& names)
{
    for (const auto& name : names) {
        if (contains(m_knownNames, name))
            continue;
        m_readerConnected.publish(name);
        m_entries.push_back({name, false});
        // Reading the store suspends and this function cannot, so the restore runs as a task of
        // its own that holds the service alive.
        spawn(restorePersistedSelection(shared_from_this(), name), "CARD_ERROR",
              "CardServiceDesktop.restorePersistedSelection");
    }
    for (const auto& name : m_knownNames) {
        if (contains(names, name))
            continue;
        m_readerDisconnected.publish(name);
        std::erase_if(m_entries, [&](const ReaderEntry& e) { return e.name == name; });
        // With the selection cleared, restorePersistedSelection can set it again when the stored
        // reader is plugged back in, and an exchange can recover one from the entries.
        if (m_selected == name)
            m_selected.reset();
    }
    // Replaced last, as both loops compare with the previous list.
    m_knownNames = names;
}

Task<> CardServiceDesktop::restorePersistedSelection(std::shared_ptr<CardServiceDesktop> self, std::string name)
{
    if (self->m_selected)
        co_return;
    try {
        auto storage = self->m_storage();
        std::optional<std::string> stored = co_await storage->loadSelectedReader();
        // Checked again after the wait: a choice made while the store was read wins over the
        // stored one.
        if (stored == name && !self->m_selected) {
            self->m_selected = name;
            logInfo(card_text::kRestoredSelection + name);
        }
    } catch (const std::exception& e) {
        logWarning(card_text::kFailedToCheckPersisted + std::string(e.what()));
    }
}

void CardServiceDesktop::dispose()
{
    // Comes before the streams are closed, so that no further tick is armed to publish into them.
    stopMonitoring();
    m_cachedNames.clear();
    m_cachedAt.reset();
    m_polling = false;
    m_cardInserted.close();
    m_cardRemoved.close();
    m_readerConnected.close();
    m_readerDisconnected.close();
}

// ---- transport --------------------------------------------------------------------------

Task<ApduResponse> CardServiceDesktop::transmit(Bytes command)
{
    m_busy = true;
    // Taken before the first wait. If exchange 2 starts while 1 is still waiting, the end of 1
    // finds the counter at 2 and leaves the busy flag set.
    const std::uint64_t id = ++m_exchangeId;
    // Shared with the exchange, which can go on running after a time-out has ended this call; it
    // is how each side learns of the other's session and state.
    auto run = std::make_shared<ExchangeRun>();
    std::optional<ApduResponse> response;
    std::string cause;
    CardTransportError::Kind kind = CardTransportError::Kind::other;
    std::optional<std::uint32_t> code;
    try {
        response = co_await within(exchange(std::move(command), run), card_timing::kExchangeTimeout, *m_scheduler);
        if (!response) {
            cause = card_text::kExchangeTimedOut;
            kind = CardTransportError::Kind::timeout;
            // The caller is told now: the exchange sends nothing more, and its session goes
            // once the hung call ends (the rest of an operation takes a new one).
            run->givenUp = true;
            if (run->session)
                releaseSession(run->session, true);
        }
    } catch (const LostAnswer& e) {
        // The two specific handlers stand before the general one, which would report them without
        // their kind.
        cause = e.what();
        kind = CardTransportError::Kind::answerLost;
        code = e.code();
    } catch (const CardHeldElsewhere& e) {
        cause = e.what();
        kind = CardTransportError::Kind::busy;
        code = PcscApi::kSharingViolation;
    } catch (const std::exception& e) {
        cause = e.what();
        // Without a PC/SC code the kind stays "other", as when no reader is selected.
        code = pcscCodeOf(std::current_exception());
        if (code)
            kind = CardTransportError::Kind::pcsc;
    }
    if (m_exchangeId == id)
        m_busy = false;
    if (!response) {
        logError(card_text::kErrorSendingCommand + cause);
        throw CardTransportError(cause, kind, code);
    }
    ApduResponse result = std::move(*response);
    co_return result;
}

// Opens the session on a worker, then runs `then` in the same turn; the card is waited for
// within the transaction bound, after which it counts as held by another program and the
// session is let go. (While another program holds a transaction, pcsc-lite keeps even a new
// connection waiting.)
Task<> CardServiceDesktop::openSession(std::shared_ptr<PcscSession> session, std::function<void(PcscSession&)> then)
{
    Task<bool> opening = runOnWorker(cardWaits(), [session, then] {
        session->open();
        if (then)
            then(*session);
        return true;
    });
    // Running out of time gives an empty result, while an error from opening the session is thrown
    // on to the caller.
    auto limited = within(std::move(opening), card_timing::kTransactionWait, *m_scheduler);
    const std::optional<bool> opened = co_await limited;
    if (opened) {
        // The loop's own note of the session's state. A session given a follow-up step counts as
        // not open, since that step may have closed it.
        session->openOnLoop = !then;
        co_return;
    }
    releaseSession(std::move(session), true);
    throw CardHeldElsewhere();
}

Task<ApduResponse> CardServiceDesktop::exchange(Bytes command, std::shared_ptr<ExchangeRun> run)
{
    if (!m_selected) {
        // With nothing selected, the first entry that holds a card is taken and stays selected for
        // later commands.
        const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                     [](const ReaderEntry& e) { return e.cardPresent; });
        if (it == m_entries.end())
            throw std::runtime_error(card_text::kNoReaderSelected);
        m_selected = it->name;
        logInfo(card_text::kRecoveredSelection + it->name);
    }
    auto self = shared_from_this();
    // A held connection belongs to one reader; once the selection has moved, its session must not
    // get the command.
    if (m_held && m_held->reader() != *m_selected)
        dropHeldConnection();
    std::shared_ptr<PcscSession> session = m_held;
    if (!session) {
        session = std::make_shared<PcscSession>(m_pcsc, *m_selected, PcscApi::kProtocolT0 | PcscApi::kProtocolT1);
        // Stored before it is opened, so the exchanges that follow in this hold find the same
        // session.
        if (m_holding)
            m_held = session;
    }
    // Set before the first wait, so that transmit can release the session if the time runs out
    // while it is still opening.
    run->session = session;
    const bool closeAfter = !m_holding;
    for (int sent = 0;; ++sent) {
        // A session kept by a hold is already open here and goes straight to the command, within
        // the transaction it has.
        if (!session->openOnLoop) {
            auto opening = openSession(session);
            co_await opening;
        }
        // The command and its continuations are one worker turn: each hop back to a busy loop
        // waits its turn behind every socket the loop serves.
        Task<SessionExchange> running = runOnWorker(
            [session, command, closeAfter] { return session->exchange(command, closeAfter); });
        const SessionExchange done = co_await running;
        session->openOnLoop = done.open;
        // The worker only collects its messages; they are written to the log here, on the loop.
        for (const ExchangeNote& note : done.notes)
            note.error ? logError(note.text) : logWarning(note.text);
        // The loop makes two passes at most: an undelivered command with sent = 0 goes round
        // again, and with sent = 1 its failure is thrown. A failure after delivery is thrown at
        // once, as a resend could run the command twice.
        if (done.failure) {
            // Sent again only when the card never had it and the caller still waits for this
            // exchange; the new session is a new transaction.
            if (done.notDelivered && sent == 0 && !run->givenUp)
                continue;
            std::rethrow_exception(done.failure);
        }
        ApduResponse response = ApduResponse::parse(done.raw);
        // A status other than success is logged and still returned, leaving the caller to judge
        // it.
        if (!response.isSuccess()) {
            if (const auto error = response.error())
                logError(apdu_text::kErrorPrefix + toString(*error) + " " + apduErrorText(*error));
            else
                logError(card_text::kUnknownApduError + std::string("0x") + hex(response.statusWord(), 4, false));
        }
        co_return response;
    }
}

Task<> CardServiceDesktop::disconnectCard()
{
    if (!m_selected)
        co_return;
    auto self = shared_from_this();
    // A session of its own, not the held one, so the reset has to queue for the transaction like
    // any other user of the card.
    auto session = std::make_shared<PcscSession>(m_pcsc, *m_selected, PcscApi::kProtocolT1);
    try {
        // The transaction first: the reset waits for the operation that has the card. One
        // worker turn, so that no transaction stays open should the loop stop meanwhile.
        std::function<void(PcscSession&)> reset = [](PcscSession& opened) { opened.resetAndClose(); };
        auto resetting = openSession(std::move(session), std::move(reset));
        co_await resetting;
    } catch (const std::exception& e) {
        // Covers the wait that ran out as well: the reset is then left out and only this warning
        // tells of it.
        logWarning(card_text::kErrorDisconnectingCard + std::string(e.what()));
    }
}

Task<> CardServiceDesktop::disconnect()
{
    try {
        co_await disconnectCard();
    } catch (const std::exception& e) {
        logError(card_text::kErrorDisconnectingReader + std::string(e.what()));
        throw std::runtime_error(card_text::kFailedToDisconnect + std::string(e.what()));
    }
}

} // namespace orvane
