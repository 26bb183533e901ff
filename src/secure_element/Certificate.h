#pragma once

#include "secure_element/Records.h"

#include "base/DateTime.h"
#include "base/Json.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

inline constexpr const char* kPemBegin = "-----BEGIN CERTIFICATE-----\n";
inline constexpr const char* kPemEnd = "-----END CERTIFICATE-----\n";
inline constexpr const char* kCertificateParseFailure = "Invalid card certificate: ";
inline constexpr const char* kCertificateWalkFailure = "Failed to parse certificate: ";
inline constexpr const char* kExtensionFailure = "Failed to parse extension: ";
inline constexpr const char* kLastLimitResetTimeKey = "lastLimitResetTime";

// The PEM text of a DER certificate: begin line, Base64 in lines of 64 characters, end line,
// each line ended by a line feed.
std::string derToPem(const Bytes& der);

// The subject fields, TaxCore extensions and validity of a DER certificate; the DER is kept.
// A subject value that cannot be given as text reads "Unknown OID (<oid>)"; when an attribute
// occurs twice the last one counts. FormatError (kCertificateParseFailure + the cause) when
// the bytes are no X.509 certificate.
CertificateInfo parseCertificateInfo(const Bytes& der);

// The extensions under the TaxCore arc in certificate order, whatever their critical flag;
// each value's octet-string content becomes text one character per byte. Never fails: a
// broken certificate or extension is logged and gives fewer or no entries.
std::vector<CertificateExtension> parseTaxCoreExtensions(const Bytes& der);

// A card whose applet API version is too old or unreadable; carries the raw API-version answer.
class UnsupportedSecureElementException : public std::runtime_error {
public:
    explicit UnsupportedSecureElementException(Bytes apiVersionData);
    const Bytes& apiVersionData() const { return m_apiVersionData; }

private:
    Bytes m_apiVersionData;
};

// A new record without PIN: applet version, then amount status, then certificate, the first
// failure ending the build (std::out_of_range, ArgumentError or FormatError).
SecureElementInfo secureElementInfoFromCard(const Bytes& amountData, const Bytes& certificateDer,
                                            const Bytes& versionData);

// The ISO-8601 time under "lastLimitResetTime" of a per-card config map; nullopt when the map
// is no object, the key is absent, its value is no text, empty or does not parse.
std::optional<DateTime> lastLimitResetTimeFromConfig(const Json& configMap);

} // namespace orvane
