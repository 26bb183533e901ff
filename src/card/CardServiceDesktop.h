#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "async/Stream.h"
#include "base/Errors.h"
#include "card/Pcsc.h"
#include "secure_element/Apdu.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

class PcscSession;
class PluginChannel;
class SecureStorageService;

namespace card_text {
inline constexpr const char* kNoReaderSelected = "No reader selected";
inline constexpr const char* kReaderNotFound = "Reader not found: ";
inline constexpr const char* kFailedToSelectReader = "Failed to select reader: ";
inline constexpr const char* kFailedToSendCommand = "Failed to send command: ";
inline constexpr const char* kFailedToDisconnect = "Failed to disconnect from reader: ";
inline constexpr const char* kFailedToInitialize = "Failed to initialize CardServiceDesktop: ";
inline constexpr const char* kExchangeTimedOut = "The card did not answer within 30 s";
inline constexpr const char* kCardHeldElsewhere = "Another program has held the card for more than 5 s";
inline constexpr const char* kAnswerLost = "The card's answer was lost after its first piece: ";
inline constexpr const char* kSentAnswerLost = "The card's answer was lost after the command was sent: ";
// Part of the name (lower case) of a virtual reader that holds no card slot: never listed.
inline constexpr const char* kVirtualReaderName = "windows hello";
// The environment variable that names the one reader the program uses; unset or empty: every reader.
inline constexpr const char* kOnlyReaderVariable = "ORVANE_CARD_READER";
inline constexpr const char* kOnlyReaderUsed = "Only this card reader is used (ORVANE_CARD_READER): ";

inline constexpr const char* kErrorInitializingReaders = "Error initializing readers: ";
inline constexpr const char* kFailedToLoadPersisted = "Failed to load persisted reader: ";
inline constexpr const char* kErrorGettingReaders = "Error getting readers: ";
inline constexpr const char* kErrorSelectingReader = "Error selecting reader: ";
inline constexpr const char* kFailedToPersistSelection = "Failed to persist reader selection: ";
inline constexpr const char* kAutoSelected = "Auto-selected reader with card: ";
inline constexpr const char* kInitialDetectionFailed = "Initial card detection failed, polling will retry: ";
inline constexpr const char* kErrorListingReaders = "Error listing readers, using cached list: ";
inline constexpr const char* kErrorPollingReaders = "Error polling readers: ";
inline constexpr const char* kPresenceCheckFailed = "Presence check failed, keeping the reader's state: ";
inline constexpr const char* kServiceUnreachable
    = "PC/SC service unreachable: every card counts as removed until the service is back";
inline constexpr const char* kServiceBack = "PC/SC service reachable again";
inline constexpr const char* kRestoredSelection = "Restored persisted reader selection: ";
inline constexpr const char* kFailedToCheckPersisted = "Failed to check persisted reader: ";
inline constexpr const char* kRecoveredSelection = "Recovered reader selection: ";
inline constexpr const char* kErrorSendingCommand = "Error sending command: ";
inline constexpr const char* kUnknownApduError = "Unknown APDU error code: ";
inline constexpr const char* kInvalidResponseLength = "Invalid response length: ";
inline constexpr const char* kInvalidGetResponseLength = "Invalid GET RESPONSE data length: ";
inline constexpr const char* kErrorDisconnectingCard = "Error disconnecting from card: ";
inline constexpr const char* kErrorDisconnectingReader = "Error disconnecting from reader: ";
inline constexpr const char* kErrorInitializingBackend = "Error initializing CardServiceDesktop: ";
} // namespace card_text

namespace token_text {
inline constexpr const char* kMethod = "fetchToken";
inline constexpr const char* kNullResult = "Native plugin returned null";
inline constexpr const char* kNotText = "Native plugin returned a value that is not text";
inline constexpr const char* kNotImplemented = "Native plugin does not implement fetchToken";
inline constexpr const char* kFailedToFetch = "Failed to fetch token: ";
// The two texts below keep the plug-in's historical name in the log.
inline constexpr const char* kPluginError = "Windows native plugin error: ";
inline constexpr const char* kErrorFetching = "Error fetching token via Windows native plugin: ";
inline constexpr const char* kTokenFetchFailed = "Token fetch failed: ";
inline constexpr const char* kTaxCoreCategory = "TAXCORE_ERROR";
// Lower-case parts of a failure text that put it down to the card side.
inline constexpr const char* kCardSideMarkers[] = {"card", "reader", "session"};
} // namespace token_text

namespace card_timing {
inline constexpr std::chrono::seconds kCacheFreshness{2};
inline constexpr std::chrono::seconds kListTimeout{3};
inline constexpr std::chrono::seconds kPollListTimeout{2};
// The poll re-lists when the cache is older than this many whole seconds.
inline constexpr std::chrono::seconds kPollCacheAge{5};
inline constexpr std::chrono::seconds kPollWithCard{1};
inline constexpr std::chrono::seconds kPollWithoutCard{3};
// Bound of one card exchange (command, continuation and resend), so that a hung reader
// cannot hold the command lock for ever.
inline constexpr std::chrono::seconds kExchangeTimeout{30};
// How long an operation waits for the card while another program holds a transaction on
// it: longer than any one card operation of another program takes (a signing takes well
// under a second), short enough that a POS gets its answer long before it gives up.
inline constexpr std::chrono::seconds kTransactionWait{5};
inline constexpr int kMaxResponsePasses = 50;
} // namespace card_timing

