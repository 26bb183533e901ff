#pragma once

#include "base/Errors.h"
#include "base/ResponseCode.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

class ApduResponse;

// The fiscal applet's refusals, each bound to one status word.
enum class APDUErrors {
    pinRequired,                      // 63 01
    wrongPINCode,                     // 63 02
    wrongPINSize,                     // 63 03
    taxCategoriesExceeded,            // 63 04
    maximumLimitExceeded,             // 63 05
    auditNotStarted,                  // 63 06
    fiscalizationDisabledByTheSystem, // 63 07
    invalidInvoiceData,               // 63 08
    cardLocked,                       // 63 10
    wrongPINZeroAttemptsRemaining,    // 63 C0
    wrongPINOneAttemptRemaining,      // 63 C1
    wrongPINTwoAttemptsRemaining,     // 63 C2
    wrongPINThreeAttemptsRemaining,   // 63 C3
    wrongPINFourAttemptsRemaining,    // 63 C4
    wrongPINFiveAttemptsRemaining,    // 63 C5
    secureElementCounterOverflow,     // 63 FF
    dataShallBe256BytesLong,          // 67 00
    auditIdentificationIsNotValid,    // 6A 80
    invalidAuditIdentification,       // 6F 00
    classNotSupported,                // 6E 00
    authenticationBlocked,            // 69 83
};

inline constexpr std::size_t kApduErrorCount = 21;

namespace apdu_text {
inline constexpr const char* kErrorPrefix = "APDU Error: ";
inline constexpr const char* kUnknown = "Unknown";
inline constexpr const char* kUnknownStatusWord = "Unknown APDU error code: ";
inline constexpr const char* kValuePrefix = "APDUErrors.";
inline constexpr const char* kExceptionPrefix = "APDUException: ";
} // namespace apdu_text

inline constexpr std::uint16_t kStatusSuccess = 0x9000;
// The fiscal applet's answer to the last-invoice query while it has signed no invoice yet
// (data not found). Every other refusal of that query leaves the card's last invoice unknown.
inline constexpr std::uint16_t kStatusNoInvoiceSigned = 0x6A88;

// Every value in declaration order.
const std::array<APDUErrors, kApduErrorCount>& apduErrorValues();
// The value's status word (apduErrorStatusWords of the applet's table).
std::uint16_t apduErrorStatusWord(APDUErrors error);
// "cardLocked".
std::string_view apduErrorName(APDUErrors error);
// "APDUErrors.cardLocked".
std::string toString(APDUErrors error);
// The value's fixed English text, or "APDU Error: " + its text form where it has none.
std::string apduErrorText(APDUErrors error);

// The value bound to the status word; nullopt (with a console warning naming the word in
// decimal and hexadecimal) for any other word, 90 00 included.
std::optional<APDUErrors> apduErrorFromStatusWord(std::uint16_t statusWord);

// Empty for 90 00; else the text of the answer's value, or "APDU Error: Unknown".
std::string apduErrorMessage(const ApduResponse& response);

// The code a POS sees for a refusal; seCommunicationFailed when there is no value.
ResponseCode mapApduErrorToResponseCode(std::optional<APDUErrors> error);

// x of a status word 63 Cx (the PIN tries left); nullopt for any other word.
std::optional<int> pinTriesLeftOf(std::uint16_t statusWord);

// A card refusal inside the secure-element service; filed in the error log under the
// value's name ("cardLocked").
class APDUException : public std::exception, public LoggedErrorCode {
public:
    explicit APDUException(APDUErrors error);
    APDUErrors error() const { return m_error; }
    // "APDUException: APDUErrors.cardLocked".
    const char* what() const noexcept override { return m_text.c_str(); }
    std::string errorLogCode() const override;

private:
    APDUErrors m_error;
    std::string m_text;
};

} // namespace orvane
