#pragma once

#include "cardsim/core/TestPki.h"

#include <cstddef>
#include <cstdint>

// Byte and RSA helpers of the card simulator, written against OpenSSL directly so the
// simulator never shares code with the product's encoders.
namespace orvane::test::card {

// Big-endian unsigned number of `width` bytes at `offset` (width <= 8).
std::uint64_t readBigEndian(const Bytes& data, std::size_t offset, std::size_t width);
// The low `width` bytes of `value`, big-endian, appended to `out`.
void appendBigEndian(Bytes& out, std::uint64_t value, std::size_t width);
// `value` left-padded with zero bytes to `width` (value must not be longer).
Bytes leftPadded(const Bytes& value, std::size_t width);

// CRC-32 (IEEE 802.3, reflected, initial and final value FFFFFFFF: the zlib checksum).
std::uint32_t crc32(const Bytes& data);

// RSA PKCS#1 v1.5 encryption under the public part of `key`; plain at most size - 11 bytes.
Bytes rsaEncrypt(const PKey& key, const Bytes& plain);
// RSA PKCS#1 v1.5 decryption with the private key; throws std::runtime_error on failure.
Bytes rsaDecrypt(const PKey& key, const Bytes& cipher);
// RSA PKCS#1 v1.5 signature with SHA-256.
Bytes rsaSignSha256(const PKey& key, const Bytes& data);
bool rsaVerifySha256(const PKey& key, const Bytes& data, const Bytes& signature);
Bytes sha256(const Bytes& data);
// Size of the key's modulus in bytes.
std::size_t rsaSize(const PKey& key);

// AES-256-CBC decryption with PKCS#7 padding (key 32 bytes, IV 16); throws
// std::runtime_error when the sizes are wrong or the padding does not check.
Bytes aes256CbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& cipher);

Bytes randomBytes(std::size_t count);

} // namespace orvane::test::card
