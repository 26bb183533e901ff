/*
 * Makes throwaway RSA keys and X.509 certificates with OpenSSL and moves them between memory, DER
 * and PEM files. Both identity makers follow one path: generate a key, start from a bare
 * certificate, add names and extensions, sign with a CA key, then encode as DER. Card identities
 * share one CA kept for the life of the process, while a server identity gets its own. A failed
 * check throws, and the file writers turn that exception into false.
 */
#include "cardsim/core/TestPki.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace orvane::test {

namespace {

// The free function is part of the type, so the pointer aliases below need no deleter passed when
// they are constructed.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Throwing lets the owning pointers of the callers release what they hold, so a maker can stop at
// any failed step without cleanup code.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("TestPki: ") + what + " failed");
}

Bytes bigNumParam(const PKey& key, const char* name)
{
    check(key != nullptr, "RSA key present");
    // Must start as null: OpenSSL then allocates the number itself, and the caller has to free it.
    BIGNUM* raw = nullptr;
    check(EVP_PKEY_get_bn_param(key.get(), name, &raw) == 1, "EVP_PKEY_get_bn_param");
    BignumPtr number(raw);
    // Sized by the value, not by the key: the exponent 65537 takes 3 bytes, 01 00 01.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(number.get())));
    BN_bn2bin(number.get(), out.data()); // unsigned big-endian, no leading zeros
    return out;
}

Bytes certificateDer(X509* certificate)
{
    // With a null output the encoder just measures; the second call writes into a buffer of that
    // size.
    const int length = i2d_X509(certificate, nullptr);
    check(length > 0, "i2d_X509");
    Bytes out(static_cast<std::size_t>(length));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy.
    unsigned char* cursor = out.data();
    i2d_X509(certificate, &cursor);
    return out;
}

// Empty texts leave the attribute out, so a test can drop e.g. the street.
void addNameEntry(X509_NAME* name, const char* oid, const std::string& value)
{
    if (value.empty())
        return;
    // The -1 appends and the 0 starts a new name component, so the order of calls is the order of
    // attributes in the name.
    check(X509_NAME_add_entry_by_txt(name, oid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0)
              == 1,
          "X509_NAME_add_entry_by_txt");
}

void addConfExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    // No configuration database is attached, so a value has to be complete in its string and
    // cannot refer to a section.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, so the extension made here is still freed by its own pointer.
    // The -1 puts it after the existing ones, which keeps call order as certificate order.
    check(X509_add_ext(certificate, extension.get(), -1) == 1, "X509_add_ext");
}

// The value goes in as raw ASCII bytes: the extension's octet string holds the text itself.
void addRawExtension(X509* certificate, const CertificateExtension& entry, bool critical)
{
    // The 1 accepts dotted numbers only, so a name such as "keyUsage" fails the check below.
    ObjectPtr object(OBJ_txt2obj(entry.oid.c_str(), 1));
    check(object != nullptr, "OBJ_txt2obj");
    OctetPtr octets(ASN1_OCTET_STRING_new());
    check(octets != nullptr, "ASN1_OCTET_STRING_new");
    check(ASN1_OCTET_STRING_set(octets.get(), reinterpret_cast<const unsigned char*>(entry.value.data()),
                                static_cast<int>(entry.value.size()))
              == 1,
          "ASN1_OCTET_STRING_set");
    // The object and the octets are copied into the extension, so both local owners may free
    // theirs on return.
    ExtensionPtr extension(X509_EXTENSION_create_by_OBJ(nullptr, object.get(), critical ? 1 : 0, octets.get()));
    check(extension != nullptr, "X509_EXTENSION_create_by_OBJ");
    check(X509_add_ext(certificate, extension.get(), -1) == 1, "X509_add_ext");
}

// Gives the unsigned start of a certificate: serial, validity and public key. The caller still has
// to set the names and extensions and then sign it.
X509Ptr newCertificate(const PKey& subjectKey, int validDays)
{
    // Shared by CA, card and server certificates, so serials differ within a process even across
    // threads; a new process starts at 1000 again.
    static std::atomic<long> nextSerial{1000};
    X509Ptr certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    check(X509_set_version(certificate.get(), 2) == 1, "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), nextSerial++) == 1, "ASN1_INTEGER_set");
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) != nullptr, "notBefore");
    // The null time means now, so the period runs validDays from the moment of the call. A
    // negative number gives a certificate that has already expired.
    check(X509_time_adj_ex(X509_getm_notAfter(certificate.get()), validDays, 0, nullptr) != nullptr, "notAfter");
    check(X509_set_pubkey(certificate.get(), subjectKey.get()) == 1, "X509_set_pubkey");
    return certificate;
}

