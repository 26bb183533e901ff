/*
 * Turns the card's binary answer into a SignResult and that into JSON. parse() gives the bytes to
 * decodeLayout, which first checks the length, then cuts the answer at fixed offsets and hands
 * each piece to the decoder for its kind. A standard exception from any of these steps comes out
 * as one SignResultDecodeError that carries the raw bytes. fromCardResponse runs the same path and
 * then adds the revision and tax items, which are not part of the card's bytes. Numbers in the
 * answer are big-endian.
 */
#include "secure_element/SignResult.h"

#include "base/Errors.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <utility>

namespace orvane {

using namespace sign_result;

namespace {

// The fields lie back to back, so each offset is the previous one plus that field's width: 8 + 20
// = 28, 50 + 7 = 57, 61 + 4 = 65. Changing one width moves everything behind it, the minimum
// length in the header included.
constexpr std::size_t kTimeOffset = 0;
constexpr std::size_t kTinOffset = 8;
constexpr std::size_t kBuyerIdOffset = 28;
constexpr std::size_t kIdentifierLength = 20;
constexpr std::size_t kInvoiceTypeOffset = 48;
constexpr std::size_t kTransactionTypeOffset = 49;
constexpr std::size_t kTotalAmountOffset = 50;
constexpr std::size_t kAmountLength = 7;
constexpr std::size_t kTransactionCounterOffset = 57;
constexpr std::size_t kTotalCounterOffset = 61;
constexpr std::size_t kInternalDataOffset = 65;

std::string hexOf(const Bytes& data)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(data.size() * 2);
    for (const std::uint8_t byte : data) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// Each step shifts the sum up by one byte, so 01 02 gives 1 * 256 + 2 = 258 and an empty field
// gives 0. More than 8 bytes would push the first ones out of the value, which is why the callers
// check the length first.
std::uint64_t readBigEndian(const Bytes& field)
{
    std::uint64_t value = 0;
    for (const std::uint8_t byte : field)
        value = (value << 8) | byte;
    return value;
}

// There is no bounds check here: offset + length must not exceed data.size(). decodeLayout meets
// this by its length test and by choosing the internal length from the size.
Bytes slice(const Bytes& data, std::size_t offset, std::size_t length)
{
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(offset);
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(length));
}

std::string base64Of(const Bytes& data)
{
    const QByteArray raw(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
    return raw.toBase64().toStdString();
}

// The whole layout; throws whatever a field decoder throws.
SignResult decodeLayout(const Bytes& data)
{
    // 577 bytes cover the fixed part, the short internal data and the signature, so no read below
    // needs a test of its own except the one for the crc.
    if (data.size() < kMinimumLength)
        throw std::length_error(kTooShortPrefix + std::to_string(data.size()) + kTooShortSuffix);
    // The answer holds no length field, so its total size picks the layout. 833 is 65 + 512 + 256,
    // the smallest answer with long internal data. At 832 bytes the short layout applies:
    // signature at 321, crc at 577, and the bytes from 581 on are left unread.
    const std::size_t internalLength = data.size() < kLongInternalDataFrom ? kShortInternalData : kLongInternalData;
    const std::size_t signatureOffset = kInternalDataOffset + internalLength;
    const std::size_t crcOffset = signatureOffset + kSignatureLength;

    SignResult result;
    result.sdcDateTime = decodeCardTimestamp(slice(data, kTimeOffset, 8));
    result.tin = decodeCardText(slice(data, kTinOffset, kIdentifierLength));
    result.buyerId = decodeCardText(slice(data, kBuyerIdOffset, kIdentifierLength));
    result.invoiceType = decodeCardInvoiceType(data[kInvoiceTypeOffset]);
    result.transactionType = decodeCardTransactionType(data[kTransactionTypeOffset]);
    result.totalAmount = decodeCardAmount(slice(data, kTotalAmountOffset, kAmountLength));
    result.transactionTypeCounter = decodeCardInt32(slice(data, kTransactionCounterOffset, 4));
    result.totalCounter = decodeCardInt32(slice(data, kTotalCounterOffset, 4));
    result.encryptedInternalData = base64Of(slice(data, kInternalDataOffset, internalLength));
    result.signature = base64Of(slice(data, signatureOffset, kSignatureLength));
    // The crc is optional: in the short layout it needs 577 + 4 = 581 bytes. An answer of 577 to
    // 580 bytes still decodes, with crc left empty.
    if (data.size() >= crcOffset + kCrcLength) {
        std::array<std::uint8_t, kCrcLength> crc{};
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(crcOffset), kCrcLength, crc.begin());
        result.crc = crc;
    }
    return result;
}

} // namespace

// The hexadecimal text is made from the member, because the parameter has been moved from by then.
// This works since m_rawAnswer is declared before m_rawAnswerHex and members are initialised in
// declaration order.
SignResultDecodeError::SignResultDecodeError(const std::string& cause, Bytes rawAnswer)
    : std::runtime_error(cause), m_rawAnswer(std::move(rawAnswer)), m_rawAnswerHex(hexOf(m_rawAnswer))
{
}

