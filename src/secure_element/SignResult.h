#pragma once

#include "base/DateTime.h"
#include "base/Json.h"
#include "fiscal/Enums.h"
#include "fiscal/InvoiceResult.h"
#include "secure_element/Records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace sign_result {

inline constexpr std::size_t kMinimumLength = 577;        // 65 + 256 + 256
inline constexpr std::size_t kLongInternalDataFrom = 833; // from here the internal data is 512 bytes
inline constexpr std::size_t kShortInternalData = 256;
inline constexpr std::size_t kLongInternalData = 512;
inline constexpr std::size_t kSignatureLength = 256;
inline constexpr std::size_t kCrcLength = 4;
inline constexpr long long kMaxMillisecondsSinceEpoch = 8'640'000'000'000'000LL;

inline constexpr const char* kTooShortPrefix = "Response data too short: ";
inline constexpr const char* kTooShortSuffix = " bytes";
inline constexpr const char* kAmountLengthPrefix = "Unexpected byte length for amount: ";
inline constexpr const char* kInvalidInvoiceTypePrefix = "Invalid invoice type value: ";
inline constexpr const char* kInvalidTransactionTypePrefix = "Invalid transaction type value: ";
inline constexpr const char* kMillisecondsName = "millisecondsSinceEpoch";

} // namespace sign_result

// A card answer that could not be decoded. The card has already signed and moved its
// counters, so the raw answer travels with the error for the error log and for recovery.
// The text is the decoder's own message ("Response data too short: 12 bytes").
class SignResultDecodeError : public std::runtime_error {
public:
    SignResultDecodeError(const std::string& cause, Bytes rawAnswer);

    const Bytes& rawAnswer() const { return m_rawAnswer; }
    // The raw answer as two upper-case hexadecimal digits per byte, without blanks.
    const std::string& rawAnswerHex() const { return m_rawAnswerHex; }

private:
    Bytes m_rawAnswer;
    std::string m_rawAnswerHex;
};

// The card's answer to the sign and read-last-invoice commands, decoded.
struct SignResult {
    DateTime sdcDateTime; // UTC
    std::string tin;
    std::string buyerId;
    InvoiceType invoiceType = InvoiceType::normal;
    TransactionType transactionType = TransactionType::sale;
    double totalAmount = 0;
    std::int32_t transactionTypeCounter = 0;
    std::int32_t totalCounter = 0;
    std::string encryptedInternalData; // Base64
    std::string signature;             // Base64
    std::vector<TaxItem> taxItems;     // from the sign request; empty for a last-invoice read
    long long taxGroupRevision = 0;    // from the sign request; 0 for a last-invoice read
    std::optional<std::array<std::uint8_t, 4>> crc;

    // parse() with the sign request's revision and tax items attached.
    static SignResult fromCardResponse(long long taxGroupRevision, const Bytes& data, std::vector<TaxItem> taxItems);
    // The answer layout; bytes after the crc are ignored. SignResultDecodeError, carrying the
    // data, on any decoding failure.
    static SignResult parse(const Bytes& data);

    Json toJson() const;
    // First letters of the invoice and transaction type names, upper case ("NS", "TR").
    std::string counterExtension() const;

    bool operator==(const SignResult&) const = default;
};

// The card's answer fields.
// Leading zero bytes skipped, the rest read as UTF-8 (a malformed sequence becomes U+FFFD,
// so an echoed field never fails the decoding); zero bytes after the first other byte stay.
std::string decodeCardText(const Bytes& field);
// 8 bytes signed 64-bit, 4 bytes signed 32-bit, 0 to 7 bytes (others) unsigned; divided by
// 10000. ArgumentError for more than 8 bytes.
double decodeCardAmount(const Bytes& field);
// Four bytes as a signed 32-bit big-endian number. ArgumentError for another length.
std::int32_t decodeCardInt32(const Bytes& field);
// ArgumentError for a byte that is no invoice or transaction type code.
InvoiceType decodeCardInvoiceType(std::uint8_t code);
TransactionType decodeCardTransactionType(std::uint8_t code);
// Eight bytes of signed milliseconds since the epoch, as a UTC date-time. std::out_of_range
// naming "millisecondsSinceEpoch" beyond plus or minus 8.64e15 ms.
DateTime decodeCardTimestamp(const Bytes& field);

} // namespace orvane
