#pragma once

#include "cardsim/core/CardCrypto.h"

#include <cstdint>
#include <optional>
#include <string>

// The audit exchange of the card simulator.
//
// Start audit answers the audit request payload (ARP): 256 bytes, the RSA PKCS#1 v1.5
// encryption under TaxCore's public key of the plain audit request (43 bytes):
//   0 format 01, 1 card uid (8 bytes, ASCII, right-aligned behind zero bytes),
//   9 total counter (4, signed), 13 sum (7, 1/10000), 20 limit (7, 1/10000),
//   27 nonce (16 random bytes, new for every start).
// A new start replaces the pending request; the replaced one stays known as superseded.
//
// End audit takes the proof of audit: 256 bytes, the RSA PKCS#1 v1.5 SHA-256 signature by
// TaxCore's private key over the pending ARP exactly as the card answered it. A valid proof
// sets the sum to 0, keeps the limit, ends the pending audit and answers the amount status
// (14 bytes: sum then limit). No audit pending: 63 06. A proof over a superseded ARP:
// 6A 80. Any other 256 bytes: 6F 00. Not 256 bytes: 67 00.
namespace orvane::test::card {

inline constexpr std::uint8_t kAuditRequestFormat = 0x01;
inline constexpr std::size_t kAuditRequestSize = 43;
inline constexpr std::size_t kAuditNonceSize = 16;
inline constexpr std::size_t kUidFieldSize = 8;

struct AuditRequest {
    std::string uid;
    std::int32_t totalCounter = 0;
    std::uint64_t sum = 0;
    std::uint64_t limit = 0;
    Bytes nonce;
    bool operator==(const AuditRequest&) const = default;
};

Bytes encodeAuditRequest(const AuditRequest& request);
std::optional<AuditRequest> decodeAuditRequest(const Bytes& plain);

// The ARP of `request` under the public part of `taxCoreKey`.
Bytes encryptAuditRequest(const AuditRequest& request, const PKey& taxCoreKey);
// What TaxCore reads out of an ARP with its private key; nullopt when it does not decrypt
// or decode.
std::optional<AuditRequest> openAuditRequest(const Bytes& arp, const PKey& taxCoreKey);

// The proof of audit TaxCore gives for `arp`.
Bytes makeProofOfAudit(const Bytes& arp, const PKey& taxCoreKey);
bool isProofOfAudit(const Bytes& proof, const Bytes& arp, const PKey& taxCoreKey);

} // namespace orvane::test::card
