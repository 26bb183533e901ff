/*
 * Reads the card's X.509 certificate with OpenSSL and turns the card's raw answers into the
 * records the program uses. Both certificate parsers share readCertificate and the extension walk
 * but differ on failure: parseCertificateInfo throws, while parseTaxCoreExtensions logs a warning
 * and returns an empty list. secureElementInfoFromCard joins the version, amount and certificate
 * answers into one record. PEM output, the error for an unsupported card and the reading of the
 * stored limit reset time stand beside this and need no earlier call.
 */
#include "secure_element/Certificate.h"

#include "base/Errors.h"

#include <QDebug>
#include <QString>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

namespace orvane {

namespace {

constexpr std::size_t kPemLineLength = 64;
constexpr const char* kUnknownOidPrefix = "Unknown OID (";
constexpr const char* kUnsupportedPrefix = "UnsupportedSecureElementException: Secure Element API version ";
constexpr const char* kUnsupportedSuffix = " is not supported, V3 card required";

// Lets unique_ptr release the certificate on every way out, including exceptions. Pointers
// obtained from the certificate, such as its subject name, belong to it and must not outlive it.
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

void logWarning(const std::string& text)
{
    qWarning().noquote() << QString::fromStdString(text);
}

// The oldest queued OpenSSL error, and the queue emptied.
std::string takeOpensslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "not a DER certificate";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// nullptr with the reason in `error` when the bytes are no certificate.
X509Ptr readCertificate(const Bytes& der, std::string& error)
{
    // OpenSSL keeps its errors in a queue per thread; without emptying it first, an older failure
    // could be reported as the reason for this one.
    ERR_clear_error();
    if (der.empty()) {
        error = "empty certificate data";
        return nullptr;
    }
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a separate cursor.
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate)
        error = takeOpensslError();
    return certificate;
}

// Dotted OID text (never a name); empty when the object has none.
std::string oidText(const ASN1_OBJECT* object)
{
    if (object == nullptr)
        return {};
    char buffer[128];
    // The last argument 1 asks for the numeric form even where OpenSSL knows a name. The result is
    // the full text length, even if the buffer was too small to hold it.
    const int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    if (length <= 0)
        return {};
    if (static_cast<std::size_t>(length) < sizeof buffer)
        return std::string(buffer, static_cast<std::size_t>(length));
    // Reached from 128 characters up, since the first buffer also holds the terminator. The extra
    // byte here is for the terminator too and is cut off again below.
    std::string large(static_cast<std::size_t>(length) + 1, '\0');
    OBJ_obj2txt(large.data(), length + 1, object, 1);
    large.resize(static_cast<std::size_t>(length));
    return large;
}

// One character per byte: bytes above 0x7f are the Latin-1 characters of that code.
std::string bytesAsText(const unsigned char* data, int length)
{
    std::string text;
    for (int i = 0; i < length; ++i) {
        const unsigned char byte = data[i];
        if (byte < 0x80) {
            text += static_cast<char>(byte);
        } else {
            // Two-byte UTF-8: byte E9 becomes C3 A9, as E9 >> 6 is 3 and E9 & 3F is 29.
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

// The OID lies on the TaxCore arc itself or below it (a whole-component match).
bool isTaxCoreOid(const std::string& oid)
{
    const std::string arc = kTaxCoreArc;
    return oid.compare(0, arc.size(), arc) == 0 && (oid.size() == arc.size() || oid[arc.size()] == '.');
}

// Maps each dotted OID in the subject to its value as UTF-8. An OID that occurs more than once
// keeps its last value, because later entries overwrite earlier ones.
std::map<std::string, std::string> subjectAttributes(X509* certificate)
{
    std::map<std::string, std::string> attributes;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const int count = X509_NAME_entry_count(subject);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        const std::string oid = oidText(X509_NAME_ENTRY_get_object(entry));
        unsigned char* utf8 = nullptr;
        // On success OpenSSL allocates the buffer, which must go back through OPENSSL_free once
        // copied. A negative length means the value could not be converted; the entry then gets a
        // placeholder naming its OID, so one bad value does not fail the certificate.
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (length >= 0) {
            attributes[oid] = std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
            OPENSSL_free(utf8);
        } else {
            ERR_clear_error();
            attributes[oid] = kUnknownOidPrefix + oid + ")";
        }
    }
    return attributes;
}

std::optional<std::string> attribute(const std::map<std::string, std::string>& attributes, const char* oid)
{
    const auto found = attributes.find(oid);
    if (found == attributes.end())
        return std::nullopt;
    return found->second;
}

std::optional<DateTime> validityTime(const ASN1_TIME* time)
{
    std::tm fields{};
    // The null test matters: ASN1_TIME_to_tm takes a null time to mean the current time, so a
    // missing date would come out as now.
    if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1)
        return std::nullopt;
    // std::tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 0 mean January
    // 2025. OpenSSL fills the fields in GMT.
    return DateTime::fromFields(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                                fields.tm_sec, 0, true);
}

// Collects the extensions on the TaxCore arc in certificate order, repeated OIDs included. One
// without a value is logged and skipped, and the walk goes on. Values are the raw bytes of the
// extension mapped to characters, not decoded further.
std::vector<CertificateExtension> taxCoreExtensions(X509* certificate)
{
    std::vector<CertificateExtension> found;
    const int count = X509_get_ext_count(certificate);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = X509_get_ext(certificate, i);
        const ASN1_OCTET_STRING* value = extension ? X509_EXTENSION_get_data(extension) : nullptr;
        if (value == nullptr) {
            logWarning(std::string(kExtensionFailure) + "no extension value at index " + std::to_string(i));
            continue;
        }
        const std::string oid = oidText(X509_EXTENSION_get_object(extension));
        if (oid.empty() || !isTaxCoreOid(oid))
            continue;
        found.push_back({oid, bytesAsText(ASN1_STRING_get0_data(value), ASN1_STRING_length(value))});
    }
    return found;
}

} // namespace

