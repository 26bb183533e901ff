#pragma once

#include "base/Bytes.h"
#include "base/DateTime.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// One extension of the card certificate under the TaxCore arc "1.3.6.1.4.1.49952".
struct CertificateExtension {
    std::string oid;
    std::string value;
    bool operator==(const CertificateExtension&) const = default;
};

inline constexpr const char* kTaxCoreArc = "1.3.6.1.4.1.49952";

// The card certificate: its subject and the TaxCore extensions.
struct CertificateInfo {
    std::optional<std::string> commonName;         // 2.5.4.3
    std::optional<std::string> serialNumber;       // 2.5.4.5
    std::optional<std::string> organization;       // 2.5.4.10
    std::optional<std::string> organizationalUnit; // 2.5.4.11
    std::optional<std::string> street;             // 2.5.4.9
    std::optional<std::string> locality;           // 2.5.4.7
    std::optional<std::string> state;              // 2.5.4.8
    std::optional<std::string> country;            // 2.5.4.6
    std::vector<CertificateExtension> extensions;
    Bytes der; // the certificate as read from the card
    std::optional<DateTime> notBefore;
    std::optional<DateTime> notAfter;

    // "CN=..." lines in the order CN, SN, OU, O, STREET, L, ST, C; joined by "\n".
    std::string toString() const;
};

// The TaxCore environment of a certificate.
enum class CertEnvironment { internal, staging, production, pilot, sandbox };

inline constexpr std::array<CertEnvironment, 5> kCertEnvironments = {
    CertEnvironment::internal, CertEnvironment::staging, CertEnvironment::production, CertEnvironment::pilot,
    CertEnvironment::sandbox};

// "internal", "staging", ...
std::string_view certEnvironmentName(CertEnvironment environment);
// The code text in the first OID component after the TaxCore arc: "1" internal, "2" staging,
// "3" production, "4" pilot, "5" sandbox.
std::string_view certEnvironmentCode(CertEnvironment environment);
// "CertEnvironment." followed by the name.
std::string toString(CertEnvironment environment);
// The value with this exact code text; nullopt for any other text.
std::optional<CertEnvironment> certEnvironmentFromCode(std::string_view code);
// The environment named by the first OID component after the arc in the first extension;
// nullopt when there is no extension or the code is not known.
std::optional<CertEnvironment> certEnvironmentOf(const CertificateInfo& certificate);

// The card's signing sum and limit, in units of 1/10000.
struct AmountStatus {
    std::uint64_t sum = 0;
    std::uint64_t limit = 0;
    std::optional<DateTime> lastLimitResetTime;

    static constexpr const char* kLengthMessage = "Amount status data must be exactly 14 bytes long";

    // Two unsigned 56-bit big-endian numbers, sum then limit; the reset time stays none.
    // ArgumentError unless the data is exactly 14 bytes.
    static AmountStatus parse(const Bytes& data);
    // Both amounts at two decimals in the number text: "1234.57 / 1000000.0".
    std::string format() const;
    bool operator==(const AmountStatus&) const = default;
};

// The TaxCore RSA public key exported from the card: unsigned big-endian integers.
struct RsaPublicKey {
    Bytes modulus;
    Bytes exponent;
    bool operator==(const RsaPublicKey&) const = default;
};

// What one read of the card gives. `pin` and `amountStatus` change in place.
struct SecureElementInfo {
    std::optional<std::string> pin;
    std::string appletVersion;
    std::shared_ptr<const CertificateInfo> certificateInfo;
    AmountStatus amountStatus;
};

// Three unsigned 32-bit big-endian numbers joined by "." ("3.2.5"); bytes after the twelfth
// are ignored. std::out_of_range for fewer than 12 bytes.
std::string formatAppletVersion(const Bytes& data);

inline constexpr const char* kRsaKeyFailurePrefix = "Failed to create RSA public key: ";
inline constexpr const char* kRsaKeyTooShort
    = "Input bytes must be at least 259 bytes (256 for modulus + 3 for exponent)";

// Modulus from bytes 0-255, exponent from bytes 256-258; later bytes are ignored.
// ArgumentError with kRsaKeyFailurePrefix + the cause on failure.
RsaPublicKey rsaPublicKeyFromBytes(const Bytes& data);

// The unsigned big-endian integer of the bytes in its shortest form: leading zero bytes
// stripped, so zero is the empty sequence.
Bytes bytesToBigInt(const Bytes& data);

// The value of the first extension whose OID ends with ".5"; "n/a" when none.
std::string taxCoreApiUrlFromCertificate(const CertificateInfo& certificate);
// The value of the first extension whose OID ends with ".6"; "n/a" when none.
std::string taxpayerIdFromCertificate(const CertificateInfo& certificate);
// The second OID component after the TaxCore arc of the first extension (4.2.6 gives "2").
// Throws ArgumentError (a std::invalid_argument) when there is no extension or too few
// components.
std::string environmentCodeFromCertificate(const CertificateInfo& certificate);
// The TaxCore API address with a leading "https://" or "http://" removed ("n/a" kept): the
// name of the environment's root folder and of its stored tokens. The text comes from the
// card certificate as it stands; whoever makes a path of it checks its characters first.
std::string environmentIdFromCertificate(const CertificateInfo& certificate);

} // namespace orvane
