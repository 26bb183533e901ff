#include "card/CardServiceDesktop.h"

#include "async/Timeout.h"
#include "base/Text.h"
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

std::string hex(std::uint32_t value, int digits, bool upper)
{
    char text[16];
    std::snprintf(text, sizeof text, upper ? "%0*X" : "%0*x", digits, value);
    return text;
}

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

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Each PC/SC call on a worker of its own. Plain functions (not coroutines) taking their
// non-trivial arguments by reference, so that `co_await pcscX(...)` creates no temporary
// with a destructor inside the co_await expression (GCC 12 can destroy such temporaries
// twice); the copies the worker needs are made here, in the lambda's captures.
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
Task<PcscApi::Connection> pcscConnect(const std::shared_ptr<PcscApi>& pcsc, PcscApi::Context context,
                                      const std::string& reader,
                                      std::uint32_t protocols = PcscApi::kProtocolT0 | PcscApi::kProtocolT1)
{
    return runOnWorker([pcsc, context, reader, protocols] { return pcsc->connect(context, reader, protocols); });
}
Task<> pcscDisconnect(const std::shared_ptr<PcscApi>& pcsc, PcscApi::Connection connection,
                      PcscApi::Disposition disposition)
{
    return runOnWorker([pcsc, connection, disposition] { pcsc->disconnect(connection, disposition); });
}

// What a worker's exchange has to say, logged on the loop once it has returned.
struct ExchangeNote {
    bool error = false;
    std::string text;
};
struct RawExchange {
    Bytes raw;
    std::vector<ExchangeNote> notes;
};

// The complete answer of a command: GET RESPONSE continuations, and one resend with the
// card's length after 6C, only for a command that carries Le. Blocking.
Bytes collectResponse(const Bytes& command, const std::function<Bytes(const Bytes&)>& send, Bytes firstAnswer,
                      std::vector<ExchangeNote>& notes)
{
    Bytes current = std::move(firstAnswer);
    for (int passes = 1; passes <= card_timing::kMaxResponsePasses; ++passes) {
        if (current.size() < 2) {
            notes.push_back({true, card_text::kInvalidResponseLength + std::to_string(current.size())});
            return current;
        }
        const std::uint8_t sw1 = current[current.size() - 2];
        const std::uint8_t sw2 = current[current.size() - 1];
        if (sw1 == 0x61) {
            const Bytes reply = send(ApduCommandBuilder().buildGetResponseApdu(sw2));
            if (reply.size() < 2) {
                notes.push_back({true, card_text::kInvalidGetResponseLength + std::to_string(reply.size())});
                return current;
            }
            Bytes joined(current.begin(), current.end() - 2);
            joined.insert(joined.end(), reply.begin(), reply.end());
            if (reply[reply.size() - 2] != 0x61)
                return joined;
            current = std::move(joined);
        } else if (sw1 == 0x6C && passes == 1 && commandEndsWithLe(command)) {
            Bytes resend = command;
            // An extended Le is two bytes: the card's length goes into the low one.
            if (resend.size() > 5 && resend[4] == 0)
                resend[resend.size() - 2] = 0;
            resend.back() = sw2;
            current = send(resend);
        } else {
            if (sw1 == 0x6C)
                notes.push_back({false, "Wrong length answer (6C " + hex(sw2, 2, true) + ") not resent"});
            else if ((sw1 << 8 | sw2) != kStatusSuccess)
                notes.push_back({false, "Card answered SW1=" + hex(sw1, 2, true) + " SW2=" + hex(sw2, 2, true)});
            return current;
        }
    }
    notes.push_back(
        {true, "GET RESPONSE chain exceeded " + std::to_string(card_timing::kMaxResponsePasses) + " passes"});
    return {};
}

// One command and its continuations on an open connection. Blocking.
Bytes transmitOn(PcscApi& pcsc, const PcscApi::Connection& connection, const Bytes& command,
                 std::vector<ExchangeNote>& notes)
{
    const auto send = [&pcsc, &connection](const Bytes& next) { return pcsc.transmit(connection, next); };
    return collectResponse(command, send, pcsc.transmit(connection, command), notes);
}

