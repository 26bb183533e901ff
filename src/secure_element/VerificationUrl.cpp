/*
 * Builds the binary verification token of a signed invoice and the address that carries it.
 * tokenBytes lays the fields out one after another, numbers in little-endian order, turns the
 * Base64 parts of the SignResult back into bytes and closes with an MD5 over everything before it.
 * tokenUrl then writes the token as Base64, percent-encodes that and appends it to the base
 * address. The builders for a fresh invoice and for the card's last invoice share this path and
 * differ in how they fill the uid field and treat the amount.
 */
#include "secure_element/VerificationUrl.h"

#include "base/Base64.h"
#include "base/Errors.h"
#include "base/NumberText.h"
#include "secure_element/SignInvoice.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvane {

using namespace verification_url;
using sign_invoice::kUidWidth;

namespace {

// 2^63 as a double: an integral double of smaller magnitude fits a signed 64-bit integer.
constexpr double kInt64Limit = 9223372036854775808.0;
// The token stores the buyer id's length in a single byte.
constexpr std::size_t kMaxBuyerIdLength = 255;
constexpr std::string_view kUnreservedMarks = "-_.!~*'()";

// The lowest byte goes first: 258 in width 4 gives 02 01 00 00. A smaller width drops the high
// bytes; more than 8 is not allowed, as a shift by 64 bits is undefined.
void appendLittleEndian(Bytes& out, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append(Bytes& out, const Bytes& part)
{
    out.insert(out.end(), part.begin(), part.end());
}

Bytes decodedField(const std::string& base64, const char* name)
{
    auto bytes = base64Decode(base64);
    if (!bytes)
        throw ArgumentError(std::string(name) + " is not Base64");
    return std::move(*bytes);
}

Bytes md5(const Bytes& data)
{
    // The buffer starts at the largest digest size the library knows and is cut to the length it
    // reports.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 digest failed");
    digest.resize(length);
    return digest;
}

// A short uid is followed by zero bytes and a long one is cut, counted in bytes rather than
// characters. The smaller of the two sizes keeps the copy inside both buffers.
Bytes leftAlignedUid(const std::string& uid)
{
    Bytes field(kUidWidth, 0);
    std::copy_n(uid.begin(), std::min(uid.size(), kUidWidth), field.begin());
    return field;
}

// The token layout that both builders share; they differ only in the uid field and in
// whether the amount is rounded.
Bytes tokenBytes(const Bytes& uidField, bool roundAmount, const SignResult& result)
{
    // Measured in UTF-8 bytes, as the length byte below is. Without the test, 256 bytes would be
    // written as length 0 and a reader would take the id for the next field.
    if (result.buyerId.size() > kMaxBuyerIdLength)
        throw std::out_of_range("buyerId does not fit the token: " + std::to_string(result.buyerId.size())
                                + " UTF-8 bytes");
    // The braces matter: they make one byte holding the version, where parentheses would make that
    // many zero bytes.
    Bytes out{kTokenVersion};
    append(out, uidField); // requestedBy
    append(out, uidField); // signedBy
    // The total counter comes first here, the reverse of the card's answer, where the counter of
    // the transaction type precedes it.
    append(out, encodeUint32Le(result.totalCounter));
    append(out, encodeUint32Le(result.transactionTypeCounter));
    append(out, encodeAmount8Le(result.totalAmount, roundAmount));
    append(out, encodeTimestampMs(result.sdcDateTime));
    out.push_back(static_cast<std::uint8_t>(codeOf(result.invoiceType)));
    out.push_back(static_cast<std::uint8_t>(codeOf(result.transactionType)));
    out.push_back(static_cast<std::uint8_t>(result.buyerId.size()));
    out.insert(out.end(), result.buyerId.begin(), result.buyerId.end());
    append(out, decodedField(result.encryptedInternalData, "encryptedInternalData"));
    append(out, decodedField(result.signature, "signature"));
    // The digest is complete before append changes the buffer, so it covers everything from the
    // version byte to the signature. A field added after this step would not be covered.
    append(out, md5(out));
    return out;
}

std::string tokenUrl(const std::string& urlBase, const Bytes& token)
{
    // Base64 can contain +, / and =, which have their own meaning in an address; they become %2B,
    // %2F and %3D.
    return urlBase + encodeUrlComponent(base64Encode(token));
}

} // namespace

Bytes encodeUint32Le(long long value)
{
    Bytes out;
    // The cast keeps the two's complement bits, so -2 gives FE FF FF FF.
    appendLittleEndian(out, static_cast<std::uint64_t>(value), 4);
    return out;
}

Bytes encodeAmount8Le(double amount, bool roundHalfAway)
{
    const double product = amount * 10000.0;
    // 1.23456 makes a product of about 12345.6, which gives 12346 rounded and 12345 truncated.
    const double units = roundHalfAway ? std::round(product) : std::trunc(product);
    // Tested before the cast below, because converting a double that does not fit the integer type
    // is undefined.
    if (!std::isfinite(units) || std::fabs(units) >= kInt64Limit)
        throw std::out_of_range("Amount out of range for 8 bytes: " + numberText(amount));
    Bytes out;
    appendLittleEndian(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(units)), 8);
    return out;
}

std::string encodeUrlComponent(std::string_view text)
{
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // A plain char may be negative above 0x7F, and the shift would then index outside the
        // digits. The two bytes C3 A9 come out as %C3%A9.
        const auto byte = static_cast<unsigned char>(c);
        const bool alphanumeric = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
            || (byte >= '0' && byte <= '9');
        if (alphanumeric || kUnreservedMarks.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHexDigits[byte >> 4]);
            out.push_back(kHexDigits[byte & 0x0F]);
        }
    }
    return out;
}

Bytes buildVerificationToken(const std::string& uid, bool v4, const SignResult& result)
{
    // The v4 flag decides about rounding alone; the version byte in the token is the same for both
    // protocols.
    return tokenBytes(encodeFixedLengthText(uid, kUidWidth), v4, result);
}

std::string buildVerificationUrl(const std::string& urlBase, const std::string& uid, bool v4, const SignResult& result)
{
    return tokenUrl(urlBase, buildVerificationToken(uid, v4, result));
}

Bytes buildCardInvoiceVerificationToken(const std::string& uid, const SignResult& result)
{
    return tokenBytes(leftAlignedUid(uid), true, result);
}

std::string buildCardInvoiceVerificationUrl(const std::string& urlBase, const std::string& uid,
                                            const SignResult& result)
{
    return tokenUrl(urlBase, buildCardInvoiceVerificationToken(uid, result));
}

} // namespace orvane
