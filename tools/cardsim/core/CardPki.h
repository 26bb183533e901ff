#pragma once

#include "cardsim/core/TestPki.h"

#include <cstdint>

// The card's PKI applet data: its identifiers, the certificate object it answers and the
// raw signature it makes. The fiscal applet never uses these.
namespace orvane::test::card {

// The PKI applet's identifier: A0 00 00 03 97 42 54 46 59, then 00 09 on applets of
// version 3.1.1 or later, 02 01 on older ones.
Bytes pkiAid(bool from311);

// The certificate object of GET DATA DF24: tag DF 24, a two-byte BER length (82 hh ll), a
// 4-byte prefix (01 00 and the DER length, little-endian) and the DER zlib-compressed.
Bytes certificateObject(const Bytes& certificateDer);

// zlib-wrapped deflate of `data` (the card's compression).
Bytes zlibCompress(const Bytes& data);

// RSA with PKCS#1 v1.5 block type 1 over `digestInfo` as given (no hashing): the signature
// a TLS 1.2 CertificateVerify carries when `digestInfo` is the DigestInfo of its hash.
// Empty when the input does not fit the key.
Bytes rsaSignDigestInfo(const PKey& key, const Bytes& digestInfo);

} // namespace orvane::test::card