// Connect, transmit with continuations, disconnect; one more try after another
// application reset the card under this connection. Blocking.
Bytes exchangeOn(PcscApi& pcsc, PcscApi::Context context, const std::string& reader, const Bytes& command,
                 std::vector<ExchangeNote>& notes)
{
    for (int attempt = 0;; ++attempt) {
        const PcscApi::Connection connection = pcsc.connect(context, reader);
        std::exception_ptr failure;
        Bytes answer;
        try {
            answer = transmitOn(pcsc, connection, command, notes);
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            pcsc.disconnect(connection, PcscApi::Disposition::leaveCard);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        if (failure && attempt == 0 && pcscCodeOf(failure) == PcscApi::kResetCard)
            continue;
        if (failure)
            std::rethrow_exception(failure);
        return answer;
    }
}

// One exchange on a fresh context, with one more try on a new context when the PC/SC
// service went away (a restarted service invalidates every context). Blocking.
RawExchange exchangeBlocking(PcscApi& pcsc, const std::string& reader, const Bytes& command)
{
    RawExchange done;
    for (int attempt = 0;; ++attempt) {
        const PcscApi::Context context = pcsc.establishContext();
        std::exception_ptr failure;
        try {
            done.raw = exchangeOn(pcsc, context, reader, command, done.notes);
        } catch (...) {
            failure = std::current_exception();
        }
        pcsc.releaseContext(context);
        if (failure && attempt == 0 && isServiceGone(failure))
            continue;
        if (failure)
            std::rethrow_exception(failure);
        return done;
    }
}

} // namespace

// One context and connection kept open for the exchanges of one card operation: while a
// connection is open, pcscd leaves the card powered, so the applet selected and the PIN
// verified at the operation's start still hold at its sign command. Used by one worker
// call at a time (the mutex also orders the closing after a call that timed out).
struct CardServiceDesktop::HeldConnection {
    std::mutex mutex;
    std::string reader;
    std::optional<Context> context;
    std::optional<Connection> connection;

    void close(PcscApi& pcsc)
    {
        if (connection) {
            try {
                pcsc.disconnect(*connection, PcscApi::Disposition::leaveCard);
            } catch (const std::exception&) {
            }
        }
        if (context) {
            try {
                pcsc.releaseContext(*context);
            } catch (const std::exception&) {
            }
        }
        connection.reset();
        context.reset();
    }

    // Opens a context and connection, with the same single retries as a fresh exchange: a
    // new context when the service went away, a new connection after a card reset.
    RawExchange open(PcscApi& pcsc, const Bytes& command)
    {
        RawExchange done;
        for (int attempt = 0;; ++attempt) {
            context = pcsc.establishContext();
            std::exception_ptr failure;
            for (int reconnect = 0;; ++reconnect) {
                failure = nullptr;
                try {
                    connection = pcsc.connect(*context, reader);
                    done.raw = transmitOn(pcsc, *connection, command, done.notes);
                    return done;
                } catch (...) {
                    failure = std::current_exception();
                }
                if (connection) {
                    try {
                        pcsc.disconnect(*connection, PcscApi::Disposition::leaveCard);
                    } catch (const std::exception&) {
                    }
                    connection.reset();
                }
                if (reconnect == 0 && pcscCodeOf(failure) == PcscApi::kResetCard)
                    continue;
                break;
            }
            close(pcsc);
            if (attempt == 0 && isServiceGone(failure))
                continue;
            std::rethrow_exception(failure);
        }
    }

    // The exchange on the open connection; a connection that the card's reset or the
    // service's end has made stale is replaced once, as a fresh exchange would retry.
    RawExchange exchange(PcscApi& pcsc, const Bytes& command)
    {
        std::lock_guard lock(mutex);
        if (connection) {
            RawExchange done;
            try {
                done.raw = transmitOn(pcsc, *connection, command, done.notes);
                return done;
            } catch (...) {
                const std::exception_ptr failure = std::current_exception();
                close(pcsc);
                if (pcscCodeOf(failure) != PcscApi::kResetCard && !isServiceGone(failure))
                    throw;
            }
        }
        return open(pcsc, command);
    }
};

CardServiceDesktop::~CardServiceDesktop() = default;

void CardServiceDesktop::holdConnection()
{
    m_holding = true;
}

void CardServiceDesktop::releaseConnection()
{
    m_holding = false;
    dropHeldConnection();
}

