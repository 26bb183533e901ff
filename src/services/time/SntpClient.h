#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "base/DateTime.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace orvane {

namespace sntp {

inline constexpr std::uint16_t kDefaultPort = 123;
inline constexpr std::size_t kPacketSize = 48;
// Seconds from the NTP epoch (1900-01-01) to the Unix epoch.
inline constexpr std::int64_t kUnixEpochNtpSeconds = 2'208'988'800;

// The NTP timestamp of a Unix instant: seconds since 1900 modulo the 2^32 s era, and a
// 32-bit fraction rounded up so that fromNtpTimestamp gives the microsecond back.
std::uint64_t toNtpTimestamp(std::int64_t unixMicros);
// The Unix microseconds of an NTP timestamp, in the era that puts it nearest the reference.
std::int64_t fromNtpTimestamp(std::uint64_t timestamp, std::int64_t referenceUnixMicros);

// A client request: leap indicator 0, version 4, mode 3, and the transmit timestamp that
// the server must echo as the origin timestamp.
std::array<std::uint8_t, kPacketSize> buildRequest(std::uint64_t transmitTimestamp);

// One request as the client sent it and when its answer came, in device-clock time.
struct ExchangeTimes {
    std::uint64_t sentTransmit = 0;
    std::int64_t sentMicros = 0;
    std::int64_t receivedMicros = 0;
};

// The server's time at the moment of receipt, in Unix microseconds: receipt time plus the
// clock offset ((T2 - T1) + (T3 - T4)) / 2. Fails with std::runtime_error for an answer
// that is short, not in server mode, unsynchronised (leap indicator 3, stratum 0 or above
// 15), without a transmit time, or not answering this request.
std::int64_t serverTimeAtReceipt(std::span<const std::uint8_t> reply, const ExchangeTimes& times);

} // namespace sntp

namespace sntp_text {
inline constexpr const char* kTimedOutStart = "NTP request to ";
inline constexpr const char* kTimedOutMiddle = " timed out after ";
inline constexpr const char* kTimedOutEnd = " ms";
inline constexpr const char* kUnresolvable = "Cannot resolve NTP server ";
inline constexpr const char* kSendFailed = "Cannot send NTP request to ";
inline constexpr const char* kShortAnswer = "NTP answer shorter than 48 bytes";
inline constexpr const char* kWrongMode = "NTP answer is not a server answer, mode ";
inline constexpr const char* kUnsynchronised = "NTP server is not synchronised (leap indicator 3)";
inline constexpr const char* kKissOfDeath = "NTP server refused the request (stratum 0, code ";
inline constexpr const char* kBadStratum = "NTP server is not synchronised, stratum ";
inline constexpr const char* kNoTransmitTime = "NTP answer carries no transmit time";
inline constexpr const char* kForeignOrigin = "NTP answer does not belong to this request";
} // namespace sntp_text

// Asks an NTP server for the time.
class NtpClient {
public:
    virtual ~NtpClient() = default;
    // The server's time as a UTC value, corrected for half the round trip. Fails with
    // std::runtime_error on time-out, an unresolvable host and a malformed or
    // unsynchronised answer.
    virtual Task<DateTime> queryTime(std::string host, std::chrono::milliseconds timeout) = 0;
};

// SNTPv4 over UDP on the main event loop. The device times of the exchange come from the
// scheduler's clock and the time-out from its timers.
class SntpClient final : public NtpClient {
public:
    explicit SntpClient(std::shared_ptr<Scheduler> scheduler, std::uint16_t port = sntp::kDefaultPort);

    Task<DateTime> queryTime(std::string host, std::chrono::milliseconds timeout) override;

private:
    std::shared_ptr<Scheduler> m_scheduler;
    std::uint16_t m_port;
};

} // namespace orvane
