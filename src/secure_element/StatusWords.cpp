/*
 * Translates the card's two-byte status words into APDUErrors values and these into names, English
 * texts and the response codes for the POS. One constant table holds all of it: a lookup by value
 * indexes the table, a lookup by status word searches it. A raw word therefore goes through
 * apduErrorFromStatusWord first, and the value it yields opens the other lookups. A word outside
 * the table has no value, and the functions taking an answer or an optional value have a fallback
 * for that case.
 */
#include "secure_element/StatusWords.h"

#include "secure_element/Apdu.h"

#include <QLoggingCategory>
#include <QString>

#include <cstdio>

namespace orvane {

namespace {

Q_LOGGING_CATEGORY(lcStatusWords, "orvane.apdu")

struct ApduErrorEntry {
    // Repeats the row's own index, which lets the compiler check the order of the rows.
    APDUErrors value;
    std::string_view name;
    std::uint16_t statusWord;
    const char* text; // nullptr: the generic text
    ResponseCode responseCode;
};

using RC = ResponseCode;
using E = APDUErrors;

// One row per value, in declaration order.
constexpr ApduErrorEntry kApduErrorTable[kApduErrorCount] = {
    {E::pinRequired, "pinRequired", 0x6301, "PIN verification required", RC::pinCodeRequired},
    {E::wrongPINCode, "wrongPINCode", 0x6302, "Wrong PIN code", RC::pinNotOK},
    {E::wrongPINSize, "wrongPINSize", 0x6303, "Wrong PIN size", RC::pinNotOK},
    {E::taxCategoriesExceeded, "taxCategoriesExceeded", 0x6304, "Maximum number of tax categories exceeded",
     RC::taxCategoriesExceeded},
    {E::maximumLimitExceeded, "maximumLimitExceeded", 0x6305, "Maximum amount of tax exceeded",
     RC::maximumLimitExceeded},
    {E::auditNotStarted, "auditNotStarted", 0x6306, "Audit has not been started yet", RC::auditNotStarted},
    {E::fiscalizationDisabledByTheSystem, "fiscalizationDisabledByTheSystem", 0x6307,
     "Fiscalization disabled by the system", RC::fiscalizationDisabled},
    {E::invalidInvoiceData, "invalidInvoiceData", 0x6308, nullptr, RC::invalidInvoiceData},
    {E::cardLocked, "cardLocked", 0x6310, "Card locked due to too many wrong PIN attempts", RC::cardLocked},
    {E::wrongPINZeroAttemptsRemaining, "wrongPINZeroAttemptsRemaining", 0x63C0, nullptr, RC::cardLocked},
    {E::wrongPINOneAttemptRemaining, "wrongPINOneAttemptRemaining", 0x63C1, nullptr, RC::pinNotOK},
    {E::wrongPINTwoAttemptsRemaining, "wrongPINTwoAttemptsRemaining", 0x63C2, nullptr, RC::pinNotOK},
    {E::wrongPINThreeAttemptsRemaining, "wrongPINThreeAttemptsRemaining", 0x63C3, nullptr, RC::pinNotOK},
    {E::wrongPINFourAttemptsRemaining, "wrongPINFourAttemptsRemaining", 0x63C4, nullptr, RC::pinNotOK},
    {E::wrongPINFiveAttemptsRemaining, "wrongPINFiveAttemptsRemaining", 0x63C5, nullptr, RC::pinNotOK},
    {E::secureElementCounterOverflow, "secureElementCounterOverflow", 0x63FF,
     "Secure Element counter has reached its limit", RC::seCounterOverflow},
    // The card's "wrong length" word, answered to an end audit whose proof is not 256 bytes.
    {E::dataShallBe256BytesLong, "dataShallBe256BytesLong", 0x6700, "Data must be 256 bytes long",
     RC::invalidAuditIdentification},
    {E::auditIdentificationIsNotValid, "auditIdentificationIsNotValid", 0x6A80, "Invalid audit identification",
     RC::invalidAuditIdentification},
    {E::invalidAuditIdentification, "invalidAuditIdentification", 0x6F00,
     "APDU Command Data cannot be recognized as a valid Proof of Audit", RC::invalidAuditIdentification},
    {E::classNotSupported, "classNotSupported", 0x6E00, nullptr, RC::seCommunicationFailed},
    {E::authenticationBlocked, "authenticationBlocked", 0x6983, nullptr, RC::cardLocked},
};

// Runs at compile time for the assertion below. A swapped row fails it, and so does a forgotten
// one: the array is then filled up with zeroed rows, whose value 0 does not match their index. A
// new enumerator needs its row at the same position and a higher kApduErrorCount.
constexpr bool tableFollowsDeclarationOrder()
{
    for (std::size_t i = 0; i < kApduErrorCount; ++i)
        if (static_cast<std::size_t>(kApduErrorTable[i].value) != i)
            return false;
    return true;
}
static_assert(tableFollowsDeclarationOrder(), "entryOf indexes the table by the value");

// The index is not checked, so the argument must be one of the enumerators. cardLocked, the ninth,
// reads row 8.
const ApduErrorEntry& entryOf(APDUErrors error)
{
    return kApduErrorTable[static_cast<std::size_t>(error)];
}

// No leading zeros are written, so 0x0063 becomes "63".
std::string lowerHex(unsigned value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", value);
    return buffer;
}

// Copied from the table, so the list keeps the order asserted above.
std::array<APDUErrors, kApduErrorCount> makeValues()
{
    std::array<APDUErrors, kApduErrorCount> values{};
    for (std::size_t i = 0; i < kApduErrorCount; ++i)
        values[i] = kApduErrorTable[i].value;
    return values;
}

} // namespace

const std::array<APDUErrors, kApduErrorCount>& apduErrorValues()
{
    // Built on the first call, once even when threads race for it, and kept until the program
    // ends, so callers may hold on to the reference.
    static const auto values = makeValues();
    return values;
}

std::uint16_t apduErrorStatusWord(APDUErrors error)
{
    return entryOf(error).statusWord;
}

std::string_view apduErrorName(APDUErrors error)
{
    return entryOf(error).name;
}

std::string toString(APDUErrors error)
{
    // One side of the plus has to be a std::string, since two character pointers cannot be added.
    return apdu_text::kValuePrefix + std::string(apduErrorName(error));
}

std::string apduErrorText(APDUErrors error)
{
    const char* text = entryOf(error).text;
    // A row without text falls back to the value's name: classNotSupported gives "APDU Error:
    // APDUErrors.classNotSupported".
    return text ? std::string(text) : apdu_text::kErrorPrefix + toString(error);
}

std::optional<APDUErrors> apduErrorFromStatusWord(std::uint16_t statusWord)
{
    // The status words in the table are all different, so the first match is the sole one.
    for (const auto& entry : kApduErrorTable)
        if (entry.statusWord == statusWord)
            return entry.value;
    // 0x6A88, for example, is logged as "Unknown APDU error code: 27272 (0x6a88)". It has a
    // constant of its own in the header but no row here.
    const std::string line = apdu_text::kUnknownStatusWord + std::to_string(statusWord) + " (0x" + lowerHex(statusWord)
        + ")";
    qCWarning(lcStatusWords).noquote() << QString::fromStdString(line);
    return std::nullopt;
}

std::string apduErrorMessage(const ApduResponse& response)
{
    // Success has to be asked for first: 90 00 has no row, so further down it would be reported as
    // unknown.
    if (response.isSuccess())
        return {};
    if (const auto error = response.error())
        return apduErrorText(*error);
    return std::string(apdu_text::kErrorPrefix) + apdu_text::kUnknown;
}

ResponseCode mapApduErrorToResponseCode(std::optional<APDUErrors> error)
{
    // Several values share a code. No tries left (63 C0) gives cardLocked, while 63 C1 to 63 C5
    // give pinNotOK, so the number of tries is lost here and has to come from pinTriesLeftOf.
    return error ? entryOf(*error).responseCode : ResponseCode::seCommunicationFailed;
}

std::optional<int> pinTriesLeftOf(std::uint16_t statusWord)
{
    // The mask clears the last digit before the comparison: 0x63C3 becomes 0x63C0 and yields 3,
    // while 0x63FF becomes 0x63F0 and yields nothing. Words up to 63 CF are accepted, beyond the
    // six that have a row in the table.
    if ((statusWord & 0xFFF0) != 0x63C0)
        return std::nullopt;
    return statusWord & 0x000F;
}

// The text is put together here so that what(), which must not throw, can return a pointer into
// the member without allocating. That pointer is valid as long as the exception object.
APDUException::APDUException(APDUErrors error) : m_error(error), m_text(apdu_text::kExceptionPrefix + toString(error))
{
}

std::string APDUException::errorLogCode() const
{
    return std::string(apduErrorName(m_error));
}

} // namespace orvane
