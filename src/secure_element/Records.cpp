/*
 * Turns raw card answers into amounts, version text and key numbers, and reads environment,
 * address and taxpayer id out of an already parsed certificate. The byte readers share
 * readBigEndian, apart from the RSA key, which is cut into two ranges and stripped of leading
 * zeros. The certificate readers work on OID text: some take the first extension and split its
 * OID, others search all extensions for a suffix. Nothing here changes a certificate or keeps
 * state, so the calls may come in any order.
 */
#include "secure_element/Records.h"

#include "fiscal/Rounding.h"

#include "base/Errors.h"
#include "base/NumberText.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

constexpr const char* kNotAvailable = "n/a";
constexpr std::size_t kAmountStatusLength = 14;
constexpr std::size_t kAppletVersionLength = 12;
constexpr std::size_t kModulusLength = 256;
constexpr std::size_t kExponentLength = 3;

struct EnvironmentEntry {
    CertEnvironment value;
    std::string_view name;
    std::string_view code;
};

// Names and codes are both looked up here, in either direction, so a new environment needs a row;
// without one entryOf throws for it.
constexpr EnvironmentEntry kEnvironmentTable[] = {
    {CertEnvironment::internal, "internal", "1"},     {CertEnvironment::staging, "staging", "2"},
    {CertEnvironment::production, "production", "3"}, {CertEnvironment::pilot, "pilot", "4"},
    {CertEnvironment::sandbox, "sandbox", "5"},
};

const EnvironmentEntry& entryOf(CertEnvironment environment)
{
    for (const auto& entry : kEnvironmentTable)
        if (entry.value == environment)
            return entry;
    throw ArgumentError("Unknown certificate environment");
}

// The components of an OID after every occurrence of the TaxCore arc and its dot is removed.
std::vector<std::string> componentsAfterArc(const std::string& oid)
{
    const std::string arc = std::string(kTaxCoreArc) + ".";
    std::string rest = oid;
    // Erasing moves the remaining text to pos, so the search goes on from there and not behind it.
    // "1.3.6.1.4.1.49952.4.2.6" leaves "4.2.6".
    for (auto pos = rest.find(arc); pos != std::string::npos; pos = rest.find(arc, pos))
        rest.erase(pos, arc.size());
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (auto dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.', start)) {
        parts.push_back(rest.substr(start, dot - start));
        start = dot + 1;
    }
    // The last component has no dot after it and is added here, so the result holds at least one
    // part, even if that part is empty.
    parts.push_back(rest.substr(start));
    return parts;
}

std::string extensionValueEndingWith(const CertificateInfo& certificate, std::string_view suffix)
{
    // Callers pass the suffix with its dot, so ".5" does not match an OID ending in ".15".
    for (const auto& extension : certificate.extensions)
        if (std::string_view(extension.oid).ends_with(suffix))
            return extension.value;
    return kNotAvailable;
}

std::uint64_t readBigEndian(const Bytes& data, std::size_t offset, std::size_t length)
{
    std::uint64_t value = 0;
    // at() throws std::out_of_range when the data is too short. Up to 8 bytes fit the result; the
    // callers read 4 or 7.
    for (std::size_t i = 0; i < length; ++i)
        value = (value << 8) | data.at(offset + i);
    return value;
}

std::string unitsText(std::uint64_t units)
{
    // Dividing as double keeps the fraction that an integer division would cut: 12345678 units are
    // 1234.5678, shown as 1234.57.
    return numberText(roundTo2Decimals(static_cast<double>(units) / 10000.0));
}

} // namespace

std::string CertificateInfo::toString() const
{
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"CN=", &commonName},  {"SN=", &serialNumber}, {"OU=", &organizationalUnit},
        {"O=", &organization}, {"STREET=", &street},   {"L=", &locality},
        {"ST=", &state},       {"C=", &country},
    };
    std::string text;
    for (const auto& [label, value] : fields) {
        if (!value->has_value())
            continue;
        // The line feed goes before each line but the first, so absent fields leave no blank line.
        // A field that is present but empty still gets its label.
        if (!text.empty())
            text += '\n';
        text.append(label).append(**value);
    }
    return text;
}

std::string_view certEnvironmentName(CertEnvironment environment)
{
    return entryOf(environment).name;
}

std::string_view certEnvironmentCode(CertEnvironment environment)
{
    return entryOf(environment).code;
}

