#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Every status and failure that the E-SDC reports to a POS, the operator or its error log.
enum class ResponseCode {
    allOK,
    pinOK,
    internetAvailable,
    internetUnavailable,
    storage90PercentFull,
    seIsNotPresent,
    auditRequired,
    pinCodeRequired,
    undefinedWarning,
    pinNotOK,
    cardLocked,
    seLocked,
    seCommunicationFailed,
    seProtocolMismatch,
    seCounterOverflow,
    invalidTaxLabels,
    taxCategoriesExceeded,
    maximumLimitExceeded,
    invalidInvoiceData,
    auditNotStarted,
    fiscalizationDisabled,
    invalidAuditIdentification,
    deviceNotConfigured,
    networkError,
    fieldRequired,
    fieldLengthExceeded,
    fieldTooShort,
    fieldLengthInvalid,
    fieldOutOfRange,
    fieldValueInvalid,
    invalidDataFormat,
    listLengthLessThanExpected,
    listLengthExceeded,
    seExpired,
    cardReaderMissing,
    auditDriveNotFound,
    auditFolderAccessDenied,
    notEnoughSpaceForAudit,
    commandsFileNotFound,
    proofOfAuditInvalid,
    readerNotSupported,
    clockNotValid,
    clockZoneNotValid,
    clockNotAutomatic,
    ntpServerNotValid,
};

inline constexpr int kResponseCodeCount = 45;

namespace response_code {

int code(ResponseCode rc);
std::string_view name(ResponseCode rc);
// The code in decimal, left-filled with "0" to four digits ("0100").
std::string codeText(ResponseCode rc);
// "Info", "Warning", "Error", "MSC" or "GeneralError".
std::string_view category(ResponseCode rc);
// The message of the current API's error body.
std::string_view message(ResponseCode rc);
int httpStatus(ResponseCode rc);
// Status of the legacy API: 200 for Info codes, 400 for every other.
int v2Status(ResponseCode rc);
// "ResponseCode." followed by the name.
std::string toString(ResponseCode rc);

bool isInfo(ResponseCode rc);
bool isWarning(ResponseCode rc);
bool isError(ResponseCode rc);
bool isMsc(ResponseCode rc);

ResponseCode fromIndex(int index);
std::optional<ResponseCode> fromCode(int code);
// The value whose four-digit code text equals the text.
std::optional<ResponseCode> fromCodeText(std::string_view text);

} // namespace response_code
} // namespace orvane
