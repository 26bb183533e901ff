#pragma once

#include "secure_element/Records.h"
#include "secure_element/SignResult.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

namespace verification_url {

inline constexpr std::uint8_t kTokenVersion = 3;
inline constexpr std::size_t kMd5Length = 16;

} // namespace verification_url

// The low 32 bits of the value, little-endian.
Bytes encodeUint32Le(long long value);
// amount x 10000 as an integer (halves away from zero when roundHalfAway is set, else
// truncated toward zero), signed 64-bit little-endian. std::out_of_range when the product is
// not finite or does not fit 64 bits.
Bytes encodeAmount8Le(double amount, bool roundHalfAway);
// Every UTF-8 byte except letters, digits and - _ . ! ~ * ' ( ) as "%" and two upper-case
// hexadecimal digits.
std::string encodeUrlComponent(std::string_view text);

// The token of a freshly signed invoice: the uid right-aligned in both uid fields
// (std::out_of_range for a uid of more than 8 UTF-8 bytes); a v4 request rounds the amount,
// a v3 request truncates it. ArgumentError when the result's internal data or signature is
// not Base64.
Bytes buildVerificationToken(const std::string& uid, bool v4, const SignResult& result);
// urlBase followed directly by the token in Base64, percent-encoded.
std::string buildVerificationUrl(const std::string& urlBase, const std::string& uid, bool v4, const SignResult& result);

// The token of the card's last invoice: the uid left-aligned and cut at 8 bytes, the amount
// always rounded.
Bytes buildCardInvoiceVerificationToken(const std::string& uid, const SignResult& result);
std::string buildCardInvoiceVerificationUrl(const std::string& urlBase, const std::string& uid,
                                            const SignResult& result);

} // namespace orvane