// Closes the held connection on a worker, after a call that may still use it.
void CardServiceDesktop::dropHeldConnection()
{
    std::shared_ptr<HeldConnection> held = std::exchange(m_held, nullptr);
    if (!held)
        return;
    auto closing = [](std::shared_ptr<PcscApi> pcsc, std::shared_ptr<HeldConnection> connection) -> Task<> {
        Task<> work = runOnWorker([pcsc, connection] {
            std::lock_guard lock(connection->mutex);
            connection->close(*pcsc);
        });
        co_await work;
    };
    spawn(closing(m_pcsc, std::move(held)), "CARD_ERROR", "CardServiceDesktop.releaseConnection");
}

CardTransportError::CardTransportError(const std::string& cause, Kind kind, std::optional<std::uint32_t> pcscCode)
    : std::runtime_error(card_text::kFailedToSendCommand + cause), m_kind(kind), m_pcscCode(pcscCode)
{
}

std::string CardTransportError::errorLogCode() const
{
    if (m_pcscCode)
        return "0x" + hex(*m_pcscCode, 8, true);
    return m_kind == Kind::timeout ? "CardExchangeTimeout" : "CardTransportError";
}

std::vector<std::string> filterReaderNames(std::vector<std::string> names)
{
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
    if (size < 6)
        return false;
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
    auto pcsc = m_pcsc;
    for (int attempt = 0;; ++attempt) {
        const Context context = co_await pcscEstablish(pcsc);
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
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(m_monotonic() - *m_cachedAt);
    return age < limit;
}

Task<std::vector<std::string>> CardServiceDesktop::listReadersWithin(std::chrono::milliseconds limit)
{
    const auto takenAt = m_monotonic();
    std::optional<std::vector<std::string>> listed = co_await within(listOnce(), limit, *m_scheduler);
    if (!listed)
        logWarning("Reader listing timed out, using the cached list");
    m_cachedNames = listed ? std::move(*listed) : std::vector<std::string>(m_cachedNames);
    m_cachedAt = takenAt;
    co_return std::vector<std::string>(m_cachedNames);
}

Task<std::vector<std::string>> CardServiceDesktop::listReaders()
{
    if (cacheAgeBelow(card_timing::kCacheFreshness) && !m_cachedNames.empty())
        co_return std::vector<std::string>(m_cachedNames);
    auto self = shared_from_this(); // this service must outlive its waits
    try {
        std::vector<std::string> names = co_await listReadersWithin(card_timing::kListTimeout);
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
        std::vector<std::string> names = co_await listOnce();
        if (!contains(names, name))
            throw std::runtime_error(card_text::kReaderNotFound + name);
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
                continue;
            }
            const Connection c = *connection;
            co_await pcscDisconnect(pcsc, c, PcscApi::Disposition::leaveCard);
            co_return std::optional<std::string>(name);
        }
        co_return std::nullopt;
    };
    std::optional<std::string> found = co_await withContext(std::move(body));
    co_return found;
}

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
                m_anyCardPresent = true;
                m_cardInserted.publish(*found);
            }
        }
    } catch (const std::exception& e) {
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
    if (self->m_monitoring && self->m_monitorRun == run)
        self->scheduleNextPoll();
}

void CardServiceDesktop::stopMonitoring()
{
    if (!m_monitoring)
        return;
    m_pollTimer.cancel();
    spawn(disconnectCard(), "CARD_ERROR", "CardServiceDesktop.disconnectCard");
    m_monitoring = false;
}

