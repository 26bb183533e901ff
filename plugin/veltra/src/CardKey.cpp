// The RSA_METHOD road: a duplicate of OpenSSL's default RSA method whose sign operation is
// replaced. OpenSSL 3.0 still takes it (deprecated): a key with a method of its own is
// "foreign" and signed through the legacy path, which calls the method's sign with the
// digest type and the hash, for a TLS 1.2 CertificateVerify too.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "CardKey.h"

#include "SmartCardReader.h"

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <cstring>

namespace veltra {

namespace {

const Bytes kSha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const Bytes kSha256Prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const Bytes kSha384Prefix = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const Bytes kSha512Prefix = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

void digestLine(const std::string& text)
{
    debugLine("[CreateDigestInfo] " + text);
}

void hookLine(const std::string& text)
{
    debugLine("[smartcard_rsa_sign] " + text);
}

// Leaves the reason in the thread's context, because the sign callback can hand OpenSSL no text of
// its own. The 0 is what OpenSSL takes as a failed signing.
int fail(const std::string& text, const std::string& line)
{
    signingContext().signing_error = text;
    hookLine("ERROR: " + line);
    return 0;
}

int fail(const std::string& text)
{
    return fail(text, text);
}

// The card's signature into OpenSSL's buffer of the modulus size. A card may drop the
// signature's leading zero bytes: it is left-padded back to the modulus length.
int copySignature(const Bytes& signature, unsigned char* out, unsigned int* outLength, const RSA* rsa)
{
    const auto modulusSize = static_cast<std::size_t>(RSA_size(rsa));
    // Must come before the subtraction below, which would wrap for a longer signature and send
    // memset past the buffer.
    if (signature.size() > modulusSize)
        return fail("Card signature is longer than the key's modulus (" + std::to_string(signature.size()) + " > "
                    + std::to_string(modulusSize) + " bytes)");
    // A 254-byte signature under a 256-byte modulus gets two zero bytes in front, which leaves its
    // value as a big-endian number unchanged.
    const std::size_t padding = modulusSize - signature.size();
    std::memset(out, 0, padding);
    std::memcpy(out + padding, signature.data(), signature.size());
    *outLength = static_cast<unsigned int>(modulusSize);
    return 1;
}

// OpenSSL's sign callback: 1 with `sigret` and `siglen` filled, or 0 with the reason in
// signing_error. It has no parameter for the reader or the PIN, so both come from signingContext()
// and the call must run on the thread that filled it.
int smartcard_rsa_sign(int type, const unsigned char* m, unsigned int m_len, unsigned char* sigret,
                       unsigned int* siglen, const RSA* rsa)
{
    hookLine("Called with type(NID)=" + std::to_string(type) + ", m_len=" + std::to_string(m_len));
    hookLine("Hash bytes: " + HexPrefix(m, m_len, 32));
    SigningContext& context = signingContext();
    // Cleared before anything can fail, so that an error left by an earlier signing is not taken
    // for this one's.
    context.signing_error.clear();
    SmartCardReader* reader = context.g_current_reader;
    if (!reader)
        return fail("Smart card reader not available for signing", "g_current_reader is null");
    // Select, PIN and signature with no other program's command between them.
    if (!reader->BeginTransaction())
        return fail("Failed to hold the card: " + reader->GetLastError());
    // Made after BeginTransaction has succeeded, and alive across every return below, so
    // selection, PIN and signature share one scope.
    const TransactionScope held(*reader);
    hookLine("Re-selecting PKI applet...");
    // Selection comes first because a VERIFY is addressed to the applet selected at that moment.
    if (!reader->SelectPkiApplet(context.se_version))
        return fail("Failed to re-select PKI applet: " + reader->GetLastError());
    hookLine("Re-verifying PIN...");
    if (!reader->VerifyPin(context.pin.view()))
        return fail("Failed to re-verify PIN: " + reader->GetLastError());
    // The DigestInfo is built here and not by the card, which goes with the `false` given to
    // SignData below.
    const Bytes digestInfo = CreateDigestInfo(type, m, m_len);
    hookLine("DigestInfo to sign (" + std::to_string(digestInfo.size())
             + " bytes): " + HexPrefix(digestInfo.data(), digestInfo.size(), 64));
    hookLine("Calling SignData with use_padding=false (Raw RSA, algorithm 0x57)...");
    const Bytes signature = reader->SignData(digestInfo, false);
    // An empty result is how SignData reports failure; it must not reach copySignature, which
    // would pad it into a signature of zeros.
    if (signature.empty())
        return fail("Smart card signing failed: " + reader->GetLastError());
    hookLine("Signature received, size=" + std::to_string(signature.size()));
    hookLine("Signature bytes: " + HexPrefix(signature.data(), signature.size(), 32));
    return copySignature(signature, sigret, siglen, rsa);
}

// Called by RSA_free: the default clean-up, then the key's own method goes with it.
int finishAndReleaseMethod(RSA* rsa)
{
    // Frees the method, so each key needs a duplicate of its own; a shared one would be freed with
    // the first key. RSA_set_method also runs the old method's finish, so giving such a key
    // another method releases this one too.
    RSA_METHOD* method = const_cast<RSA_METHOD*>(RSA_get_method(rsa));
    const RSA_METHOD* standard = RSA_get_default_method();
    // The default finish drops what the default implementation cached in the key. It is fetched
    // from the standard method because the duplicate's finish is this very function, which would
    // call itself.
    const int result = RSA_meth_get_finish(standard) ? RSA_meth_get_finish(standard)(rsa) : 1;
    RSA_meth_free(method);
    return result;
}

RSA* publicCopy(const RSA* source)
{
    RSA* rsa = RSA_new();
    if (!rsa)
        return nullptr;
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    // `n` and `e` are borrowed from the source, which CreateSmartCardKey frees later, hence the
    // duplicates.
    RSA_get0_key(source, &n, &e, nullptr);
    // The private exponent is set to 1 because the certificate holds none; real signing goes
    // through the card.
    BIGNUM* d = BN_new();
    BIGNUM* nCopy = BN_dup(n);
    BIGNUM* eCopy = BN_dup(e);
    // RSA_set0_key takes over the three numbers only when it succeeds. On any failure they are
    // still owned here, and BN_free accepts those that were not allocated.
    if (!d || !nCopy || !eCopy || BN_set_word(d, 1) != 1 || RSA_set0_key(rsa, nCopy, eCopy, d) != 1) {
        BN_free(d);
        BN_free(nCopy);
        BN_free(eCopy);
        RSA_free(rsa);
        return nullptr;
    }
    return rsa;
}

// Takes ownership of `rsa` whatever happens: it ends up inside the returned key or is freed before
// the null return.
EVP_PKEY* wrapWithCardSigning(RSA* rsa, std::string& last_error)
{
    RSA_METHOD* method = RSA_meth_dup(RSA_get_default_method());
    if (!method) {
        last_error = "RSA_meth_dup failed - cannot create custom signing method";
        RSA_free(rsa);
        return nullptr;
    }
    RSA_meth_set_sign(method, smartcard_rsa_sign);
    RSA_meth_set_finish(method, finishAndReleaseMethod);
    // From here RSA_free releases the method through finishAndReleaseMethod, so the error paths
    // below must not free it themselves. Sign and finish are set beforehand so the key is not
    // given a half-prepared method.
    RSA_set_method(rsa, method);
    EVP_PKEY* key = EVP_PKEY_new();
    if (!key) {
        last_error = "EVP_PKEY_new failed";
        RSA_free(rsa);
        return nullptr;
    }
    // Success passes `rsa` to the key; on failure the two are still separate and each is freed.
    if (EVP_PKEY_assign_RSA(key, rsa) != 1) {
        last_error = "EVP_PKEY_assign_RSA failed";
        RSA_free(rsa);
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

} // namespace

SigningContext& signingContext()
{
    // One context per thread: a signing on a thread that did not set it up finds a null reader and
    // fails, and does not borrow another thread's PIN.
    thread_local SigningContext context;
    return context;
}

Bytes CreateDigestInfo(int nid, const unsigned char* hash, unsigned int length)
{
    const struct {
        int nid;
        const Bytes* prefix;
        unsigned int size;
        const char* name;
    } known[] = {
        {NID_sha1, &kSha1Prefix, 20, "SHA-1"},
        {NID_sha256, &kSha256Prefix, 32, "SHA-256"},
        {NID_sha384, &kSha384Prefix, 48, "SHA-384"},
        {NID_sha512, &kSha512Prefix, 64, "SHA-512"},
    };
    for (const auto& k : known) {
        if (k.nid != nid)
            continue;
        if (length != k.size)
            digestLine(std::string("WARNING: ") + k.name + " hash should be " + std::to_string(k.size) + " bytes, got "
                       + std::to_string(length));
        // For SHA-256 the 19-byte prefix and the 32-byte hash make 51 bytes.
        Bytes out = *k.prefix;
        out.insert(out.end(), hash, hash + length);
        digestLine("Created DigestInfo for NID " + std::to_string(nid) + ", total size: " + std::to_string(out.size()));
        return out;
    }
    // TLS before 1.2 signs the 36 bytes of MD5 and SHA-1 together without a DigestInfo, so they
    // pass through as they are.
    if (nid == NID_md5_sha1)
        digestLine("NID_md5_sha1: returning raw MD5+SHA1 concatenation (no DigestInfo)");
    else
        digestLine("Unknown NID: " + std::to_string(nid) + ", returning raw hash");
    return Bytes(hash, hash + length);
}

EVP_PKEY* CreateSmartCardKey(X509* certificate, std::string& last_error)
{
    // This is a reference of our own and is released at the end on all branches; the RSA taken
    // from it below is borrowed and valid until then.
    EVP_PKEY* publicKey = X509_get_pubkey(certificate);
    if (!publicKey) {
        last_error = "Failed to get public key from certificate";
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    // An RSA-PSS key has a different base id and is refused here as well.
    if (EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_RSA) {
        last_error = "Only RSA keys are currently supported";
    } else if (const RSA* source = EVP_PKEY_get0_RSA(publicKey); !source) {
        last_error = "Failed to get RSA key";
    } else if (RSA* rsa = publicCopy(source); !rsa) {
        last_error = "RSA_new failed";
    } else {
        key = wrapWithCardSigning(rsa, last_error);
    }
    EVP_PKEY_free(publicKey);
    return key;
}

} // namespace veltra
