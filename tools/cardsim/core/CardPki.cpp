/*
 * Builds what the PKI side of the card gives out: its identifier, its certificate packed as a data
 * object, and a bare RSA signature. The functions share no state. Packing a certificate goes
 * through the compressor, which throws on failure, while signing reports failure as an empty
 * result.
 */
#include "cardsim/core/CardPki.h"

#include <openssl/rsa.h>

#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace orvane::test::card {

Bytes pkiAid(bool from311)
{
    Bytes aid{0xA0, 0x00, 0x00, 0x03, 0x97, 0x42, 0x54, 0x46, 0x59};
    if (from311) {
        aid.push_back(0x00);
        aid.push_back(0x09);
    } else {
        aid.push_back(0x02);
        aid.push_back(0x01);
    }
    return aid;
}

Bytes zlibCompress(const Bytes& data)
{
    // compressBound gives the worst-case size, so one call is enough; compress2 then overwrites
    // size with the real length.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("card PKI: compress2 failed");
    out.resize(size);
    return out;
}

Bytes certificateObject(const Bytes& certificateDer)
{
    const Bytes compressed = zlibCompress(certificateDer);
    // The length counts the 4 prefix bytes too: 1000 compressed bytes give 1004, written as 03 EC.
    const std::size_t valueSize = 4 + compressed.size();
    Bytes out{0xDF, 0x24, 0x82, static_cast<std::uint8_t>(valueSize >> 8), static_cast<std::uint8_t>(valueSize)};
    out.push_back(0x01);
    out.push_back(0x00);
    // Low byte first, unlike the length above: a DER of 1500 bytes (0x05DC) is written DC 05.
    out.push_back(static_cast<std::uint8_t>(certificateDer.size() & 0xFF));
    out.push_back(static_cast<std::uint8_t>(certificateDer.size() >> 8));
    out.insert(out.end(), compressed.begin(), compressed.end());
    return out;
}

Bytes rsaSignDigestInfo(const PKey& key, const Bytes& digestInfo)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    &EVP_PKEY_CTX_free);
    // No digest is set on the context, so OpenSSL pads the input as it stands.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return {};
    std::size_t size = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &size, digestInfo.data(), digestInfo.size()) != 1)
        return {};
    Bytes out(size);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &size, digestInfo.data(), digestInfo.size()) != 1)
        return {};
    out.resize(size);
    return out;
}

} // namespace orvane::test::card
