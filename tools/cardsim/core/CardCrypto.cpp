/*
 * Converts numbers to and from big-endian bytes, computes CRC-32 and wraps the OpenSSL calls for
 * RSA, SHA-256, AES and random bytes. Each operation creates its own context, held by a smart
 * pointer, so it is freed also when a check throws. Apart from the CRC table, built once, the
 * functions share no state. Where the output length is not known beforehand, a buffer of
 * sufficient size is filled and then cut to the length OpenSSL reports.
 */
#include "cardsim/core/CardCrypto.h"

#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <stdexcept>

namespace orvane::test::card {
namespace {

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Callers compare OpenSSL results with 1 rather than testing for non-zero, because many EVP
// functions report some failures as negative numbers.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("card crypto: ") + what);
}

CtxPtr newContext(const PKey& key)
{
    CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
    check(ctx != nullptr, "EVP_PKEY_CTX_new");
    return ctx;
}

const std::array<std::uint32_t, 256>& crcTable()
{
    // Built on the first call; C++ makes the initialisation of a local static safe between
    // threads.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            // Eight shifts, one per bit of the index. Entry 128 shifts down to 1 in seven steps,
            // and the eighth turns it into EDB88320.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

} // namespace

std::uint64_t readBigEndian(const Bytes& data, std::size_t offset, std::size_t width)
{
    std::uint64_t value = 0;
    // at() throws std::out_of_range when the field runs past the data. The bytes 01 2C give 300.
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | data.at(offset + i);
    return value;
}

void appendBigEndian(Bytes& out, std::uint64_t value, std::size_t width)
{
    // The decrement sits in the condition so that the unsigned index ends after 0 without
    // wrapping. 300 in width 4 becomes 00 00 01 2C; bits above the width are dropped silently.
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes leftPadded(const Bytes& value, std::size_t width)
{
    // Must precede the subtraction below, which would wrap to a huge size for a value that is too
    // long.
    if (value.size() > width)
        throw std::runtime_error("card crypto: value wider than its field");
    Bytes out(width - value.size(), 0);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

std::uint32_t crc32(const Bytes& data)
{
    // Starting from all ones makes leading zero bytes count. Empty input leaves this value
    // unchanged, and the final XOR turns it into 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : data)
        c = crcTable()[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

Bytes rsaEncrypt(const PKey& key, const Bytes& plain)
{
    auto ctx = newContext(key);
    check(EVP_PKEY_encrypt_init(ctx.get()) == 1, "encrypt init");
    check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, "padding");
    std::size_t size = 0;
    // With a null output the call only reports the size needed; the second call encrypts and
    // stores the real length in `size`.
    check(EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()) == 1, "encrypt size");
    Bytes out(size);
    check(EVP_PKEY_encrypt(ctx.get(), out.data(), &size, plain.data(), plain.size()) == 1, "encrypt");
    out.resize(size);
    return out;
}

Bytes rsaDecrypt(const PKey& key, const Bytes& cipher)
{
    auto ctx = newContext(key);
    check(EVP_PKEY_decrypt_init(ctx.get()) == 1, "decrypt init");
    check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, "padding");
    std::size_t size = 0;
    check(EVP_PKEY_decrypt(ctx.get(), nullptr, &size, cipher.data(), cipher.size()) == 1, "decrypt size");
    Bytes out(size);
    check(EVP_PKEY_decrypt(ctx.get(), out.data(), &size, cipher.data(), cipher.size()) == 1, "decrypt");
    // The size query gives an upper bound. The plain text is shorter by at least the padding, so
    // without this cut it would end in stray zero bytes.
    out.resize(size);
    return out;
}

Bytes rsaSignSha256(const PKey& key, const Bytes& data)
{
    MdCtxPtr md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    check(md != nullptr, "EVP_MD_CTX_new");
    // No padding is set here: for an RSA key OpenSSL's default is PKCS#1 v1.5.
    check(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1, "sign init");
    std::size_t size = 0;
    check(EVP_DigestSign(md.get(), nullptr, &size, data.data(), data.size()) == 1, "sign size");
    Bytes out(size);
    check(EVP_DigestSign(md.get(), out.data(), &size, data.data(), data.size()) == 1, "sign");
    out.resize(size);
    return out;
}

bool rsaVerifySha256(const PKey& key, const Bytes& data, const Bytes& signature)
{
    MdCtxPtr md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    check(md != nullptr, "EVP_MD_CTX_new");
    check(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1, "verify init");
    // Any result but 1 counts as a mismatch, so a malformed signature gives false; only a failed
    // setup throws.
    return EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

std::size_t rsaSize(const PKey& key)
{
    return static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
}

Bytes sha256(const Bytes& data)
{
    // Room for the largest digest OpenSSL knows, cut below to the 32 bytes of SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    check(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) == 1, "digest");
    out.resize(size);
    return out;
}

Bytes aes256CbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& cipher)
{
    // OpenSSL gets bare pointers and reads 32 and 16 bytes whatever the vectors hold, so the sizes
    // are checked first.
    check(key.size() == 32 && iv.size() == 16, "AES key or IV of the wrong size");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    check(ctx != nullptr, "EVP_CIPHER_CTX_new");
    // DecryptUpdate may need up to one block more than the input length.
    Bytes out(cipher.size() + 16);
    int written = 0;
    int last = 0;
    // The chain stops at the first failure. The final step checks the padding and writes behind
    // the bytes already produced, hence the offset by `written`.
    const bool ok = EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.data(), iv.data(), nullptr) == 1
        && EVP_DecryptUpdate(ctx.get(), out.data(), &written, cipher.data(), static_cast<int>(cipher.size())) == 1
        && EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &last) == 1;
    check(ok, "AES decryption failed");
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

Bytes randomBytes(std::size_t count)
{
    Bytes out(count);
    check(RAND_bytes(out.data(), static_cast<int>(count)) == 1, "RAND_bytes");
    return out;
}

} // namespace orvane::test::card
