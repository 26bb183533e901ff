/*
 * Opens an audit package in two stages: RSA decryption with the private key yields the AES key and
 * IV, and these decrypt the payload to text.
 */
#include "support/AuditPackageReader.h"

#include "cardsim/core/CardCrypto.h"

#include <QByteArray>

#include <stdexcept>

namespace orvane::test {

namespace {

Bytes decoded(const std::string& text)
{
    // Qt by default skips characters outside the Base64 alphabet, so without the abort option a
    // damaged text would decode to other bytes instead of throwing.
    const auto bytes = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                      QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes)
        throw std::runtime_error("not Base64: " + text);
    const QByteArray& raw = *bytes;
    return Bytes(raw.begin(), raw.end());
}

} // namespace

std::string openAuditPackage(const PKey& taxCoreKey, const std::string& keyText, const std::string& ivText,
                             const std::string& payloadText)
{
    const Bytes key = card::rsaDecrypt(taxCoreKey, decoded(keyText));
    const Bytes iv = card::rsaDecrypt(taxCoreKey, decoded(ivText));
    const Bytes plain = card::aes256CbcDecrypt(key, iv, decoded(payloadText));
    return std::string(plain.begin(), plain.end());
}

} // namespace orvane::test
