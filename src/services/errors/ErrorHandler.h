#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The one call through which every subsystem reports a failure that matters: a console
// line now, and an entry in the daily error log once the error-log service is there.
// Returns at once and never throws.
class ErrorHandler final {
public:
    static void handle(std::exception_ptr error, std::string_view category, std::string_view context,
                       std::optional<std::string> stackTrace = std::nullopt) noexcept;
    static void handle(const std::exception& error, std::string_view category, std::string_view context,
                       std::optional<std::string> stackTrace = std::nullopt) noexcept;
    // A failure given as its text.
    static void handle(std::string_view message, std::string_view category, std::string_view context,
                       std::optional<std::string> stackTrace = std::nullopt) noexcept;

    // The error code an entry gets for the error: the four-digit code of an SdcException,
    // the card error name of a card exception, none for anything else.
    static std::optional<std::string> errorCodeOf(std::exception_ptr error) noexcept;
};

// Makes ErrorHandler::handle the failure path of spawned tasks; the composition root
// calls it once at start-up.
void installErrorHandlerAsSpawnReporter();

namespace error_handler {
// Developer-log line of a failure to hand an entry to the error log.
inline constexpr const char* kPersistFailed = "ErrorHandler: failed to persist error log entry: ";
} // namespace error_handler

// Upper-case failure categories.
namespace category {
inline constexpr const char* kInitialization = "INITIALIZATION_ERROR";
inline constexpr const char* kApdu = "APDU_ERROR";
inline constexpr const char* kTaxCore = "TAXCORE_ERROR";
inline constexpr const char* kAudit = "AUDIT_ERROR";
inline constexpr const char* kFiscalization = "FISCALIZATION_ERROR";
inline constexpr const char* kInvoiceRequestFailed = "INVOICE_REQUEST_FAILED";
inline constexpr const char* kInternal = "INTERNAL_ERROR";
inline constexpr const char* kTimeSync = "TIME_SYNC_ERROR";
} // namespace category

} // namespace orvane