X509Ptr makeCaCertificate(const PKey& caKey, const std::string& commonName = "Test TaxCore CA")
{
    X509Ptr ca = newCertificate(caKey, 3650);
    // This points into the certificate itself, so the entries added below change its subject
    // directly.
    X509_NAME* name = X509_get_subject_name(ca.get());
    addNameEntry(name, "2.5.4.3", commonName);
    addNameEntry(name, "2.5.4.10", "Test TaxCore");
    addNameEntry(name, "2.5.4.6", "RS");
    // Subject and issuer are the same name, and the CA's own key signs below: the certificate is
    // self-signed.
    check(X509_set_issuer_name(ca.get(), name) == 1, "X509_set_issuer_name");
    addConfExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addConfExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Signing comes last because the signature covers the names and extensions; a later change
    // would invalidate it. X509_sign returns the signature's size, hence the test for more than
    // zero.
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "X509_sign (CA)");
    return ca;
}

struct TestCa {
    PKey key;
    X509Ptr certificate;
};

// One CA for the whole test run: key generation is the slow part of making an identity.
const TestCa& testCa()
{
    // C++ runs this initializer once even when threads arrive together. If it throws, the next
    // call tries again.
    static const TestCa ca = [] {
        TestCa made{generateRsaKey(), nullptr};
        made.certificate = makeCaCertificate(made.key);
        return made;
    }();
    return ca;
}

X509Ptr fromDer(const Bytes& der)
{
    // d2i_X509 advances the pointer it reads from, so it works on a copy and the caller's bytes
    // stay as they are.
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    check(certificate != nullptr, "d2i_X509");
    return certificate;
}

// The data pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
// freed.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The mode takes effect only when open creates the file; an existing file is emptied but keeps its
// permissions.
bool writeText(const std::string& path, const std::string& text, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    // write may take just part of the text, so the loop goes on from the first unwritten byte.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some write errors show up at close, so its result counts towards success.
    return ::close(fd) == 0;
}

} // namespace

PKey generateRsaKey(int bits)
{
    EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned int>(bits));
    check(raw != nullptr, "EVP_RSA_gen");
    // The shared_ptr type does not name a deleter, so it has to be given here for the key to be
    // released with EVP_PKEY_free.
    return PKey(raw, EVP_PKEY_free);
}

Bytes rsaModulus(const PKey& key)
{
    return bigNumParam(key, OSSL_PKEY_PARAM_RSA_N);
}

Bytes rsaExponent(const PKey& key)
{
    return bigNumParam(key, OSSL_PKEY_PARAM_RSA_E);
}

Bytes publicKeyDer(const PKey& key)
{
    check(key != nullptr, "key present");
    const int length = i2d_PUBKEY(key.get(), nullptr);
    check(length > 0, "i2d_PUBKEY");
    Bytes out(static_cast<std::size_t>(length));
    unsigned char* cursor = out.data();
    i2d_PUBKEY(key.get(), &cursor);
    return out;
}

// Issues a card certificate under the shared test CA. The card key is new on each call, so two
// identities with equal options still differ in key and serial.
CardIdentity makeCardIdentity(const CardIdentityOptions& options)
{
    CardIdentity identity;
    identity.uid = options.uid;
    const TestCa& ca = testCa();
    // Copies the shared pointer, not the key: identities made in one run refer to the same CA key.
    identity.caKey = ca.key;
    identity.caCertificateDer = certificateDer(ca.certificate.get());
    identity.cardKey = generateRsaKey();

    X509Ptr card = newCertificate(identity.cardKey, options.validDays);
    X509_NAME* subject = X509_get_subject_name(card.get());
    addNameEntry(subject, "2.5.4.3", options.commonName);
    addNameEntry(subject, "2.5.4.5", options.uid);
    addNameEntry(subject, "2.5.4.10", options.organization);
    addNameEntry(subject, "2.5.4.11", options.organizationalUnit);
    addNameEntry(subject, "2.5.4.9", options.street);
    addNameEntry(subject, "2.5.4.7", options.locality);
    addNameEntry(subject, "2.5.4.8", options.state);
    addNameEntry(subject, "2.5.4.6", options.country);
    // Verifiers find the issuer by name, so this must equal the CA's subject; it is copied from
    // there rather than built again.
    check(X509_set_issuer_name(card.get(), X509_get_subject_name(ca.certificate.get())) == 1, "X509_set_issuer_name");
    // A standard extension ahead of the TaxCore ones, as on real cards.
    addConfExtension(card.get(), ca.certificate.get(), NID_key_usage, "critical,digitalSignature");
    for (const CertificateExtension& entry : options.extensions)
        addRawExtension(card.get(), entry, options.criticalTaxCoreExtensions);
    check(X509_sign(card.get(), identity.caKey.get(), EVP_sha256()) > 0, "X509_sign (card)");
    identity.certificateDer = certificateDer(card.get());
    return identity;
}