std::string derToPem(const Bytes& der)
{
    // Base64 needs four characters for every three bytes begun, and EVP_EncodeBlock also writes a
    // terminator, hence the + 1; the resize drops it. 100 bytes give 4 * 34 = 136 characters,
    // split into lines of 64, 64 and 8.
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(),
                                       static_cast<int>(der.size()));
    base64.resize(static_cast<std::size_t>(length));
    std::string pem = kPemBegin;
    for (std::size_t at = 0; at < base64.size(); at += kPemLineLength)
        pem += base64.substr(at, kPemLineLength) + "\n";
    return pem + kPemEnd;
}

CertificateInfo parseCertificateInfo(const Bytes& der)
{
    std::string error;
    const X509Ptr certificate = readCertificate(der, error);
    // No partly filled record is returned for unreadable bytes. Once the certificate is read,
    // absent subject fields and unreadable dates are left as nullopt instead of failing the call.
    if (!certificate)
        throw FormatError(kCertificateParseFailure + error);

    const auto attributes = subjectAttributes(certificate.get());
    CertificateInfo info;
    // The fields are looked up by dotted OID because subjectAttributes uses numeric keys; a name
    // such as "CN" would never be found.
    info.commonName = attribute(attributes, "2.5.4.3");
    info.serialNumber = attribute(attributes, "2.5.4.5");
    info.organization = attribute(attributes, "2.5.4.10");
    info.organizationalUnit = attribute(attributes, "2.5.4.11");
    info.street = attribute(attributes, "2.5.4.9");
    info.locality = attribute(attributes, "2.5.4.7");
    info.state = attribute(attributes, "2.5.4.8");
    info.country = attribute(attributes, "2.5.4.6");
    info.extensions = taxCoreExtensions(certificate.get());
    info.der = der;
    info.notBefore = validityTime(X509_get0_notBefore(certificate.get()));
    info.notAfter = validityTime(X509_get0_notAfter(certificate.get()));
    return info;
}

// An empty result has two meanings: the certificate holds no TaxCore extension, or it could not be
// read. Only the second logs a walk failure.
std::vector<CertificateExtension> parseTaxCoreExtensions(const Bytes& der)
{
    std::string error;
    const X509Ptr certificate = readCertificate(der, error);
    if (!certificate) {
        logWarning(kCertificateWalkFailure + error);
        return {};
    }
    return taxCoreExtensions(certificate.get());
}

namespace {

// Shows the version bytes as two-digit hex parted by blanks, so 02 01 reads "02 01" in the
// message.
std::string unsupportedText(const Bytes& data)
{
    std::string hex;
    for (const std::uint8_t byte : data) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        if (!hex.empty())
            hex += ' ';
        hex += pair;
    }
    return kUnsupportedPrefix + hex + kUnsupportedSuffix;
}

} // namespace

// The base class is initialised before the member, so the message is built from the bytes before
// they are moved away.
UnsupportedSecureElementException::UnsupportedSecureElementException(Bytes apiVersionData)
    : std::runtime_error(unsupportedText(apiVersionData)), m_apiVersionData(std::move(apiVersionData))
{
}

SecureElementInfo secureElementInfoFromCard(const Bytes& amountData, const Bytes& certificateDer,
                                            const Bytes& versionData)
{
    SecureElementInfo info;
    info.appletVersion = formatAppletVersion(versionData);
    info.amountStatus = AmountStatus::parse(amountData);
    // Throws FormatError if the certificate cannot be read, so the caller gets no record at all.
    // The parsed certificate is shared and const: copies of the record point to the same one.
    info.certificateInfo = std::make_shared<const CertificateInfo>(parseCertificateInfo(certificateDer));
    return info;
}

// A config that is not an object, a missing key, a value that is not a string and an empty string
// all count as "no time stored" and give nullopt. Other text is left to DateTime::parse.
std::optional<DateTime> lastLimitResetTimeFromConfig(const Json& configMap)
{
    if (!configMap.is_object())
        return std::nullopt;
    const auto found = configMap.find(kLastLimitResetTimeKey);
    if (found == configMap.end() || !found->is_string())
        return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    if (text.empty())
        return std::nullopt;
    return DateTime::parse(text);
}

} // namespace orvane
