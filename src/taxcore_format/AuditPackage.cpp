/*
 * Turns a signed invoice into an encrypted audit package and converts packages to and from JSON.
 * generateAuditPackage drives the work: the invoice becomes JSON bytes, AES encrypts them under a
 * fresh key and IV, and RSA encrypts that key and IV with TaxCore's public key. The invoice's
 * protocol decides whether the package carries a version, which later selects its endpoint.
 * OpenSSL objects are held in owning pointers, and failed steps become exceptions through check
 * and fail.
 */
#include "taxcore_format/AuditPackage.h"

#include "base/Base64.h"
#include "base/JsonRead.h"

#include <QLoggingCategory>
#include <QString>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace orvane {
namespace {

Q_LOGGING_CATEGORY(lcAudit, "orvane.audit")

constexpr std::size_t kAesKeySize = 32;
// The AES block size, which is also the most that padding can add in aesEncrypt.
constexpr std::size_t kAesIvSize = 16;

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;

// The step that failed, with the first entry of OpenSSL's error queue when it has one.
[[noreturn]] void fail(const char* step)
{
    std::string text = step;
    if (const unsigned long code = ERR_get_error(); code != 0) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        text += ": ";
        text += buffer.data();
    }
    // The queue belongs to the thread and may hold further entries; left there, they would show up
    // in the text of a later, unrelated failure.
    ERR_clear_error();
    throw std::runtime_error(text);
}

// Callers compare OpenSSL results with 1 before passing them in, because a failure may be 0 or
// negative, and a negative number would convert to true.
void check(bool ok, const char* step)
{
    if (!ok)
        fail(step);
}

// Key material that is wiped when it goes out of scope.
template <std::size_t N>
struct SecretBytes {
    std::array<unsigned char, N> bytes{};
    // The bytes are random from construction on, so no object exists with an all-zero key: if the
    // random source fails, the constructor throws.
    SecretBytes() { check(RAND_priv_bytes(bytes.data(), static_cast<int>(N)) == 1, "Secure random source failed"); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // OPENSSL_cleanse is used because a plain memset on memory about to be released may be
    // optimised away. Copying is deleted so that key bytes are not duplicated by accident.
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), N); }
};

BignumPtr bignumFrom(const Bytes& bytes)
{
    // The bytes are read as an unsigned big-endian number: 01 00 01 gives 65537.
    BignumPtr number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), &BN_free);
    check(number != nullptr, "Cannot read the public key numbers");
    return number;
}

PKeyPtr rsaPublicKey(const RsaPublicKey& key)
{
    // OpenSSL would read an empty array as the number zero, so it is refused here with a clear
    // message.
    if (key.modulus.empty() || key.exponent.empty())
        throw std::runtime_error("The TaxCore public key is empty");
    // Both numbers must live until OSSL_PARAM_BLD_to_param has run, since the builder keeps
    // pointers to them and copies the values just then.
    const BignumPtr n = bignumFrom(key.modulus);
    const BignumPtr e = bignumFrom(key.exponent);
    ParamBldPtr builder(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    check(builder && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1
              && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1,
          "Cannot build the public key parameters");
    ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()), &OSSL_PARAM_free);
    check(params != nullptr, "Cannot build the public key parameters");
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    check(ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1
              && EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1,
          "Cannot build the public key");
    // The raw pointer is owned from here on; when the build fails, check throws before this line.
    return PKeyPtr(raw, &EVP_PKEY_free);
}

// One RSA PKCS#1 v1.5 block with its own random padding.
Bytes rsaEncrypt(EVP_PKEY* key, const unsigned char* plain, std::size_t size)
{
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
    check(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1
              && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1,
          "Cannot start RSA encryption");
    std::size_t length = 0;
    // With no output buffer this call just reports the largest possible size. The second call
    // encrypts and sets the real length, to which the buffer is cut. The padding takes at least 11
    // bytes, so a 256-byte modulus leaves room for 245, well above the 32 and 16 sent here.
    check(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain, size) == 1, "RSA encryption failed");
    Bytes out(length);
    check(EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plain, size) == 1, "RSA encryption failed");
    out.resize(length);
    return out;
}

