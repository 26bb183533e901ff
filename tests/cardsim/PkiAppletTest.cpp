/*
 * Drives a simulated smart card with raw APDUs and checks the exact bytes and status words that
 * come back. Each test gets its own powered-on card, so applet selection, PIN tries and the chosen
 * signing key carry over between commands within a test but not between tests. Signing needs a
 * fixed order: select the PKI applet, verify the PIN, set the key, then send the DigestInfo.
 * Certificate and signature are checked against the key material in cardKeys().
 */
#include "CardAnswers.h"
#include "cardsim/core/ApduCard.h"
#include "cardsim/core/CardCrypto.h"
#include "cardsim/core/CardPki.h"
#include "support/CardKeys.h"
#include "support/TestText.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <zlib.h>

#include <string>

using namespace orvane;
using namespace orvane::test;

namespace {

// The two PKI identifiers differ only in their last two bytes; which one the card accepts depends
// on its applet version.
const Bytes kSelectPki311 = hex("00 A4 04 00 0B A0 00 00 03 97 42 54 46 59 00 09");
const Bytes kSelectPkiOld = hex("00 A4 04 00 0B A0 00 00 03 97 42 54 46 59 02 01");
const Bytes kSelectFiscal = hex("00 A4 04 00 10 A0 00 00 07 48 46 4A 49 2D 54 61 78 43 6F 72 65 00");
const Bytes kVerify1234 = hex("00 20 00 80 04 31 32 33 34");
const Bytes kVerify9999 = hex("00 20 00 80 04 39 39 39 39");
const Bytes kGetCertificate = hex("00 CB A0 10 04 5C 02 DF 24 00");
const Bytes kMseSet = hex("00 22 41 B6 06 80 01 57 84 01 81");
const Bytes kAppletVersion = hex("88 08 04 00 00");
const Bytes kFiscalPinTries = hex("88 16 04 00 00");

// The DigestInfo of SHA-256 over `message`, as a TLS 1.2 client hands it to the card.
Bytes sha256DigestInfo(const std::string& message)
{
    // The DER header is 19 bytes and the digest 32, so the result is 51 bytes. The outer length
    // 0x31 (49) already counts the digest appended below.
    Bytes out = hex("30 31 30 0d 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(message.data(), message.size(), digest, &size, EVP_sha256(), nullptr);
    out.insert(out.end(), digest, digest + size);
    return out;
}

Bytes psoCommand(const Bytes& data)
{
    // The length goes into one byte, so data must stay within 255 bytes. The closing 00 asks for
    // up to 256 bytes back, the size of the signature.
    return hex("00 2A 9E 9A") + Bytes{static_cast<std::uint8_t>(data.size())} + data + hex("00");
}

class PkiAppletTest : public ::testing::Test {
protected:
    // Replaces any earlier card, so its selection, PIN and key state are gone.
    void makeCard(AppletVersion version = {})
    {
        ApduCardConfig c = simulatedCardConfig();
        c.appletVersion = version;
        card = std::make_unique<ApduCard>(std::move(c));
        card->powerOn();
    }

    void SetUp() override { makeCard(); }

    // Needs an answer of at least two bytes: on a shorter one the index in statusOf wraps and at()
    // throws.
    std::uint16_t send(const Bytes& command) { return statusOf(card->transmit(command)); }

    // Follows 61 xx with GET RESPONSE; the joined data and the last status word.
    Bytes collect(const Bytes& command)
    {
        Bytes answer = card->transmit(command);
        Bytes data;
        // The byte after 61 becomes the length asked for next, where 00 means 256. The final
        // answer is joined whole, so its status word ends the result.
        while (answer.size() >= 2 && answer[answer.size() - 2] == 0x61) {
            data = data + Bytes(answer.begin(), answer.end() - 2);
            answer = card->transmit(hex("00 C0 00 00") + Bytes{answer.back()});
        }
        return data + answer;
    }

    std::unique_ptr<ApduCard> card;
};

TEST_F(PkiAppletTest, SelectTakesTheIdentifierOfTheAppletVersion)
{
    // The identifier changes between 3.1.0 and 3.1.1.
    const struct {
        AppletVersion version;
        std::uint16_t newAid;
        std::uint16_t oldAid;
    } cases[] = {
        {{3, 2, 5}, 0x9000, 0x6A82}, {{3, 1, 1}, 0x9000, 0x6A82}, {{3, 1, 0}, 0x6A82, 0x9000},
        {{2, 9, 9}, 0x6A82, 0x9000}, {{4, 0, 0}, 0x9000, 0x6A82},
    };
    for (const auto& c : cases) {
        makeCard(c.version);
        const std::string label = std::to_string(c.version.major) + "." + std::to_string(c.version.minor) + "."
            + std::to_string(c.version.patch);
        EXPECT_EQ(send(kSelectPki311), c.newAid) << label;
        EXPECT_EQ(send(kSelectPkiOld), c.oldAid) << label;
        // The old identifier is sent last, so on newer versions its failed SELECT must also drop
        // the applet selected just before.
        EXPECT_EQ(card->state().pkiSelected, c.oldAid == 0x9000) << label;
    }
}

TEST_F(PkiAppletTest, VersionAnswersWithAndWithoutAnApplet)
{
    EXPECT_EQ(card->transmit(kAppletVersion), hex("00 00 00 03 00 00 00 02 00 00 00 05 90 00"));
    ASSERT_EQ(send(kSelectPki311), 0x9000);
    EXPECT_EQ(send(kAppletVersion), 0x9000);
}

TEST_F(PkiAppletTest, PinIsSharedWithTheFiscalAppletAndCountsTries)
{
    ASSERT_EQ(send(kSelectPki311), 0x9000);
    // The low digit of 63Cx is the tries left: from 5, a wrong PIN leaves 4 and the refused right
    // one 3. The fiscal applet then still reports 3, and a correct PIN restores 5.
    EXPECT_EQ(send(kVerify9999), 0x63C4);
    card->refusePin(1);
    EXPECT_EQ(send(kVerify1234), 0x63C3) << "a refused PIN costs a try like a wrong one";
    EXPECT_EQ(send(hex("00 20 00 80 02 31 32")), 0x6303) << "a PIN of the wrong length costs nothing";
    ASSERT_EQ(send(kSelectFiscal), 0x9000);
    EXPECT_EQ(card->transmit(kFiscalPinTries), hex("03 90 00"));
    ASSERT_EQ(send(kSelectPki311), 0x9000);
    EXPECT_EQ(send(kVerify1234), 0x9000);
    EXPECT_EQ(card->state().pinTriesLeft, 5);
}

TEST_F(PkiAppletTest, CertificateObjectComesInPiecesAndInflatesToTheCardCertificate)
{
    ASSERT_EQ(send(kSelectPki311), 0x9000);
    const Bytes first = card->transmit(kGetCertificate);
    ASSERT_EQ(first.size(), 258u);
    EXPECT_EQ(first[256], 0x61);
    // Sends the command afresh while the first answer's remainder is still unread; the object must
    // start again from its tag.
    const Bytes answer = collect(kGetCertificate);
    ASSERT_EQ(statusOf(answer), 0x9000);
    const Bytes object(answer.begin(), answer.end() - 2);
    ASSERT_GT(object.size(), 9u);
    EXPECT_EQ(Bytes(object.begin(), object.begin() + 3), hex("DF 24 82"));
    // Tag and length take 5 bytes, with the length big-endian. The inflated size at bytes 7 and 8
    // is little-endian, and the zlib stream starts at byte 9.
    EXPECT_EQ(std::size_t(object[3]) << 8 | object[4], object.size() - 5);
    const Bytes& der = cardKeys().identity.certificateDer;
    uLongf size = static_cast<uLongf>(der.size());
    EXPECT_EQ(std::size_t(object[7]) | std::size_t(object[8]) << 8, der.size());
    Bytes inflated(der.size());
    ASSERT_EQ(uncompress(inflated.data(), &size, object.data() + 9, static_cast<uLong>(object.size() - 9)), Z_OK);
    EXPECT_EQ(inflated, der);
}

TEST_F(PkiAppletTest, SignsTheDigestInfoWithTheCardKeyAfterPinAndKeySelection)
{
    const Bytes digestInfo = sha256DigestInfo("handshake transcript");
    EXPECT_EQ(send(psoCommand(digestInfo)), 0x6985) << "no PKI applet selected";
    ASSERT_EQ(send(kSelectPki311), 0x9000);
    EXPECT_EQ(send(psoCommand(digestInfo)), 0x6982) << "no PIN verified";
    ASSERT_EQ(send(kVerify1234), 0x9000);
    EXPECT_EQ(send(psoCommand(digestInfo)), 0x6985) << "no signing key set";
    EXPECT_EQ(send(hex("00 22 41 B6 06 80 01 17 84 01 81")), 0x6A80);
    ASSERT_EQ(send(kMseSet), 0x9000);
    // Asking for an absent object between key selection and signing must not disturb the selected
    // key.
    EXPECT_EQ(card->transmit(hex("00 CB A0 00 04 5C 02 DF 20 00")), hex("6A 88"));
    const Bytes answer = card->transmit(psoCommand(digestInfo));
    ASSERT_EQ(answer.size(), 258u);
    ASSERT_EQ(statusOf(answer), 0x9000);
    const Bytes signature(answer.begin(), answer.end() - 2);
    // A different message must fail, which shows that the check below can tell messages apart.
    EXPECT_TRUE(card::rsaVerifySha256(cardKeys().identity.cardKey, Bytes{}, signature) == false);
    const std::string message = "handshake transcript";
    EXPECT_TRUE(card::rsaVerifySha256(cardKeys().identity.cardKey, Bytes(message.begin(), message.end()), signature));

    // The same data in two chained pieces gives the same signature (PKCS#1 v1.5 is deterministic).
    ASSERT_EQ(send(kMseSet), 0x9000);
    const Bytes head(digestInfo.begin(), digestInfo.begin() + 20);
    const Bytes tail(digestInfo.begin() + 20, digestInfo.end());
    // Class byte 10 marks a piece with more to follow: 20 bytes (0x14) here, then the remaining 31
    // under class 00.
    ASSERT_EQ(send(hex("10 2A 9E 9A 14") + head), 0x9000);
    EXPECT_EQ(card->transmit(psoCommand(tail)), answer);
}

TEST_F(PkiAppletTest, FaultSwitchesCutAnswersAndAskForTheLength)
{
    card->cutAnswer(0x08, 1);
    // The whole answer is compared because one byte holds no status word for send() to read.
    EXPECT_EQ(card->transmit(kAppletVersion), hex("00"));
    EXPECT_EQ(send(kAppletVersion), 0x9000) << "one answer only";
    card->setWrongLengthAnswers(true);
    // 0C is 12, the three four-byte version numbers; repeating the command with that length
    // succeeds.
    EXPECT_EQ(card->transmit(kAppletVersion), hex("6C 0C"));
    EXPECT_EQ(send(hex("88 08 04 00 0C")), 0x9000);
}

} // namespace
