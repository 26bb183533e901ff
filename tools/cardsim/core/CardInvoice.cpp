/*
 * Decodes the payload of a sign command and builds the card's answer to it. Decoding checks the
 * length against the tax count before reading the entries, then the ranges, so the encoders
 * receive fields of known width and non-negative amounts. The answer grows in a fixed order:
 * header, encrypted internal data, signature over both, then an optional CRC over all of it.
 */
#include "cardsim/core/CardInvoice.h"

#include <stdexcept>

namespace orvane::test::card {
namespace {

// The offsets follow from the widths before them: 8 bytes of time, two text fields of 20, two type
// bytes and a total of 7 bytes, which puts the tax count at 57.
constexpr std::size_t kTinOffset = 8;
constexpr std::size_t kBuyerOffset = 28;
constexpr std::size_t kInvoiceTypeOffset = 48;
constexpr std::size_t kTransactionTypeOffset = 49;
constexpr std::size_t kTotalOffset = 50;
constexpr std::size_t kCountOffset = 57;
constexpr std::uint8_t kMaxInvoiceType = 4;
constexpr std::uint8_t kMaxTransactionType = 1;

// Well-formed UTF-8 (the zero bytes of the padding included): the answer echoes the field
// and the product reads it back as UTF-8.
bool isCardText(const Bytes& field)
{
    for (std::size_t i = 0; i < field.size();) {
        const std::uint8_t lead = field[i];
        std::size_t extra = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 could only start overlong forms, and leads above F4 only codes beyond 10FFFF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            minimum = 0x10000;
        } else {
            return false;
        }
        // Refuses a character cut off by the end of the field, before its missing bytes are read.
        if (i + extra >= field.size())
            return false;
        // The mask keeps the lead's own bits: 1F, 0F or 07 for one, two or three further bytes. C4
        // 8D gives 4, then 4 << 6 | 0D = 10D.
        std::uint32_t code = lead & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((field[i + k] & 0xC0) != 0x80)
                return false;
            code = code << 6 | (field[i + k] & 0x3F);
        }
        // Overlong forms fall below the minimum: E0 80 80 decodes to 0, under 800. Surrogates are
        // no characters of their own in UTF-8.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

Bytes slice(const Bytes& data, std::size_t offset, std::size_t size)
{
    return Bytes(data.begin() + long(offset), data.begin() + long(offset + size));
}

bool fieldsInRange(const CardSignPayload& p)
{
    if (p.timeMs > kMaxEpochMs || p.timeMs < -kMaxEpochMs)
        return false;
    if (p.invoiceType > kMaxInvoiceType || p.transactionType > kMaxTransactionType)
        return false;
    // Amounts are decoded as signed, so a set sign bit shows up here as a negative number and is
    // refused.
    if (p.totalAmount < 0 || !isCardText(p.tinField) || !isCardText(p.buyerField))
        return false;
    for (const auto& tax : p.taxes)
        if (tax.amount < 0)
            return false;
    return true;
}

} // namespace

std::int64_t readAmount7(const Bytes& data, std::size_t offset)
{
    std::uint64_t raw = readBigEndian(data, offset, 7);
    // Bit 55 is the sign of a 7-byte number. Filling the top byte extends it to 64 bits, so seven
    // FF bytes read as -1.
    if (raw & (std::uint64_t(1) << 55))
        raw |= 0xFF00000000000000ull;
    return static_cast<std::int64_t>(raw);
}

std::optional<CardSignPayload> decodeSignPayload(const Bytes& payload)
{
    // At least one tax entry is required; this also guarantees that the count byte exists before
    // it is read.
    if (payload.size() < kPayloadFixedSize + kTaxEntrySize)
        return std::nullopt;
    const std::size_t count = payload[kCountOffset];
    // The size must match the count exactly. The configured maximum of tax categories is not
    // tested here.
    if (count == 0 || payload.size() != kPayloadFixedSize + kTaxEntrySize * count)
        return std::nullopt;
    CardSignPayload p;
    p.timeMs = static_cast<std::int64_t>(readBigEndian(payload, 0, 8));
    p.tinField = slice(payload, kTinOffset, kTextFieldSize);
    p.buyerField = slice(payload, kBuyerOffset, kTextFieldSize);
    p.invoiceType = payload[kInvoiceTypeOffset];
    p.transactionType = payload[kTransactionTypeOffset];
    p.totalAmount = readAmount7(payload, kTotalOffset);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = kPayloadFixedSize + kTaxEntrySize * k;
        p.taxes.push_back({payload[at], readAmount7(payload, at + 1)});
    }
    if (!fieldsInRange(p))
        return std::nullopt;
    return p;
}

// Gives 65 bytes: 8 + 20 + 20 + 1 + 1 + 7 + 4 + 4. The text fields are echoed with their padding,
// so they must still have their full width.
Bytes encodeAnswerHeader(const CardSignPayload& p, std::int32_t typeCounter, std::int32_t totalCounter)
{
    Bytes out;
    out.reserve(kAnswerHeaderSize);
    appendBigEndian(out, static_cast<std::uint64_t>(p.timeMs), 8);
    out.insert(out.end(), p.tinField.begin(), p.tinField.end());
    out.insert(out.end(), p.buyerField.begin(), p.buyerField.end());
    out.push_back(p.invoiceType);
    out.push_back(p.transactionType);
    appendBigEndian(out, static_cast<std::uint64_t>(p.totalAmount), 7);
    appendBigEndian(out, static_cast<std::uint32_t>(typeCounter), 4);
    appendBigEndian(out, static_cast<std::uint32_t>(totalCounter), 4);
    return out;
}

// The result must fit one RSA block: a 256-byte key takes at most 245 bytes. 22 taxes need 65 + 1
// + 22 * 8 = 242; 23 would need 250, and rsaEncrypt would throw.
Bytes encodeInternalData(const Bytes& header, const CardSignPayload& p)
{
    Bytes out = header;
    out.push_back(static_cast<std::uint8_t>(p.taxes.size()));
    for (const auto& tax : p.taxes) {
        out.push_back(tax.orderId);
        appendBigEndian(out, static_cast<std::uint64_t>(tax.amount), 7);
    }
    return out;
}

Bytes encodeSignAnswer(const CardSignPayload& payload, std::int32_t typeCounter, std::int32_t totalCounter,
                       const CardAnswerKeys& keys, bool withCrc)
{
    Bytes answer = encodeAnswerHeader(payload, typeCounter, totalCounter);
    const Bytes internal = rsaEncrypt(keys.taxCoreKey, encodeInternalData(answer, payload));
    answer.insert(answer.end(), internal.begin(), internal.end());
    // Signed before the signature is appended, so it covers the header and the encrypted internal
    // data.
    const Bytes signature = rsaSignSha256(keys.cardKey, answer);
    if (signature.size() != 256)
        throw std::runtime_error("card simulator: the card key must be RSA 2048");
    answer.insert(answer.end(), signature.begin(), signature.end());
    // The CRC is computed before the append changes `answer`, so it covers the signature too. With
    // 256-byte keys the answer has 65 + 256 + 256 = 577 bytes, or 581 with the CRC.
    if (withCrc)
        appendBigEndian(answer, crc32(answer), 4);
    return answer;
}

} // namespace orvane::test::card