// The pointers carry no lengths: key must point to 32 bytes and iv to 16.
Bytes aesEncrypt(const unsigned char* key, const unsigned char* iv, const Bytes& plain)
{
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    check(ctx && EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), key, iv, nullptr) == 1,
          "Cannot start AES encryption");
    // Padding adds 1 to 16 bytes. For 100 bytes of input the buffer has 116; the update writes 96,
    // the final step 16, and the result is cut to 112. An input of 96 also gives 112, as a full
    // block of padding is added.
    Bytes out(plain.size() + kAesIvSize);
    int written = 0;
    check(EVP_EncryptUpdate(ctx.get(), out.data(), &written, plain.data(), static_cast<int>(plain.size())) == 1,
          "AES encryption failed");
    int last = 0;
    check(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) == 1, "AES encryption failed");
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

} // namespace

Json AuditPackage::toJson() const
{
    Json j = Json::object();
    j["iv"] = iv;
    j["key"] = key;
    j["payload"] = payload;
    j["invoiceNumber"] = invoiceNumber;
    // A package without a version omits the field instead of writing null, and fromJson reads it
    // as optional, so both forms survive a round trip.
    if (protocolVersion)
        j["protocolVersion"] = *protocolVersion;
    return j;
}

std::string AuditPackage::toText() const
{
    return json::write(toJson());
}

AuditPackage AuditPackage::fromJson(const Json& j)
{
    using namespace jsonread;
    // The values must follow the declaration order of the fields. The first four are all text, so
    // a swapped pair would still compile.
    return AuditPackage{reqText(j, "iv"), reqText(j, "key"), reqText(j, "payload"), reqText(j, "invoiceNumber"),
                        optText(j, "protocolVersion")};
}

bool AuditPackage::isV4() const
{
    // An empty optional is unequal to the v4 text, so a package without a version goes to the v3
    // endpoint.
    return protocolVersion == audit_text::kProtocolV4;
}

const char* AuditPackage::endpoint() const
{
    return isV4() ? audit_text::kV4Endpoint : audit_text::kV3Endpoint;
}

Bytes prepareAuditData(const SignedInvoiceRecord& record)
{
    try {
        Json j = record.toJson();
        // The QR code is dropped from the JSON copy, so the record itself keeps it. A missing
        // result, or one that is no object, is left as it is.
        if (auto result = j.find("result"); result != j.end() && result->is_object())
            result->erase("verificationQRCode");
        const std::string text = json::write(j);
        return Bytes(text.begin(), text.end());
    } catch (const std::exception& e) {
        qCWarning(lcAudit).noquote() << QString::fromUtf8(audit_text::kErrorPreparing) + QString::fromUtf8(e.what());
        throw std::runtime_error(audit_text::kFailedToPrepare + std::string(e.what()));
    }
}

AuditPackage generateAuditPackage(const SignedInvoiceRecord& auditRecord, const RsaPublicKey& taxCorePublicKey)
{
    try {
        // Key and IV are fresh for each package and are wiped when the try block is left, also
        // when an exception leaves it, before the handler below runs.
        const SecretBytes<kAesKeySize> key;
        const SecretBytes<kAesIvSize> iv;
        const Bytes plain = prepareAuditData(auditRecord);
        const Bytes cipher = aesEncrypt(key.bytes.data(), iv.bytes.data(), plain);
        const PKeyPtr publicKey = rsaPublicKey(taxCorePublicKey);
        AuditPackage package;
        package.payload = base64Encode(cipher);
        package.key = base64Encode(rsaEncrypt(publicKey.get(), key.bytes.data(), key.bytes.size()));
        package.iv = base64Encode(rsaEncrypt(publicKey.get(), iv.bytes.data(), iv.bytes.size()));
        package.invoiceNumber = auditRecord.result.invoiceNumber;
        // This mark is what makes submitAudit fetch a v4 token and choose the v4 endpoint.
        if (auditRecord.request.protocol == PosProtocol::v4)
            package.protocolVersion = audit_text::kProtocolV4;
        return package;
    } catch (const std::exception& e) {
        // A failure in prepareAuditData arrives with its own prefix, so the final text names both
        // stages.
        throw std::runtime_error(audit_text::kFailedToGenerate + std::string(e.what()));
    }
}

} // namespace orvane