// A failed card exchange: "Failed to send command: " and the cause. A POS sees it as a
// card-communication failure. Its error-log code is the PC/SC result code ("0x8010000C")
// when PC/SC failed, else the kind of failure. answerLost: the card had the command and
// may have run it (its first answer came, a continuation did not); busy: another program
// held the card for longer than the wait, and nothing was sent.
class CardTransportError : public std::runtime_error, public LoggedErrorCode {
public:
    enum class Kind { pcsc, timeout, answerLost, busy, other };
    CardTransportError(const std::string& cause, Kind kind, std::optional<std::uint32_t> pcscCode = std::nullopt);

    Kind kind() const { return m_kind; }
    std::optional<std::uint32_t> pcscCode() const { return m_pcscCode; }
    ResponseCode responseCode() const { return ResponseCode::seCommunicationFailed; }
    std::string errorLogCode() const override;

private:
    Kind m_kind;
    std::optional<std::uint32_t> m_pcscCode;
};

// An error reply of the plug-in to a token fetch: "Failed to fetch token: " and the reply's
// message; its error-log code is the reply's code ("SMART_CARD_ERROR").
class PluginReplyError : public std::runtime_error, public LoggedErrorCode {
public:
    PluginReplyError(std::string code, const std::string& message)
        : std::runtime_error(token_text::kFailedToFetch + message), m_code(std::move(code))
    {
    }
    const std::string& code() const { return m_code; }
    std::string errorLogCode() const override { return m_code; }

private:
    std::string m_code;
};

// One known reader and whether a card answered in it at the last check.
struct ReaderEntry {
    std::string name;
    bool cardPresent = false;
    bool operator==(const ReaderEntry&) const = default;
};

// A reader list without the names no operator should see ("*", "windows hello").
std::vector<std::string> filterReaderNames(std::vector<std::string> names);
// True when the command ends in an Le byte by its own length fields (case 2 or case 4).
bool commandEndsWithLe(const Bytes& command);

// The card backend over the machine's PC/SC service (pcsc-lite): readers, presence
// polling, APDU exchanges, the token fetch through the card plug-in. Every
// PC/SC call runs on a worker of its own, each operation on its own context. Hold it in
// a shared_ptr; main event loop only.
class CardServiceDesktop final : public std::enable_shared_from_this<CardServiceDesktop> {
public:
    using StorageProvider = std::function<std::shared_ptr<SecureStorageService>()>;
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    CardServiceDesktop(std::shared_ptr<PcscApi> pcsc, std::shared_ptr<Scheduler> scheduler, StorageProvider storage,
                       MonotonicClock monotonic = &std::chrono::steady_clock::now);
    ~CardServiceDesktop();
    CardServiceDesktop(const CardServiceDesktop&) = delete;
    CardServiceDesktop& operator=(const CardServiceDesktop&) = delete;

    // Once: the reader entries from PC/SC, then the stored reader choice.
    Task<> initialize();
    // Never fails: the fresh cache, the PC/SC list, or the cache on failure or time-out.
    Task<std::vector<std::string>> listReaders();
    Task<std::optional<std::string>> selectedReader() const;
    // Fails with "Failed to select reader: " and the cause.
    Task<> selectReader(std::string name);
    // The first of the names whose reader accepts a connection; none when none does.
    Task<std::optional<std::string>> findReaderWithCard(std::vector<std::string> names);

    Task<> startMonitoring();
    // Returns at once; the card reset it starts runs on.
    void stopMonitoring();
    // One presence tick; skipped while an exchange or another tick runs. A tick that finds
    // the PC/SC service unreachable counts every card as removed; the ticks go on, and the
    // first one after the service is back finds the cards again.
    Task<> pollReaders();