// Makes two fresh key pairs per call, one for the CA and one for the server, so trusting one
// server's CA says nothing about another's.
ServerIdentity makeServerIdentity(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses)
{
    ServerIdentity identity;
    identity.caKey = generateRsaKey();
    X509Ptr ca = makeCaCertificate(identity.caKey, "Test TaxCore Server CA");
    identity.caCertificateDer = certificateDer(ca.get());
    identity.key = generateRsaKey();

    X509Ptr server = newCertificate(identity.key, 365);
    // The first host name wins, then the first address, then the fixed text: the default arguments
    // give "localhost".
    const std::string commonName = dnsNames.empty() ? (ipAddresses.empty() ? "server" : ipAddresses.front())
                                                    : dnsNames.front();
    addNameEntry(X509_get_subject_name(server.get()), "2.5.4.3", commonName);
    check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "X509_set_issuer_name");
    std::string names;
    for (const std::string& dns : dnsNames)
        names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const std::string& ip : ipAddresses)
        names += (names.empty() ? "IP:" : ",IP:") + ip;
    addConfExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addConfExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addConfExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    if (!names.empty())
        addConfExtension(server.get(), ca.get(), NID_subject_alt_name, names.c_str());
    check(X509_sign(server.get(), identity.caKey.get(), EVP_sha256()) > 0, "X509_sign (server)");
    identity.certificateDer = certificateDer(server.get());
    return identity;
}

std::string certificatePem(const Bytes& der)
{
    // Parsing the DER first makes malformed bytes throw here instead of ending up in a PEM text.
    X509Ptr certificate = fromDer(der);
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), certificate.get()) == 1, "PEM_write_bio_X509");
    return bioText(bio.get());
}

std::string privateKeyPem(const PKey& key)
{
    check(key != nullptr, "key present");
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher leaves the private key unencrypted in the text, so its protection rests on
    // where the text is kept.
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    return bioText(bio.get());
}

bool writeCertificatePem(const Bytes& der, const std::string& path)
{
    try {
        // The PEM text is made before the file is opened, so malformed DER leaves an existing file
        // untouched.
        return writeText(path, certificatePem(der), 0644);
    } catch (const std::exception&) {
        return false;
    }
}

// A null key throws while the text is made and comes back as false; by then an older file at the
// path is already gone.
bool writePrivateKeyPem(const PKey& key, const std::string& path)
{
    try {
        // Replaced, not rewritten in place, so an older file's wider mode does not stay.
        ::unlink(path.c_str());
        return writeText(path, privateKeyPem(key), 0600);
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<Bytes> readCertificatesPem(const std::string& path)
{
    std::vector<Bytes> out;
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio)
        return out;
    // Each read continues where the last one stopped, so a chain comes out in file order. The
    // first failed read ends the loop, and certificates read before it are kept.
    while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // Owned at once, so the certificate is freed even if encoding it throws.
        X509Ptr certificate(raw);
        out.push_back(certificateDer(certificate.get()));
    }
    // Left in the thread's error queue, it could be taken for the failure of a later OpenSSL call.
    ERR_clear_error(); // the end of the file is read as an error
    return out;
}

PKey readPrivateKeyPem(const std::string& path)
{
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio)
        return nullptr;
    // A file that opens but yields no private key gives null too, so callers test one result for
    // both cases.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    return key ? PKey(key, EVP_PKEY_free) : nullptr;
}

} // namespace orvane::test
