#pragma once

#include "cardsim/core/CardCrypto.h"

#include <cstdint>
#include <optional>
#include <vector>

// The invoice records of the card simulator: the sign payload it receives, the internal
// data it encrypts for TaxCore and the answer it gives, each with its own code.
//
// Sign payload (58 + 8n bytes, big-endian): 0 time in ms since the epoch (signed 64-bit),
// 8 TIN (20 bytes, text right-aligned behind zero bytes), 28 buyer id (20, the same),
// 48 invoice type 0..4, 49 transaction type 0..1, 50 total (7 bytes, 56-bit two's
// complement in 1/10000), 57 n, then n times {order id 1 byte, tax amount 7 bytes}.
//
// Sign answer: 0 time (8, echoed), 8 TIN (20, echoed), 28 buyer id (20, echoed),
// 48 invoice type, 49 transaction type, 50 total (7), 57 counter of this invoice type and
// transaction type (4, signed), 61 total counter (4, signed), 65 internal data (256),
// 321 signature (256), then optionally 577 CRC (4): 581 bytes with the CRC, 577 without.
// - Internal data: RSA PKCS#1 v1.5 encryption under TaxCore's public key of the plain
//   internal data: the 65 answer bytes before it, then n and the n tax entries exactly as
//   in the payload (66 + 8n bytes; hence at most 22 tax categories).
// - Signature: RSA PKCS#1 v1.5 with SHA-256 by the card's key over answer bytes 0-320
//   (every field before the signature, the encrypted internal data included).
// - CRC: CRC-32 (the zlib checksum) of answer bytes 0-576, big-endian.
namespace orvane::test::card {

inline constexpr std::size_t kPayloadFixedSize = 58;
inline constexpr std::size_t kTaxEntrySize = 8;
inline constexpr std::size_t kAnswerHeaderSize = 65;
inline constexpr std::size_t kTextFieldSize = 20;
// 66 + 8n must fit one PKCS#1 v1.5 block of a 2048-bit key (245 bytes).
inline constexpr int kMaxTaxCategoriesCapacity = 22;
inline constexpr std::int64_t kMaxEpochMs = 8'640'000'000'000'000;

struct CardTaxEntry {
    std::uint8_t orderId = 0;
    std::int64_t amount = 0;
};

struct CardSignPayload {
    std::int64_t timeMs = 0;
    Bytes tinField;   // the 20 bytes as sent
    Bytes buyerField; // the 20 bytes as sent
    std::uint8_t invoiceType = 0;
    std::uint8_t transactionType = 0;
    std::int64_t totalAmount = 0;
    std::vector<CardTaxEntry> taxes;
};

// The payload, or nullopt when it is not a well-formed sign payload: wrong length for its
// count, no tax category, a type out of range, a time out of range, a negative amount,
// or a text field that is not ASCII behind its leading zero bytes.
std::optional<CardSignPayload> decodeSignPayload(const Bytes& payload);

// The 56-bit two's-complement amount at `offset`, sign-extended.
std::int64_t readAmount7(const Bytes& data, std::size_t offset);

// The 65 answer bytes before the internal data.
Bytes encodeAnswerHeader(const CardSignPayload& payload, std::int32_t typeCounter, std::int32_t totalCounter);
// The plain internal data: the header, then n and the tax entries.
Bytes encodeInternalData(const Bytes& header, const CardSignPayload& payload);

struct CardAnswerKeys {
    PKey cardKey;    // signs
    PKey taxCoreKey; // its public part encrypts the internal data
};

// The whole answer (577 bytes, 581 with the CRC).
Bytes encodeSignAnswer(const CardSignPayload& payload, std::int32_t typeCounter, std::int32_t totalCounter,
                       const CardAnswerKeys& keys, bool withCrc);

} // namespace orvane::test::card