    // Fails with CardTransportError; a status other than 90 00 is an answer, not a failure.
    // A command is sent once: again only when its own first transmit failed before it
    // reached the card (the card reset, the PC/SC service unreachable) and the caller still
    // waits. A failed continuation, a status other than 90 00 after a first answer of 61 xx,
    // or the service lost under the transmit is a lost answer (answerLost). Once the caller
    // has been told of a time-out, the exchange sends and opens nothing more.
    Task<ApduResponse> transmit(Bytes command);
    // From hold to release, the exchanges share one PC/SC connection and one transaction,
    // opened at the first of them and closed at the release: no other program's command
    // reaches the card between them, and the card keeps its applet and PIN state. Without a
    // hold every exchange has a connection and transaction of its own. A transaction that
    // another program holds is waited for at most card_timing::kTransactionWait (busy).
    void holdConnection();
    void releaseConnection();
    // The channel of the card plug-in; without one a token fetch fails as with no plug-in.
    void setPluginChannel(std::shared_ptr<PluginChannel> channel) { m_plugin = std::move(channel); }
    // Only the reader of that name is used: every other one is left out of each reader list,
    // so a card in it is never connected to, asked for its PIN or asked to sign, and a token
    // fetch without a selected reader names this one to the plug-in. None: every reader.
    // Set before the first operation.
    void setOnlyReader(std::optional<std::string> name) { m_onlyReader = std::move(name); }
    const std::optional<std::string>& onlyReader() const { return m_onlyReader; }
    // The plug-in's "fetchToken" with the URL, the PIN and the selected reader (without one,
    // the only reader allowed, else the empty text): the response body. Presence ticks wait while it runs.
    // Fails with PluginReplyError for an error reply, "Native plugin returned null" for a
    // null result, and passes any other failure on (no plug-in, no reply within the bound).
    Task<std::string> fetchToken(std::string pin, std::string url);
    // Resets the card in the selected reader; never fails. The reset waits, within the
    // transaction bound, for the operation that holds the card (this program's or another's)
    // to end, and is left out when it does not: a card is never reset under an operation.
    Task<> disconnectCard();
    Task<> disconnect();
    void dispose();

    Broadcast<std::string>& cardInserted() { return m_cardInserted; }
    Broadcast<std::string>& cardRemoved() { return m_cardRemoved; }
    Broadcast<std::string>& readerConnected() { return m_readerConnected; }
    Broadcast<std::string>& readerDisconnected() { return m_readerDisconnected; }

    bool isMonitoring() const { return m_monitoring; }
    bool isInitialized() const { return m_initialized; }
    bool isPolling() const { return m_polling; }
    bool isBusy() const { return m_busy; }
    bool anyCardPresent() const { return m_anyCardPresent; }
    const std::vector<ReaderEntry>& entries() const { return m_entries; }
    const std::vector<std::string>& cachedReaderNames() const { return m_cachedNames; }
    const std::vector<std::string>& knownReaderNames() const { return m_knownNames; }
    const std::optional<std::string>& currentReader() const { return m_selected; }

private:
    using Context = PcscApi::Context;
    using Connection = PcscApi::Connection;
    template <typename R>
    Task<R> withContext(std::function<Task<R>(Context)> body);
    Task<std::vector<std::string>> listOnce();
    // One exchange as its caller sees it: the session it runs on, and whether the caller
    // has given up on it. Loop only.
    struct ExchangeRun {
        std::shared_ptr<PcscSession> session;
        bool givenUp = false;
    };
    Task<ApduResponse> exchange(Bytes command, std::shared_ptr<ExchangeRun> run);
    Task<> openSession(std::shared_ptr<PcscSession> session, std::function<void(PcscSession&)> then = {});
    void releaseSession(std::shared_ptr<PcscSession> session, bool endWait);
    Task<std::string> fetchThroughPlugin(std::string pin, std::string url);
    Task<> initializeReaders();
    Task<> loadPersistedReader();
    Task<std::vector<std::string>> listReadersWithin(std::chrono::milliseconds limit);
    Task<> checkPresence(std::vector<std::string> names);
    void markCardPresent(const std::string& name);
    void markServiceUnreachable();
    void rebuildReaderEntries(const std::vector<std::string>& names);
    void updateReaderList(const std::vector<std::string>& names);
    void recomputeAnyCardPresent();
    void scheduleNextPoll();
    ReaderEntry* entryOf(const std::string& name);
    bool cacheAgeBelow(std::chrono::seconds limit) const;
    static Task<> runTick(std::shared_ptr<CardServiceDesktop> self, std::uint64_t run);
    static Task<> restorePersistedSelection(std::shared_ptr<CardServiceDesktop> self, std::string name);

    std::shared_ptr<PcscApi> m_pcsc;
    std::shared_ptr<Scheduler> m_scheduler;
    StorageProvider m_storage;
    MonotonicClock m_monotonic;
    std::shared_ptr<PluginChannel> m_plugin;
    std::optional<std::string> m_onlyReader;

    bool m_monitoring = false;
    bool m_initialized = false;
    TimerHandle m_pollTimer;
    bool m_anyCardPresent = false;
    std::vector<std::string> m_cachedNames;
    std::optional<std::chrono::steady_clock::time_point> m_cachedAt;
    bool m_polling = false;
    std::vector<ReaderEntry> m_entries;
    std::vector<std::string> m_knownNames;
    std::optional<std::string> m_selected;
    bool m_busy = false;
    // The last presence check found the PC/SC service unreachable.
    bool m_serviceUnreachable = false;
    void dropHeldConnection();
    bool m_holding = false;
    std::shared_ptr<PcscSession> m_held;
    Broadcast<std::string> m_cardInserted;
    Broadcast<std::string> m_cardRemoved;
    Broadcast<std::string> m_readerConnected;
    Broadcast<std::string> m_readerDisconnected;

    // Counts monitoring periods, so a tick of an earlier period arms no timer.
    std::uint64_t m_monitorRun = 0;
    // Counts exchanges and token fetches, so an abandoned one never clears the busy flag of
    // a later one.
    std::uint64_t m_exchangeId = 0;
};

} // namespace orvane
