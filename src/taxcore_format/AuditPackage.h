#pragma once

#include "base/Json.h"
#include "fiscal/InvoiceResult.h"
#include "secure_element/Records.h"

#include <optional>
#include <string>

namespace orvane {

namespace audit_text {
inline constexpr const char* kFailedToGenerate = "Failed to generate audit package: ";
inline constexpr const char* kFailedToPrepare = "Failed to prepare audit data: ";
inline constexpr const char* kErrorPreparing = "Error preparing audit data: ";
inline constexpr const char* kProtocolV4 = "v4";
inline constexpr const char* kV3Endpoint = "/api/v3/sdc/audit";
inline constexpr const char* kV4Endpoint = "/api/v4/sdc/audit";
} // namespace audit_text

// One signed invoice encrypted for TaxCore: the outbox file content and the audit request
// body. "iv" and "key" are the RSA-encrypted AES IV and key, "payload" the AES-256-CBC
// ciphertext of the audit data, all Base64.
struct AuditPackage {
    std::string iv;
    std::string key;
    std::string payload;
    std::string invoiceNumber;
    std::optional<std::string> protocolVersion; // "v4" for a v4 request, else absent

    // Keys iv, key, payload, invoiceNumber, then protocolVersion only when set.
    Json toJson() const;
    // The compact JSON text of toJson (the product's writer), UTF-8.
    std::string toText() const;
    // FormatError when one of the four texts is missing or not a text, or when
    // "protocolVersion" is present and not a text.
    static AuditPackage fromJson(const Json& j);

    bool isV4() const;
    // "/api/v4/sdc/audit" for v4, else "/api/v3/sdc/audit".
    const char* endpoint() const;

    bool operator==(const AuditPackage&) const = default;
};

// The plaintext of a package: the record's JSON with "verificationQRCode" removed from
// "result", as compact UTF-8 text. std::runtime_error "Failed to prepare audit data: " +
// cause.
Bytes prepareAuditData(const SignedInvoiceRecord& record);

// Encrypts the audit record under TaxCore's public key with a fresh AES key and IV from
// the secure random source; each of key and IV is one RSA PKCS#1 v1.5 block.
// std::runtime_error "Failed to generate audit package: " + cause.
AuditPackage generateAuditPackage(const SignedInvoiceRecord& auditRecord, const RsaPublicKey& taxCorePublicKey);

} // namespace orvane
