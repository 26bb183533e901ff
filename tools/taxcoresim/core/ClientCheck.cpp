/*
 * Decodes the certificates a client sent, reads the first one's identity from its subject and
 * serial number, and verifies it against the given CA certificates. checkClientCertificate drives
 * the work: the decoded leaf passes through the text helpers and then, with the other
 * certificates, through chainsToCardCa. The OpenSSL objects created on the way are held in owning
 * pointers, so an early return releases them. Identity is filled in whether or not verification
 * succeeds, so callers must look at the trusted flag and not at a non-empty uid.
 */
#include "taxcoresim/core/ClientCheck.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace orvane::test::taxcore {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
// Frees the stack alone, not its elements. The certificates in it stay owned by the vector they
// were taken from, so freeing them here as well would free them twice.
struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

X509Ptr fromDer(const Bytes& der)
{
    // d2i_X509 advances the pointer it is given, hence a local cursor. Bytes that are not a
    // certificate give a null pointer.
    const unsigned char* cursor = der.data();
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

std::string subjectEntry(X509* certificate, int nid)
{
    X509_NAME* name = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0)
        return {};
    std::string out(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    return out;
}

std::string serialHex(X509* certificate)
{
    BignumPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    if (!number)
        return {};
    char* text = BN_bn2hex(number.get());
    std::string out = text ? text : "";
    OPENSSL_free(text);
    return out;
}

std::string oneLineSubject(X509* certificate)
{
    char text[512];
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

bool chainsToCardCa(X509* leaf, const std::vector<X509Ptr>& intermediates, const std::vector<Bytes>& cardCaDer)
{
    StorePtr store(X509_STORE_new());
    if (!store)
        return false;
    bool anyCa = false;
    for (const Bytes& der : cardCaDer) {
        X509Ptr ca = fromDer(der);
        // A CA that does not decode or is not accepted is skipped; one usable CA is enough to go
        // on.
        if (ca && X509_STORE_add_cert(store.get(), ca.get()) == 1)
            anyCa = true;
    }
    StackPtr untrusted(sk_X509_new_null());
    StoreCtxPtr context(X509_STORE_CTX_new());
    if (!anyCa || !untrusted || !context)
        return false;
    for (const X509Ptr& certificate : intermediates)
        sk_X509_push(untrusted.get(), certificate.get());
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get()) != 1)
        return false;
    // Verification also requires that the certificates are usable for TLS client authentication,
    // not just that the signatures lead to the CA.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
    const bool ok = X509_verify_cert(context.get()) == 1;
    // A failed decode or verification leaves entries in the thread's OpenSSL error queue, where a
    // later TLS call could take them for its own.
    ERR_clear_error();
    return ok;
}

} // namespace

ClientCertificate checkClientCertificate(const std::vector<Bytes>& chain, const std::vector<Bytes>& cardCaDer)
{
    ClientCertificate client;
    if (chain.empty())
        return client;
    X509Ptr leaf = fromDer(chain.front());
    // Set before the decode result is looked at: an unreadable first certificate counts as
    // presented, with no identity and no trust.
    client.presented = true;
    if (!leaf)
        return client;
    std::vector<X509Ptr> intermediates;
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (X509Ptr certificate = fromDer(chain[i]))
            intermediates.push_back(std::move(certificate));
    client.uid = subjectEntry(leaf.get(), NID_serialNumber);
    client.serial = serialHex(leaf.get());
    client.subject = oneLineSubject(leaf.get());
    // A subject without a serialNumber attribute is identified by the certificate's own serial
    // number in hex.
    if (client.uid.empty())
        client.uid = client.serial;
    client.trusted = chainsToCardCa(leaf.get(), intermediates, cardCaDer);
    return client;
}

} // namespace orvane::test::taxcore
