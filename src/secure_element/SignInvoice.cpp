/*
 * Collects the figures of one invoice, checks them and encodes them as the byte payload that goes
 * to the card in the sign command. SignInvoiceRequestBuilder is filled by its setters or by
 * fromInvoice, and build() turns it into a SignInvoiceRequest, whose encode() writes the payload;
 * buildSignInvoiceApdu then wraps those bytes. The builder's checks use the same helpers and
 * limits as encode(), so both must change together. They differ in the error type: ArgumentError
 * from the builder, std::out_of_range from the encoder.
 */
#include "secure_element/SignInvoice.h"

#include "base/Errors.h"
#include "base/NumberText.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/Rounding.h"
#include "fiscal/TaxCalculation.h"
#include "fiscal/TaxRates.h"

#include <QLoggingCategory>
#include <QString>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace orvane {

using namespace sign_invoice;

namespace {

Q_LOGGING_CATEGORY(lcSignPayload, "orvane.sign")

constexpr std::size_t kAmountWidth = 7;
constexpr std::size_t kTimestampWidth = 8;
// Time 8, taxpayer and buyer 20 each, two type bytes, total 7 and the category count 1 make 58.
constexpr std::size_t kFixedPartLength = 58;
// One order id byte and a 7-byte amount.
constexpr std::size_t kCategoryLength = 8;
// 2^55 as a double: an integral double below it is at most kMaxAmountUnits.
constexpr double kAmountUnitsLimit = static_cast<double>(std::int64_t{1} << 55);

void appendBigEndian(Bytes& out, std::uint64_t value, std::size_t width)
{
    // The test runs before the decrement, so the unsigned index ends cleanly after 0. Bits above
    // the width are dropped: 300 in two bytes is 01 2C, and a negative number cast to unsigned
    // keeps its two's-complement low bytes.
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append(Bytes& out, const Bytes& part)
{
    out.insert(out.end(), part.begin(), part.end());
}

std::string fieldWidthMessage(std::string_view field, std::size_t length, std::size_t width)
{
    return std::string(field) + " does not fit its " + std::to_string(width) + "-byte field: " + std::to_string(length)
        + " UTF-8 bytes";
}

void checkWidth(std::string_view field, const std::string& text, std::size_t width)
{
    // size() counts bytes, not characters, so eleven letters of two bytes each already exceed a
    // 20-byte field.
    if (text.size() > width)
        throw ArgumentError(fieldWidthMessage(field, text.size(), width));
}

void checkAmount(const std::string& field, double amount)
{
    try {
        // Only the exception matters here; the result is dropped. Running the conversion that
        // encodeAmount7 uses keeps the check and the encoding in agreement.
        amountUnits(amount);
    } catch (const std::out_of_range&) {
        throw ArgumentError(field + " is out of range for the card: " + numberText(amount));
    }
}

std::string categoryField(std::size_t index, const char* member)
{
    return "taxCategories[" + std::to_string(index) + "]." + member;
}

// The order id of a category as its payload byte; `fail` names the problem.
template <typename Fail>
std::uint8_t orderIdByte(const TaxItem& item, std::size_t index, Fail fail)
{
    const std::string field = categoryField(index, "orderId");
    // `fail` has to throw, because the lines after it read the order id without testing it again.
    if (!item.orderId)
        fail(field + " is required");
    if (*item.orderId < 0 || *item.orderId > kMaxOrderId)
        fail(field + " must be 0 to 255: " + std::to_string(*item.orderId));
    return static_cast<std::uint8_t>(*item.orderId);
}

} // namespace

Bytes encodeFixedLengthText(std::string_view text, std::size_t width)
{
    // This must come before the subtraction below, which is unsigned and would wrap to a huge
    // length.
    if (text.size() > width)
        throw std::out_of_range(fieldWidthMessage("Text", text.size(), width));
    // "AB" in four bytes is 00 00 41 42. Empty text gives only zero bytes, so an absent buyer id
    // and an empty one encode alike.
    Bytes out(width - text.size(), 0);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::int64_t amountUnits(double amount)
{
    // The product can land just beside a whole number, and the cast below cuts fractions off,
    // hence the second rounding. 12.3456 gives 123456.
    const double units = std::round(roundTo4Decimals(amount) * 10000.0);
    // NaN compares false with everything and needs the isfinite test. The range must be checked
    // before the cast, which is undefined for a double that does not fit.
    if (!std::isfinite(units) || std::fabs(units) >= kAmountUnitsLimit)
        throw std::out_of_range("Amount out of range for 7 bytes: " + numberText(amount));
    return static_cast<std::int64_t>(units);
}

Bytes encodeAmount7(double amount)
{
    Bytes out;
    // -1.5 is -15000 units and becomes FF FF FF FF FF C5 68.
    appendBigEndian(out, static_cast<std::uint64_t>(amountUnits(amount)), kAmountWidth);
    return out;
}

Bytes encodeTimestampMs(const DateTime& moment)
{
    const std::int64_t micros = moment.epochMicros();
    std::int64_t millis = micros / 1000;
    // Division truncates toward zero, so negative times with a remainder need one step down: -1500
    // microseconds give -1, then -2.
    if (micros % 1000 < 0)
        --millis;
    Bytes out;
    appendBigEndian(out, static_cast<std::uint64_t>(millis), kTimestampWidth);
    return out;
}

Bytes buildSignInvoiceApdu(const Bytes& payload)
{
    Bytes out{kSignCla, kSignIns, 0x04, 0x00, 0x00};
    // The length has two bytes here. The longest payload that encode() makes, with 255 categories,
    // is 2098 bytes, written 08 32.
    appendBigEndian(out, payload.size(), 2);
    append(out, payload);
    out.push_back(0x00);
    out.push_back(0x00);
    return out;
}

Bytes SignInvoiceRequest::encode() const
{
    // The count is written as a single byte below and would wrap above 255.
    if (taxCategories.size() > kMaxTaxCategories)
        throw std::out_of_range("Too many tax categories: " + std::to_string(taxCategories.size()));
    Bytes out;
    out.reserve(kFixedPartLength + kCategoryLength * taxCategories.size());
    // The order of these appends is the payload layout. taxGroupRevision is not part of it and
    // shows up only in toJson().
    append(out, encodeTimestampMs(dateTime));
    append(out, encodeFixedLengthText(taxPayerId, kIdentifierWidth));
    append(out, encodeFixedLengthText(buyerId.value_or(std::string()), kIdentifierWidth));
    out.push_back(static_cast<std::uint8_t>(codeOf(invoiceType)));
    out.push_back(static_cast<std::uint8_t>(codeOf(transactionType)));
    append(out, encodeAmount7(totalAmount));
    out.push_back(static_cast<std::uint8_t>(taxCategories.size()));
    for (std::size_t k = 0; k < taxCategories.size(); ++k) {
        const TaxItem& item = taxCategories[k];
        out.push_back(orderIdByte(item, k, [](const std::string& m) { throw std::out_of_range(m); }));
        append(out, encodeAmount7(item.amount));
    }
    // The replace handler keeps the dump from throwing on text that is not valid UTF-8, so logging
    // cannot stop the signing for that reason.
    qCDebug(lcSignPayload).noquote() << QString::fromStdString(
        sign_invoice_text::kPayloadLogPrefix + toJson().dump(-1, ' ', false, Json::error_handler_t::replace)
        + sign_invoice_text::kPayloadLogBytes + bytesToHex(out));
    return out;
}

std::string bytesToHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

Json SignInvoiceRequest::toJson() const
{
    Json categories = Json::array();
    for (const auto& item : taxCategories)
        categories.push_back(item.toJson());
    Json j = Json::object();
    j["dateTime"] = dateTime.toUtc().toIsoString();
    j["taxPayerId"] = taxPayerId;
    // The key stays in the output with a null value when there is no buyer.
    j["buyerId"] = buyerId ? Json(*buyerId) : Json(nullptr);
    j["invoiceType"] = codeOf(invoiceType);
    j["transactionType"] = codeOf(transactionType);
    j["totalAmount"] = totalAmount;
    j["taxCategories"] = std::move(categories);
    j["taxGroupRevision"] = taxGroupRevision;
    return j;
}

SignInvoiceRequestBuilder& SignInvoiceRequestBuilder::setDateTime(DateTime value)
{
    // Converted here so that the built request holds UTC whatever frame the caller used.
    m_dateTime = value.toUtc();
    return *this;
}

SignInvoiceRequestBuilder& SignInvoiceRequestBuilder::setTaxPayerId(std::string value)
{
    m_taxPayerId = std::move(value);
    return *this;
}

SignInvoiceRequestBuilder& SignInvoiceRequestBuilder::setBuyerId(std::optional<std::string> value)
{
    m_buyerId = std::move(value);
    return *this;
}

SignInvoiceRequestBuilder& SignInvoiceRequestBuilder::setInvoiceType(InvoiceType value)
{
    m_invoiceType = value;
    return *this;
}

SignInvoiceRequestBuilder& SignInvoiceRequestBuilder::setTransactionType(TransactionType value)
{
    m_transactionType = value;
    return *this;
}

SignInvoiceRequestBuilder& SignInvoiceRequestBuilder::setTotalAmount(double value)
{
    m_totalAmount = value;
    return *this;
}

SignInvoiceRequestBuilder& SignInvoiceRequestBuilder::setTaxCategories(std::vector<TaxItem> value)
{
    m_taxCategories = std::move(value);
    return *this;
}

SignInvoiceRequestBuilder& SignInvoiceRequestBuilder::setTaxGroupRevision(long long value)
{
    m_taxGroupRevision = value;
    return *this;
}

SignInvoiceRequestBuilder& SignInvoiceRequestBuilder::setUid(std::string value)
{
    // Used only for the width check in checkFitsPayload; the built request does not carry it.
    m_uid = std::move(value);
    return *this;
}

SignInvoiceRequestBuilder& SignInvoiceRequestBuilder::fromInvoice(const InvoiceRequest& request, const TaxRates& rates,
                                                                  const CertificateInfo& certificate,
                                                                  const Clock& clock)
{
    // Members are overwritten one by one, so after an exception the builder holds a mix of new and
    // earlier values. The uid is left as it was.
    m_taxPayerId = taxpayerIdFromCertificate(certificate);
    m_dateTime = clock.nowUtc();
    m_buyerId = request.buyerId;
    // Both types are tested before they are dereferenced below.
    if (!request.invoiceType)
        throw ArgumentError(kInvoiceTypeRequired);
    if (!request.transactionType)
        throw ArgumentError(kTransactionTypeRequired);
    m_invoiceType = *request.invoiceType;
    m_transactionType = *request.transactionType;
    const TaxRateGroup* group = rates.groupInForce(clock);
    if (!group)
        throw ArgumentError(kNoTaxGroupInForce);
    m_taxGroupRevision = group->groupId;
    // An absent item list is calculated as an empty one.
    const std::vector<InvoiceItem> noItems;
    m_taxCategories = request.calculateTaxes(request.items ? *request.items : noItems, rates, clock).taxItems;
    m_totalAmount = request.totalAmount();
    return *this;
}

SignInvoiceRequest SignInvoiceRequestBuilder::build() const
{
    if (!m_dateTime)
        throw ArgumentError(kDateTimeRequired);
    // An empty taxpayer id counts as missing. The buyer id and the uid may be absent and have no
    // such check.
    if (!m_taxPayerId || m_taxPayerId->empty())
        throw ArgumentError(kTaxpayerIdRequired);
    if (!m_invoiceType)
        throw ArgumentError(kInvoiceTypeRequired);
    if (!m_transactionType)
        throw ArgumentError(kTransactionTypeRequired);
    if (!m_totalAmount)
        throw ArgumentError(kTotalAmountRequired);
    if (!m_taxCategories || m_taxCategories->empty())
        throw ArgumentError(kTaxCategoriesRequired);
    if (!m_taxGroupRevision)
        throw ArgumentError(kTaxGroupRevisionRequired);
    // The values are matched by position and must follow the order of the fields in
    // SignInvoiceRequest. The checks above make each dereference valid.
    SignInvoiceRequest request{*m_dateTime,        *m_taxPayerId,  m_buyerId,        *m_invoiceType,
                               *m_transactionType, *m_totalAmount, *m_taxCategories, *m_taxGroupRevision};
    checkFitsPayload(request);
    return request;
}

void SignInvoiceRequestBuilder::checkFitsPayload(const SignInvoiceRequest& request) const
{
    checkWidth("taxPayerId", request.taxPayerId, kIdentifierWidth);
    if (request.buyerId)
        checkWidth("buyerId", *request.buyerId, kIdentifierWidth);
    // The uid comes from the builder and not from the request, which has no such field.
    if (m_uid)
        checkWidth("uid", *m_uid, kUidWidth);
    checkAmount("totalAmount", request.totalAmount);
    const auto& categories = request.taxCategories;
    if (categories.size() > kMaxTaxCategories)
        throw ArgumentError("taxCategories holds " + std::to_string(categories.size()) + " items, at most "
                            + std::to_string(kMaxTaxCategories));
    for (std::size_t k = 0; k < categories.size(); ++k) {
        // Called for its checks only; the byte is dropped. The index in the message counts from 0,
        // so the second category is "taxCategories[1].orderId".
        orderIdByte(categories[k], k, [](const std::string& m) { throw ArgumentError(m); });
        checkAmount(categoryField(k, "amount"), categories[k].amount);
    }
}

} // namespace orvane
