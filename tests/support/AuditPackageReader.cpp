#include "support/AuditPackageReader.h"

#include "cardsim/core/CardCrypto.h"

#include <QByteArray>

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace orvane::test {

namespace {

Bytes decoded(const std::string& text)
{
    const auto bytes = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                      QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes)
        throw std::runtime_error("not Base64: " + text);
    const QByteArray& raw = *bytes;
    return Bytes(raw.begin(), raw.end());
}

std::string aesDecrypt(const Bytes& key, const Bytes& iv, const Bytes& cipher)
{
    if (key.size() != 32 || iv.size() != 16)
        throw std::runtime_error("AES key or IV of the wrong size");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    std::string out(cipher.size() + 16, '\0');
    auto* data = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int last = 0;
    const bool ok = EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.data(), iv.data(), nullptr) == 1
        && EVP_DecryptUpdate(ctx.get(), data, &written, cipher.data(), static_cast<int>(cipher.size())) == 1
        && EVP_DecryptFinal_ex(ctx.get(), data + written, &last) == 1;
    if (!ok)
        throw std::runtime_error("AES decryption failed");
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

} // namespace

std::string openAuditPackage(const PKey& taxCoreKey, const std::string& keyText, const std::string& ivText,
                             const std::string& payloadText)
{
    const Bytes key = card::rsaDecrypt(taxCoreKey, decoded(keyText));
    const Bytes iv = card::rsaDecrypt(taxCoreKey, decoded(ivText));
    return aesDecrypt(key, iv, decoded(payloadText));
}

} // namespace orvane::test
