/*
 * Checks how a certificate object read from the card is turned into DER, whichever way the
 * certificate inside is packed. The tests build objects in memory around one test certificate,
 * made once for the suite and only read after that, and hand them to ParseCertificateToDer. Result
 * and error text are checked together: a good object gives the DER and an empty error, an entry of
 * the damage table an empty result and a fixed reason.
 */
#include "CardCertificate.h"

#include "cardsim/core/CardPki.h"
#include "cardsim/core/TestPki.h"

#include <gtest/gtest.h>

#include <zlib.h>

using namespace veltra;

namespace {

// The sign and size of windowBits pick the wrapping by zlib's convention: 15 writes a zlib header,
// 31 (15 + 16) a gzip header, and -15 a bare deflate stream. The buffer is sized by deflateBound
// beforehand, so one call with Z_FINISH completes the stream.
Bytes deflateAs(const Bytes& data, int windowBits)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A certificate object: tag, a two-byte length, the 4-byte prefix, then `payload`.
Bytes object(const Bytes& payload)
{
    // Both length bytes stay zero whatever the payload's size, so the good cases pass only if the
    // parser does not cut the value by them.
    Bytes out{0xDF, 0x24, 0x82, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

class CardCertificateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_der = new Bytes(orvane::test::makeCardIdentity().certificateDer); }
    static void TearDownTestSuite() { delete s_der; }
    static inline Bytes* s_der = nullptr;
};

TEST_F(CardCertificateTest, EveryWrappingGivesTheSameDer)
{
    const Bytes& der = *s_der;
    const struct {
        const char* what;
        Bytes object;
    } cases[] = {
        {"the card's own object", orvane::test::card::certificateObject(der)},
        {"zlib", object(deflateAs(der, 15))},
        {"gzip", object(deflateAs(der, 31))},
        {"raw deflate", object(deflateAs(der, -15))},
        {"DER as it is", object(der)},
        {"short-form length byte", [&] {
             Bytes o = object(der);
             // Bytes 3 and 4 are the two length bytes; once they are gone, the prefix starts at
             // index 3.
             o.erase(o.begin() + 3, o.begin() + 5);
             o[2] = 0x10; // high bit clear: a 3-byte header, whatever the length says
             return o;
         }()},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(ParseCertificateToDer(c.object, error), der) << c.what;
        EXPECT_EQ(error, "") << c.what;
    }
}

TEST_F(CardCertificateTest, DamagedObjectsFailWithTheirReason)
{
    Bytes truncated = object(deflateAs(*s_der, 15));
    truncated.resize(truncated.size() / 2);
    Bytes notDer = object(deflateAs(Bytes(100, 0x41), 15));
    // An inflation bomb: 16 MiB of a SEQUENCE tag and zeros compress to a few KiB.
    Bytes bomb(16 * 1024 * 1024, 0);
    // With 0x30 in front the content begins as DER does, so a look at the first byte alone would
    // not refuse it.
    bomb[0] = 0x30;
    // The short cases step along the header: 0x84 announces four length bytes where only three
    // follow, and the four-byte value is the prefix with nothing behind it.
    const struct {
        const char* what;
        Bytes object;
        const char* error;
    } cases[] = {
        {"two bytes", {0xDF, 0x24}, certificate_text::kNoHeader},
        {"three bytes", {0xDF, 0x24, 0x04}, certificate_text::kNoHeader},
        {"long length eating the object", {0xDF, 0x24, 0x84, 0x01, 0x02, 0x03}, certificate_text::kNoHeader},
        {"value of four bytes", {0xDF, 0x24, 0x04, 0x01, 0x00, 0x00, 0x00}, certificate_text::kTooShort},
        {"value of five bytes: one byte that is no DER",
         {0xDF, 0x24, 0x05, 0x01, 0x00, 0x00, 0x00, 0x41},
         certificate_text::kDecompressFailed},
        {"no deflate stream", object(Bytes(40, 0xFF)), certificate_text::kDecompressFailed},
        {"inflates to no DER", notDer, certificate_text::kDecompressFailed},
        {"bomb", object(deflateAs(bomb, 15)), certificate_text::kDecompressFailed},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_TRUE(ParseCertificateToDer(c.object, error).empty()) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    // A stream cut in half inflates to the DER's first part: the X.509 parse refuses it later.
    std::string error;
    const Bytes half = ParseCertificateToDer(truncated, error);
    EXPECT_LT(half.size(), s_der->size());
}

} // namespace