Task<> CardServiceDesktop::pollReaders()
{
    if (m_busy || m_polling)
        co_return;
    m_polling = true;
    auto self = shared_from_this();
    try {
        std::vector<std::string> names = m_cachedNames;
        if (!m_cachedAt || !cacheAgeBelow(card_timing::kPollCacheAge + std::chrono::seconds(1))) {
            try {
                names = co_await listReadersWithin(card_timing::kPollListTimeout);
            } catch (const std::exception& e) {
                if (!m_serviceUnreachable || !isServiceGone(std::current_exception()))
                    logWarning(card_text::kErrorListingReaders + std::string(e.what()));
                names = m_cachedNames;
            }
        }
        updateReaderList(names);
        if (!m_entries.empty()) {
            std::vector<std::string> entryNames;
            for (const auto& entry : m_entries)
                entryNames.push_back(entry.name);
            co_await checkPresence(std::move(entryNames));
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
    m_polling = false;
}

void CardServiceDesktop::markServiceUnreachable()
{
    if (!m_serviceUnreachable)
        logWarning(card_text::kServiceUnreachable);
    m_serviceUnreachable = true;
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
    std::function<Task<bool>(Context)> body = [this, pcsc, names](Context context) -> Task<bool> {
        for (const auto& name : names) {
            std::optional<Connection> connection;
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
    entryOf(name)->cardPresent = true;
    recomputeAnyCardPresent();
    const ReaderEntry* selected = m_selected ? entryOf(*m_selected) : nullptr;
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
        spawn(restorePersistedSelection(shared_from_this(), name), "CARD_ERROR",
              "CardServiceDesktop.restorePersistedSelection");
    }
    for (const auto& name : m_knownNames) {
        if (contains(names, name))
            continue;
        m_readerDisconnected.publish(name);
        std::erase_if(m_entries, [&](const ReaderEntry& e) { return e.name == name; });
        if (m_selected == name)
            m_selected.reset();
    }
    m_knownNames = names;
}

Task<> CardServiceDesktop::restorePersistedSelection(std::shared_ptr<CardServiceDesktop> self, std::string name)
{
    if (self->m_selected)
        co_return;
    try {
        auto storage = self->m_storage();
        std::optional<std::string> stored = co_await storage->loadSelectedReader();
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
    const std::uint64_t id = ++m_exchangeId;
    std::optional<ApduResponse> response;
    std::string cause;
    CardTransportError::Kind kind = CardTransportError::Kind::other;
    std::optional<std::uint32_t> code;
    try {
        response = co_await within(exchange(std::move(command)), card_timing::kExchangeTimeout, *m_scheduler);
        if (!response) {
            cause = card_text::kExchangeTimedOut;
            kind = CardTransportError::Kind::timeout;
        }
    } catch (const std::exception& e) {
        cause = e.what();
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

Task<ApduResponse> CardServiceDesktop::exchange(Bytes command)
{
    if (!m_selected) {
        const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                     [](const ReaderEntry& e) { return e.cardPresent; });
        if (it == m_entries.end())
            throw std::runtime_error(card_text::kNoReaderSelected);
        m_selected = it->name;
        logInfo(card_text::kRecoveredSelection + it->name);
    }
    auto self = shared_from_this();
    if (m_held && m_held->reader != *m_selected)
        dropHeldConnection();
    if (m_holding && !m_held) {
        m_held = std::make_shared<HeldConnection>();
        m_held->reader = *m_selected;
    }
    // The whole exchange is one worker turn: each hop back to a busy loop waits its turn
    // behind every socket the loop serves, so an exchange of five hops cost five turns.
    Task<RawExchange> running = runOnWorker(
        [pcsc = m_pcsc, held = m_held, reader = *m_selected, command = std::move(command)] {
        return held ? held->exchange(*pcsc, command) : exchangeBlocking(*pcsc, reader, command);
    });
    const RawExchange done = co_await running;
    for (const ExchangeNote& note : done.notes)
        note.error ? logError(note.text) : logWarning(note.text);
    ApduResponse response = ApduResponse::parse(done.raw);
    if (!response.isSuccess()) {
        if (const auto error = response.error())
            logError(apdu_text::kErrorPrefix + toString(*error) + " " + apduErrorText(*error));
        else
            logError(card_text::kUnknownApduError + std::string("0x") + hex(response.statusWord(), 4, false));
    }
    co_return response;
}

Task<> CardServiceDesktop::disconnectCard()
{
    dropHeldConnection(); // the reset below ends it anyway
    if (!m_selected)
        co_return;
    auto pcsc = m_pcsc;
    const std::string reader = *m_selected;
    std::function<Task<bool>(Context)> body = [pcsc, reader](Context context) -> Task<bool> {
        const Connection connection = co_await pcscConnect(pcsc, context, reader, PcscApi::kProtocolT1);
        co_await pcscDisconnect(pcsc, connection, PcscApi::Disposition::resetCard);
        co_return true;
    };
    try {
        co_await withContext(std::move(body));
    } catch (const std::exception& e) {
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