SignResult SignResult::fromCardResponse(long long taxGroupRevision, const Bytes& data, std::vector<TaxItem> taxItems)
{
    SignResult result = parse(data);
    result.taxGroupRevision = taxGroupRevision;
    result.taxItems = std::move(taxItems);
    return result;
}

SignResult SignResult::parse(const Bytes& data)
{
    try {
        return decodeLayout(data);
    } catch (const std::exception& e) {
        throw SignResultDecodeError(e.what(), data);
    }
}

Json SignResult::toJson() const
{
    Json items = Json::array();
    for (const auto& item : taxItems)
        items.push_back(item.toJson());
    Json j = Json::object();
    j["sdcDateTime"] = sdcDateTime.toUtc().toIsoString();
    j["tin"] = tin;
    j["buyerId"] = buyerId;
    j["invoiceType"] = std::string(writtenName(invoiceType));
    j["transactionType"] = std::string(writtenName(transactionType));
    j["totalAmount"] = totalAmount;
    j["transactionTypeCounter"] = transactionTypeCounter;
    j["totalCounter"] = totalCounter;
    j["encryptedInternalData"] = encryptedInternalData;
    j["signature"] = signature;
    j["items"] = std::move(items);
    // The JSON key differs from the member's name, so renaming one does not call for renaming the
    // other.
    j["activeGroupRevision"] = taxGroupRevision;
    // The key is written in both cases, with null standing for an answer that had no crc.
    j["crc"] = crc ? Json(*crc) : Json(nullptr);
    return j;
}

// Two characters in braces build a two-letter string, the invoice type first.
std::string SignResult::counterExtension() const
{
    // The written names are ASCII and start with a capital letter.
    return {writtenName(invoiceType).front(), writtenName(transactionType).front()};
}

std::string decodeCardText(const Bytes& field)
{
    std::size_t start = 0;
    // The size test comes first so that a field of zeros ends the loop instead of being read past
    // its end. 00 00 41 42 gives "AB"; a field of zeros and an empty field both give empty text.
    while (start < field.size() && field[start] == 0)
        ++start;
    if (start == field.size())
        return {};
    const auto* text = reinterpret_cast<const char*>(field.data() + start);
    return QString::fromUtf8(text, static_cast<qsizetype>(field.size() - start)).toStdString();
}

double decodeCardAmount(const Bytes& field)
{
    // The card's 7-byte amount takes the unsigned path: 00 00 00 00 01 E2 40 is 123456, which
    // gives 12.3456. The two signed widths are cast at their own size so that the top bit counts
    // as the sign: FF FF FF FF is -1 and gives -0.0001.
    if (field.size() > 8)
        throw ArgumentError(kAmountLengthPrefix + std::to_string(field.size()));
    const std::uint64_t raw = readBigEndian(field);
    double units;
    if (field.size() == 8)
        units = static_cast<double>(static_cast<std::int64_t>(raw));
    else if (field.size() == 4)
        units = static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
    else
        units = static_cast<double>(raw);
    return units / 10000.0;
}

std::int32_t decodeCardInt32(const Bytes& field)
{
    if (field.size() != 4)
        throw ArgumentError("A 32-bit number needs 4 bytes, got " + std::to_string(field.size()));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(readBigEndian(field)));
}

InvoiceType decodeCardInvoiceType(std::uint8_t code)
{
    // The code is unsigned, so an upper bound is enough. An enumerator added after advance stays
    // refused until this bound is moved.
    if (code > static_cast<std::uint8_t>(InvoiceType::advance))
        throw ArgumentError(kInvalidInvoiceTypePrefix + std::to_string(code));
    return static_cast<InvoiceType>(code);
}

TransactionType decodeCardTransactionType(std::uint8_t code)
{
    if (code > static_cast<std::uint8_t>(TransactionType::refund))
        throw ArgumentError(kInvalidTransactionTypePrefix + std::to_string(code));
    return static_cast<TransactionType>(code);
}

DateTime decodeCardTimestamp(const Bytes& field)
{
    if (field.size() != 8)
        throw ArgumentError("A timestamp needs 8 bytes, got " + std::to_string(field.size()));
    const auto millis = static_cast<std::int64_t>(readBigEndian(field));
    // The test has to precede the multiplication below: at the limit, 8.64e15 * 1000 = 8.64e18
    // still fits a signed 64-bit number, whose maximum is about 9.22e18.
    if (millis > kMaxMillisecondsSinceEpoch || millis < -kMaxMillisecondsSinceEpoch)
        throw std::out_of_range(std::string(kMillisecondsName) + " out of range: " + std::to_string(millis));
    return DateTime::utcFromMicros(millis * 1000);
}

} // namespace orvane
