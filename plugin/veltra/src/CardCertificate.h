#pragma once

#include "Debug.h"

#include <string>

// The card's certificate object (GET DATA DF24) turned into the DER certificate: a short TLV
// header, a 4-byte prefix, then DER as it is or deflate data (zlib, gzip or raw).
namespace veltra {

// A certificate is a few KiB; an object that inflates past this is refused, not followed.
inline constexpr std::size_t kMaxCertificateSize = 64 * 1024;

// Empty on failure, with the reason in `last_error`.
Bytes ParseCertificateToDer(const Bytes& object, std::string& last_error);
// The bytes after the prefix as DER (beginning with 0x30); empty on any failure.
Bytes DecompressCertificate(const Bytes& data);

namespace certificate_text {
inline constexpr const char* kNoHeader = "Failed to remove TLV header from certificate";
inline constexpr const char* kTooShort = "Certificate data too short";
inline constexpr const char* kDecompressFailed = "Failed to decompress certificate";
} // namespace certificate_text

} // namespace veltra