std::string toString(CertEnvironment environment)
{
    return "CertEnvironment." + std::string(certEnvironmentName(environment));
}

std::optional<CertEnvironment> certEnvironmentFromCode(std::string_view code)
{
    for (const auto& entry : kEnvironmentTable)
        if (entry.code == code)
            return entry.value;
    return std::nullopt;
}

std::optional<CertEnvironment> certEnvironmentOf(const CertificateInfo& certificate)
{
    if (certificate.extensions.empty())
        return std::nullopt;
    const std::string arc = std::string(kTaxCoreArc) + ".";
    const std::string& oid = certificate.extensions.front().oid;
    if (!oid.starts_with(arc))
        return std::nullopt;
    const std::string rest = oid.substr(arc.size());
    // Without a further dot, find gives npos and substr takes the whole rest. "4.2.6" after the
    // arc gives "4", the pilot environment.
    return certEnvironmentFromCode(rest.substr(0, rest.find('.')));
}

AmountStatus AmountStatus::parse(const Bytes& data)
{
    if (data.size() != kAmountStatusLength)
        throw ArgumentError(kLengthMessage);
    AmountStatus status;
    // The sum is in bytes 0 to 6 and the limit in bytes 7 to 13. The bytes 00 00 00 00 01 E2 40
    // are 123456 units, or 12.3456.
    status.sum = readBigEndian(data, 0, 7);
    status.limit = readBigEndian(data, 7, 7);
    return status;
}

std::string AmountStatus::format() const
{
    return unitsText(sum) + " / " + unitsText(limit);
}

std::string formatAppletVersion(const Bytes& data)
{
    if (data.size() < kAppletVersionLength)
        throw std::out_of_range("Applet version data must be at least 12 bytes long, got "
                                + std::to_string(data.size()));
    return std::to_string(readBigEndian(data, 0, 4)) + "." + std::to_string(readBigEndian(data, 4, 4)) + "."
        + std::to_string(readBigEndian(data, 8, 4));
}

RsaPublicKey rsaPublicKeyFromBytes(const Bytes& data)
{
    try {
        if (data.size() < kModulusLength + kExponentLength)
            throw ArgumentError(kRsaKeyTooShort);
        const auto exponentStart = data.begin() + kModulusLength;
        // Stripping leading zeros gives equal numbers equal bytes, which the comparison of keys
        // relies on: an exponent 00 00 03 is kept as 03.
        return {bytesToBigInt(Bytes(data.begin(), exponentStart)),
                bytesToBigInt(Bytes(exponentStart, exponentStart + kExponentLength))};
    } catch (const std::exception& e) {
        // The length error thrown above is caught here too, so callers see one error type with one
        // prefix.
        throw ArgumentError(kRsaKeyFailurePrefix + std::string(e.what()));
    }
}

Bytes bytesToBigInt(const Bytes& data)
{
    auto first = data.begin();
    // The end test must come first: for empty or all-zero input there is no byte left to read.
    while (first != data.end() && *first == 0)
        ++first;
    return Bytes(first, data.end());
}

std::string taxCoreApiUrlFromCertificate(const CertificateInfo& certificate)
{
    return extensionValueEndingWith(certificate, ".5");
}

std::string taxpayerIdFromCertificate(const CertificateInfo& certificate)
{
    return extensionValueEndingWith(certificate, ".6");
}

std::string environmentCodeFromCertificate(const CertificateInfo& certificate)
{
    if (certificate.extensions.empty())
        throw ArgumentError("The card certificate has no TaxCore extension");
    const std::string& oid = certificate.extensions.front().oid;
    const auto parts = componentsAfterArc(oid);
    if (parts.size() < 2)
        throw ArgumentError("The card certificate's extension " + oid + " names no environment code");
    // This is the second component, while certEnvironmentOf uses the first: for "4.2.6" this gives
    // "2" and that gives pilot.
    return parts[1];
}

std::string environmentIdFromCertificate(const CertificateInfo& certificate)
{
    std::string address = taxCoreApiUrlFromCertificate(certificate);
    // The comparison is case-sensitive and at most one scheme is removed; a path or closing slash
    // stays in the result.
    for (const std::string_view scheme : {"https://", "http://"}) {
        if (address.starts_with(scheme)) {
            address.erase(0, scheme.size());
            break;
        }
    }
    return address;
}

} // namespace orvane
