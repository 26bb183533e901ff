/*
 * Packs the figures of an audit into a fixed 43-byte record, seals it with RSA, and makes and
 * checks the signature that closes the audit. Encoding feeds encryption, and opening reverses both
 * steps with the private key. The proof is computed over the encrypted bytes, not over the record
 * inside them, so checking it needs the exact ARP but no decryption.
 */
#include "cardsim/core/CardAudit.h"

namespace orvane::test::card {

Bytes encodeAuditRequest(const AuditRequest& request)
{
    Bytes out{kAuditRequestFormat};
    const Bytes uid(request.uid.begin(), request.uid.end());
    const Bytes field = leftPadded(uid, kUidFieldSize);
    out.insert(out.end(), field.begin(), field.end());
    appendBigEndian(out, static_cast<std::uint32_t>(request.totalCounter), 4);
    appendBigEndian(out, request.sum, 7);
    appendBigEndian(out, request.limit, 7);
    const Bytes nonce = leftPadded(request.nonce, kAuditNonceSize);
    out.insert(out.end(), nonce.begin(), nonce.end());
    return out;
}

std::optional<AuditRequest> decodeAuditRequest(const Bytes& plain)
{
    // The size check comes first, so every fixed offset read below lies inside the record.
    if (plain.size() != kAuditRequestSize || plain[0] != kAuditRequestFormat)
        return std::nullopt;
    AuditRequest request;
    std::size_t start = 1;
    // Skips the padding: a uid of 5 characters has 3 zero bytes in front, so start stops at 4. An
    // all-zero field yields an empty uid.
    while (start < 1 + kUidFieldSize && plain[start] == 0)
        ++start;
    request.uid.assign(plain.begin() + long(start), plain.begin() + long(1 + kUidFieldSize));
    request.totalCounter = static_cast<std::int32_t>(readBigEndian(plain, 9, 4));
    request.sum = readBigEndian(plain, 13, 7);
    request.limit = readBigEndian(plain, 20, 7);
    request.nonce.assign(plain.begin() + 27, plain.end());
    return request;
}

Bytes encryptAuditRequest(const AuditRequest& request, const PKey& taxCoreKey)
{
    return rsaEncrypt(taxCoreKey, encodeAuditRequest(request));
}

std::optional<AuditRequest> openAuditRequest(const Bytes& arp, const PKey& taxCoreKey)
{
    // A failed decryption arrives as an exception and a malformed plain text as nullopt; callers
    // see nullopt for both.
    try {
        return decodeAuditRequest(rsaDecrypt(taxCoreKey, arp));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Bytes makeProofOfAudit(const Bytes& arp, const PKey& taxCoreKey)
{
    return rsaSignSha256(taxCoreKey, arp);
}

bool isProofOfAudit(const Bytes& proof, const Bytes& arp, const PKey& taxCoreKey)
{
    // An empty ARP stands for no pending audit, so no signature can match it.
    return !arp.empty() && rsaVerifySha256(taxCoreKey, arp, proof);
}

} // namespace orvane::test::card
