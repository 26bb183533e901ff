#pragma once

#include "base/Async.h"
#include "base/Scheduler.h"
#include "card/CardServiceDesktop.h"
#include "card/CommandLock.h"
#include "card/Pcsc.h"
#include "secure_element/Apdu.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

namespace card_text {
inline constexpr const char* kApduErrorCategory = "APDU_ERROR";
inline constexpr const char* kInsNotAvailable = "n/a";
inline constexpr const char* kApduCommandIns = "APDU command INS=";
inline constexpr const char* kFailedWithStatus = " failed with status ";
inline constexpr const char* kTransportErrorIns = "APDU transport error for command INS=";
inline constexpr const char* kReleasingLock = "Releasing card command lock due to error: ";
inline constexpr const char* kFailedToPersistLog = "[CardReaderService] Failed to persist card error log entry: ";
} // namespace card_text

// "0x" and the command's second byte in two upper-case hex digits; "n/a" under 2 bytes.
std::string insText(const Bytes& command);
// SW1 SW2 as four upper-case hex digits ("63C2").
std::string statusText(const ApduResponse& response);

// The application's one entry point to the card readers: owns the card backend and lets
// one card exchange at a time reach the card, in the order asked. Hold it in a
// shared_ptr; main event loop only.
class CardReaderService final : public std::enable_shared_from_this<CardReaderService> {
public:
    using BackendFactory = std::function<std::shared_ptr<CardServiceDesktop>()>;

    // The backend over the given PC/SC, scheduler and store of the reader choice.
    CardReaderService(std::shared_ptr<PcscApi> pcsc, std::shared_ptr<Scheduler> scheduler,
                      CardServiceDesktop::StorageProvider storage,
                      CardServiceDesktop::MonotonicClock monotonic = &std::chrono::steady_clock::now);
    CardReaderService(const CardReaderService&) = delete;
    CardReaderService& operator=(const CardReaderService&) = delete;

    // Once: creates and initialises the backend.
    Task<> initialize();
    bool isBackendReady() const { return m_backendReady; }
    std::shared_ptr<CardServiceDesktop> backend() const { return m_backend; }

    Task<std::vector<std::string>> listReaders();
    Task<> selectReader(std::string name);

    // One exchange under the command lock. A status other than 90 00 is returned (and
    // logged); transport failures are passed on.
    Task<ApduResponse> transmit(Bytes command);
    // The command lock for a whole card operation (select, verify, command): no other
    // exchange reaches the card until the guard goes. Use transmitLocked while holding it.
    Task<CommandLock::Guard> beginOperation();
    // An exchange under a guard of beginOperation; std::logic_error for a foreign guard.
    Task<ApduResponse> transmitLocked(const CommandLock::Guard& guard, Bytes command);

    // Files a card failure in the error log when there is one; never fails, never waits.
    void logCardError(std::string errorCode, std::string message, std::optional<std::string> stackTrace = std::nullopt,
                      std::string category = card_text::kApduErrorCategory);

    const CommandLock& commandLock() const { return m_commandLock; }

private:
    Task<ApduResponse> exchange(Bytes command);
    Task<> ensureBackend();
    static Task<> persistCardError(std::string category, std::string message, std::string errorCode,
                                   std::optional<std::string> stackTrace);

    std::shared_ptr<PcscApi> m_pcsc;
    std::shared_ptr<Scheduler> m_scheduler;
    CardServiceDesktop::StorageProvider m_storage;
    CardServiceDesktop::MonotonicClock m_monotonic;

    std::shared_ptr<CardServiceDesktop> m_backend;
    CommandLock m_commandLock;
    bool m_backendReady = false;
};

} // namespace orvane
