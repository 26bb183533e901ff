#pragma once

#include "base/DateTime.h"
#include "base/Json.h"
#include "fiscal/Enums.h"
#include "fiscal/InvoiceResult.h"
#include "secure_element/Records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class TaxRates;

namespace sign_invoice {

// Builder messages, in the order the builder checks them.
inline constexpr const char* kDateTimeRequired = "dateTime is required";
inline constexpr const char* kTaxpayerIdRequired = "taxpayerId is required";
inline constexpr const char* kInvoiceTypeRequired = "invoiceType is required";
inline constexpr const char* kTransactionTypeRequired = "transactionType is required";
inline constexpr const char* kTotalAmountRequired = "totalAmount is required";
inline constexpr const char* kTaxCategoriesRequired = "taxCategories is required and cannot be empty";
inline constexpr const char* kTaxGroupRevisionRequired = "taxGroupRevision is required";
inline constexpr const char* kNoTaxGroupInForce = "No tax rate group is in force now";

// Field widths of the payload, and of the uid in the verification token built after signing.
inline constexpr std::size_t kIdentifierWidth = 20;
inline constexpr std::size_t kUidWidth = 8;
inline constexpr std::size_t kMaxTaxCategories = 255;
inline constexpr long long kMaxOrderId = 255;
// Largest magnitude, in units of 1/10000, that the 7-byte signed amount holds: 2^55 - 1.
inline constexpr std::int64_t kMaxAmountUnits = (std::int64_t{1} << 55) - 1;

inline constexpr std::uint8_t kSignCla = 0x88;
inline constexpr std::uint8_t kSignIns = 0x13;

} // namespace sign_invoice

namespace sign_invoice_text {
// The debug line of every encoded payload: the request's JSON form, then its bytes.
inline constexpr const char* kPayloadLogPrefix = "Sign payload for ";
inline constexpr const char* kPayloadLogBytes = ": ";
} // namespace sign_invoice_text

// Each byte as two lower-case hexadecimal digits, nothing between them.
std::string bytesToHex(const Bytes& bytes);

// The text's UTF-8 bytes right-aligned in `width` bytes, zero bytes before them.
// std::out_of_range when the text has more than `width` bytes.
Bytes encodeFixedLengthText(std::string_view text, std::size_t width);

// The amount rounded to four decimals, in units of 1/10000 (halves away from zero).
// std::out_of_range when it is not finite or its magnitude exceeds kMaxAmountUnits.
std::int64_t amountUnits(double amount);
// amountUnits as a 56-bit two's-complement big-endian number.
Bytes encodeAmount7(double amount);

// Milliseconds since the epoch (rounded toward minus infinity), signed 64-bit big-endian;
// only the instant counts, not the value's frame.
Bytes encodeTimestampMs(const DateTime& moment);

// The sign command: 88 13 04 00, extended length 00 hi lo, the payload, Le 00 00.
Bytes buildSignInvoiceApdu(const Bytes& payload);

// The summary of one invoice that the card signs. Made by SignInvoiceRequestBuilder::build,
// which has checked that every field fits the payload, so encode() does not fail on a built
// request.
struct SignInvoiceRequest {
    DateTime dateTime; // UTC
    std::string taxPayerId;
    std::optional<std::string> buyerId;
    InvoiceType invoiceType = InvoiceType::normal;
    TransactionType transactionType = TransactionType::sale;
    double totalAmount = 0;
    std::vector<TaxItem> taxCategories;
    long long taxGroupRevision = 0;

    // 58 + 8 * n bytes for n tax categories.
    Bytes encode() const;
    // The log form: dateTime as ISO text, the types as their codes.
    Json toJson() const;
    bool operator==(const SignInvoiceRequest&) const = default;
};

// Collects the fields of one invoice's sign request; made anew for every invoice.
class SignInvoiceRequestBuilder {
public:
    SignInvoiceRequestBuilder& setDateTime(DateTime value);
    SignInvoiceRequestBuilder& setTaxPayerId(std::string value);
    SignInvoiceRequestBuilder& setBuyerId(std::optional<std::string> value);
    SignInvoiceRequestBuilder& setInvoiceType(InvoiceType value);
    SignInvoiceRequestBuilder& setTransactionType(TransactionType value);
    SignInvoiceRequestBuilder& setTotalAmount(double value);
    SignInvoiceRequestBuilder& setTaxCategories(std::vector<TaxItem> value);
    SignInvoiceRequestBuilder& setTaxGroupRevision(long long value);
    // Optional: the card uid that the verification token carries after signing; build()
    // then also refuses a uid that the token could not hold.
    SignInvoiceRequestBuilder& setUid(std::string value);

    // Fills every field from the request, the card certificate's TIN, the tax rates and
    // the clock's now. ArgumentError when the request lacks its invoice or transaction
    // type, or when no tax rate group is in force now.
    SignInvoiceRequestBuilder& fromInvoice(const InvoiceRequest& request, const TaxRates& rates,
                                           const CertificateInfo& certificate, const Clock& clock);

    // ArgumentError with the first failed check: the required fields in their order, then
    // whether every field fits the payload (field named in the message). Refusing here,
    // before the card signs, keeps a signed invoice from failing afterwards.
    SignInvoiceRequest build() const;

private:
    void checkFitsPayload(const SignInvoiceRequest& request) const;

    std::optional<DateTime> m_dateTime;
    std::optional<std::string> m_taxPayerId;
    std::optional<std::string> m_buyerId;
    std::optional<InvoiceType> m_invoiceType;
    std::optional<TransactionType> m_transactionType;
    std::optional<double> m_totalAmount;
    std::optional<std::vector<TaxItem>> m_taxCategories;
    std::optional<long long> m_taxGroupRevision;
    std::optional<std::string> m_uid;
};

} // namespace orvane
