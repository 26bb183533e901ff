/*
 * Holds one table with the name, number and message of each response code and derives everything
 * else from it. Lookups by value index the table directly, while lookups by number or text search
 * it from the start. The category follows from the range of the number, and the HTTP status
 * follows from the category with exceptions for single codes, so changing a number in the table
 * can also change its category and status.
 */
#include "base/ResponseCode.h"

#include <array>
#include <cstdio>

namespace orvane::response_code {
namespace {

// One table row. The views point at string literals, so they stay valid for the whole run and can
// be handed out freely.
struct Entry {
    std::string_view name;
    int code;
    std::string_view message;
};

// Shared by the rows that have no message of their own.
constexpr std::string_view kFailed = "Operation failed";

// In enumeration order.
constexpr std::array<Entry, kResponseCodeCount> kEntries{{
    {"allOK", 0, "Success"},
    {"pinOK", 100, "PIN verified successfully"},
    {"internetAvailable", 210, kFailed},
    {"internetUnavailable", 220, kFailed},
    {"storage90PercentFull", 1100, kFailed},
    {"seIsNotPresent", 1300, kFailed},
    {"auditRequired", 1400, kFailed},
    {"pinCodeRequired", 1500, "PIN authentication required"},
    {"undefinedWarning", 1999, kFailed},
    {"pinNotOK", 2100, "Invalid PIN"},
    {"cardLocked", 2110, "Card is locked"},
    {"seLocked", 2210, kFailed},
    {"seCommunicationFailed", 2220, "Failed to communicate with secure element"},
    {"seProtocolMismatch", 2230, kFailed},
    {"seCounterOverflow", 2240, "Secure element counter has reached its limit"},
    {"invalidTaxLabels", 2310, kFailed},
    {"taxCategoriesExceeded", 2320, "Maximum number of tax categories exceeded"},
    {"maximumLimitExceeded", 2330, "Maximum amount limit exceeded"},
    {"invalidInvoiceData", 2340, "Invalid invoice data"},
    {"auditNotStarted", 2350, "Audit has not been started"},
    {"fiscalizationDisabled", 2360, "Fiscalization is disabled by the system"},
    {"invalidAuditIdentification", 2370, "Invalid audit identification"},
    {"deviceNotConfigured", 2400, "Device is not configured"},
    {"networkError", 2500, "Network error occurred"},
    {"fieldRequired", 2800, kFailed},
    {"fieldLengthExceeded", 2801, kFailed},
    {"fieldTooShort", 2802, kFailed},
    {"fieldLengthInvalid", 2803, kFailed},
    {"fieldOutOfRange", 2804, kFailed},
    {"fieldValueInvalid", 2805, kFailed},
    {"invalidDataFormat", 2806, kFailed},
    {"listLengthLessThanExpected", 2807, kFailed},
    {"listLengthExceeded", 2808, kFailed},
    {"seExpired", 2809, kFailed},
    {"cardReaderMissing", 3100, "Card reader not found"},
    {"auditDriveNotFound", 3101, kFailed},
    {"auditFolderAccessDenied", 3102, kFailed},
    {"notEnoughSpaceForAudit", 3103, kFailed},
    {"commandsFileNotFound", 3104, kFailed},
    {"proofOfAuditInvalid", 3105, kFailed},
    {"readerNotSupported", 3106, kFailed},
    {"clockNotValid", 3107, kFailed},
    {"clockZoneNotValid", 3108, kFailed},
    {"clockNotAutomatic", 3109, kFailed},
    {"ntpServerNotValid", 3110, kFailed},
}};

// The enumerator's value is the row index. This holds because the enumeration assigns no explicit
// values and the table lists the same order, so a new code must be inserted at the same place in
// both and kResponseCodeCount raised. A row missing at the end would still compile and leave an
// empty entry.
const Entry& entry(ResponseCode rc)
{
    return kEntries[static_cast<std::size_t>(rc)];
}

} // namespace

int code(ResponseCode rc)
{
    return entry(rc).code;
}
std::string_view name(ResponseCode rc)
{
    return entry(rc).name;
}

std::string codeText(ResponseCode rc)
{
    char buf[16];
    // The zero padding fills only up to four digits: 0 gives "0000", 100 gives "0100" and 2310
    // stays "2310". Even the longest int fits the buffer, so n is the full length.
    const int n = std::snprintf(buf, sizeof buf, "%04d", code(rc));
    return std::string(buf, static_cast<std::size_t>(n));
}

// Each limit is exclusive, so 1999 is still a "Warning" and 2100 an "Error". The table ends at
// 3110, which leaves the last return for numbers from 4000 up.
std::string_view category(ResponseCode rc)
{
    const int c = code(rc);
    if (c < 1000)
        return "Info";
    if (c < 2000)
        return "Warning";
    if (c < 3000)
        return "Error";
    if (c < 4000)
        return "MSC";
    return "GeneralError";
}

std::string_view message(ResponseCode rc)
{
    return entry(rc).message;
}

// Chooses the status by category first and then by single code. Within a category the default
// branch catches codes that are not listed, so a new code gets a status without any change here;
// check that the default suits it.
int httpStatus(ResponseCode rc)
{
    using RC = ResponseCode;
    const std::string_view cat = category(rc);
    if (cat == "Info")
        return 200;
    if (cat == "Warning") {
        switch (rc) {
        case RC::seIsNotPresent:
            return 400;
        case RC::auditRequired:
            return 428;
        case RC::pinCodeRequired:
            return 401;
        // A warning that does not stop the request still counts as success, for example
        // storage90PercentFull.
        default:
            return 200;
        }
    }
    if (cat == "Error") {
        switch (rc) {
        case RC::seLocked:
            return 401;
        case RC::seCounterOverflow:
        case RC::deviceNotConfigured:
            return 503;
        case RC::networkError:
            return 502;
        case RC::pinNotOK:
        case RC::cardLocked:
        case RC::seCommunicationFailed:
        case RC::seProtocolMismatch:
        case RC::invalidTaxLabels:
        case RC::seExpired:
            return 400;
        // The remaining errors, such as fieldRequired or invalidInvoiceData, answer 422.
        default:
            return 422;
        }
    }
    // A missing or unsupported card reader gives 503; other codes of this category, such as
    // auditDriveNotFound, give 500.
    if (cat == "MSC")
        return rc == RC::cardReaderMissing || rc == RC::readerNotSupported ? 503 : 500;
    return 500;
}

int v2Status(ResponseCode rc)
{
    // Warnings get 400 here even where httpStatus gives 200, as for storage90PercentFull.
    return isInfo(rc) ? 200 : 400;
}

std::string toString(ResponseCode rc)
{
    return "ResponseCode." + std::string(name(rc));
}

bool isInfo(ResponseCode rc)
{
    return category(rc) == "Info";
}
bool isWarning(ResponseCode rc)
{
    return category(rc) == "Warning";
}
bool isError(ResponseCode rc)
{
    return category(rc) == "Error";
}
bool isMsc(ResponseCode rc)
{
    return category(rc) == "MSC";
}

// Casts without a range check, so the index must lie from 0 to kResponseCodeCount - 1; the
// searches below keep to that.
ResponseCode fromIndex(int index)
{
    return static_cast<ResponseCode>(index);
}

// Takes the plain number, so 100 finds pinOK. A number that is not in the table gives nullopt.
std::optional<ResponseCode> fromCode(int c)
{
    for (int i = 0; i < kResponseCodeCount; ++i)
        if (kEntries[static_cast<std::size_t>(i)].code == c)
            return fromIndex(i);
    return std::nullopt;
}

std::optional<ResponseCode> fromCodeText(std::string_view text)
{
    // The comparison is on the padded text: "0100" finds pinOK, while "100" finds nothing.
    for (int i = 0; i < kResponseCodeCount; ++i)
        if (codeText(fromIndex(i)) == text)
            return fromIndex(i);
    return std::nullopt;
}

} // namespace orvane::response_code
