/*
 * Drives the simulated fiscal card with raw APDU bytes and compares the data and status words it
 * answers. The fixture gives a test one powered card, unselected until a SELECT is sent; signing
 * and audit commands need a verified PIN as well. payloadOf() and signCommand() turn invoice
 * fields into a command, and collect() joins answers that come in pieces. Selection, PIN tries,
 * counters, sum and the unread rest of an answer live in the card, so the order of sends matters.
 * The card's switches add refusals, removal and resets.
 */
#include "cardsim/core/ApduCard.h"
#include "CardAnswers.h"
#include "cardsim/core/CardAudit.h"
#include "cardsim/core/CardCrypto.h"
#include "support/CardKeys.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using test::hex;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

const Bytes kSelect = hex("00 A4 04 00 10 A0 00 00 07 48 46 4A 49 2D 54 61 78 43 6F 72 65 00");
// The PIN in ASCII, 31 to 34, which the default simulated card accepts. kVerifyDigits carries the
// same four digits as the byte values 1 to 4, the form other applet versions expect.
const Bytes kVerify3_2_5 = hex("88 11 04 00 04 31 32 33 34 00");
const Bytes kVerifyDigits = hex("88 11 04 00 04 01 02 03 04 00");
const Bytes kAmountStatus = hex("88 14 04 00 00");
// Seven bytes make this an extended Le: a 00 marker, then two length bytes, where 00 00 asks for
// the longest answer. The five-byte form that suits kAmountStatus is refused with 6700 here.
const Bytes kLastInvoice = hex("88 15 04 00 00 00 00");
const Bytes kPinTries = hex("88 16 04 00 00");
const Bytes kStartAudit = hex("88 21 04 00 00 00 00");
const Bytes kExportKey = hex("88 07 04 00 00 00 00");
const Bytes kCertificate = hex("88 04 04 00 00 00 00");
const Bytes kAppletVersion = hex("88 08 04 00 00");
// P1 is 00, unlike the 04 of the other fiscal commands above, and there is no Le: a fifth byte
// gets 6700.
const Bytes kApiVersion = hex("88 09 00 00");

struct Tax {
    std::uint8_t orderId;
    std::int64_t amount;
};

// Appends the low `width` bytes of value, highest first. A negative amount cast to unsigned keeps
// its two's complement form: -10'000 in 7 bytes is FF FF FF FF FF D8 F0, which the card must
// recognise as negative.
void put(Bytes& out, std::uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes textField(const std::string& text)
{
    // Text is right-aligned behind zero bytes, so a 9-character TIN gets 11 of them. The text may
    // have at most 20 characters, because the subtraction is unsigned and would wrap.
    Bytes field(20 - text.size(), 0);
    field.insert(field.end(), text.begin(), text.end());
    return field;
}

struct Invoice {
    std::int64_t timeMs = 1'700'000'000'123;
    std::string tin = "123456789";
    std::string buyer;
    std::uint8_t invoiceType = 0;
    // 0 is a sale and 1 a refund; 2 is refused with 6308.
    std::uint8_t transactionType = 0;
    std::int64_t total = 12'345'000; // 1234.5
    std::vector<Tax> taxes = {{1, 2'057'500}};
};

// Tests index into this layout: time at 0, TIN at 8, buyer at 28, the two types at 48 and 49,
// total at 50, tax count at 57, then 8 bytes per tax. One tax gives 66 bytes. Values are not
// checked, so that tests can build payloads the card has to refuse.
Bytes payloadOf(const Invoice& invoice)
{
    Bytes p;
    put(p, static_cast<std::uint64_t>(invoice.timeMs), 8);
    p = p + textField(invoice.tin) + textField(invoice.buyer);
    p.push_back(invoice.invoiceType);
    p.push_back(invoice.transactionType);
    put(p, static_cast<std::uint64_t>(invoice.total), 7);
    p.push_back(static_cast<std::uint8_t>(invoice.taxes.size()));
    for (const Tax& tax : invoice.taxes) {
        p.push_back(tax.orderId);
        put(p, static_cast<std::uint64_t>(tax.amount), 7);
    }
    return p;
}

Bytes signCommand(const Bytes& payload)
{
    // The last 00 is the extended-length marker and two bytes of Lc follow it, so 66 payload bytes
    // give 00 00 42. The 00 00 at the end is the extended Le. Only the low 16 bits of the size are
    // written, so a payload must stay below 65536 bytes.
    Bytes c = hex("88 13 04 00 00");
    c.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    c.push_back(static_cast<std::uint8_t>(payload.size()));
    return c + payload + hex("00 00");
}

class ApduCardTest : public ::testing::Test {
protected:
    // Replaces the card, so counters, sum, PIN tries and switches start afresh from the
    // configuration. The new card is powered but not selected; a test that calls this must send
    // SELECT again.
    void makeCard(ApduCardConfig c)
    {
        card = std::make_unique<ApduCard>(std::move(c));
        card->powerOn();
    }

    void SetUp() override { makeCard(simulatedCardConfig()); }

    // Drops the data. When an answer comes in pieces this returns 61 xx and the rest stays pending
    // in the card.
    std::uint16_t send(const Bytes& command) { return statusOf(card->transmit(command)); }

    // A fatal assertion leaves just this helper, so after a failure here the calling test still
    // runs on.
    void selectAndVerify()
    {
        ASSERT_EQ(send(kSelect), 0x9000);
        ASSERT_EQ(send(kVerify3_2_5), 0x9000);
    }

    // Follows 61 xx with GET RESPONSE the way a reader does; the joined data and last status.
    Bytes collect(const Bytes& command, int* passes = nullptr)
    {
        Bytes answer = card->transmit(command);
        Bytes data;
        int count = 1;
        // SW1 is the second-last byte. The xx after 61 goes back as Le; for 61 00 that is Le 00,
        // which asks for 256 bytes. Earlier pieces lose their status word, while the last answer
        // keeps its own, so callers compare against data plus 90 00.
        while (answer.at(answer.size() - 2) == 0x61) {
            data = data + dataOf(answer);
            answer = card->transmit(hex("00 C0 00 00") + Bytes{answer.back()});
            ++count;
        }
        if (passes)
            *passes = count;
        return data + answer;
    }

    Bytes sign(const Invoice& invoice) { return card->transmit(signCommand(payloadOf(invoice))); }

    std::unique_ptr<ApduCard> card;
};

TEST_F(ApduCardTest, AtrOffersT1AndEndsInItsCheckByte)
{
    const Bytes atr = ApduCard::atr();
    EXPECT_EQ(atr, hex("3B 80 01 81"));
    std::uint8_t check = 0;
    // The initial byte 3B is not part of the checksum, hence the start at 1: 80 ^ 01 ^ 81 = 0.
    for (std::size_t i = 1; i < atr.size(); ++i)
        check ^= atr[i];
    EXPECT_EQ(check, 0); // T0 to TCK XOR to zero
    card->powerOff();
    EXPECT_EQ(card->reset(), atr);
}

TEST_F(ApduCardTest, SelectGatesEveryFiscalCommand)
{
    EXPECT_EQ(card->transmit(kAmountStatus), hex("69 85"));
    EXPECT_EQ(card->transmit(kVerify3_2_5), hex("69 85"));
    EXPECT_EQ(card->transmit(hex("00 A4 04 00 05 A0 00 00 00 03 00")), hex("6A 82"));
    EXPECT_FALSE(card->state().selected);
    EXPECT_EQ(card->transmit(kSelect), hex("90 00"));
    // The answer is the sum in 7 bytes, then the limit in 7 bytes: 02 54 0B E4 00 is
    // 10'000'000'000, that is 1'000'000 with four decimals.
    EXPECT_EQ(card->transmit(kAmountStatus), hex("00 00 00 00 00 00 00 00 00 02 54 0B E4 00 90 00"));
    // Another AID deselects.
    EXPECT_EQ(send(hex("00 A4 04 00 05 A0 00 00 00 03 00")), 0x6A82);
    EXPECT_EQ(send(kAmountStatus), 0x6985);
    // A reset drops the selection and the PIN.
    selectAndVerify();
    card->reset();
    EXPECT_FALSE(card->state().selected);
    EXPECT_FALSE(card->state().pinVerified);
}

TEST_F(ApduCardTest, MalformedCommandsGetTheirIsoStatusWords)
{
    // Without this SELECT the fiscal rows would answer 6985 and hide the check under test. The PIN
    // stays unverified, so the sign rows also show that the length is checked before the PIN,
    // which would give 6301.
    ASSERT_EQ(send(kSelect), 0x9000);
    const Bytes proof255 = Bytes(255, 0x11);
    const struct {
        const char* what;
        Bytes command;
        std::uint16_t expected;
    } cases[] = {
        {"three bytes", hex("88 14 04"), 0x6700},
        {"amount status without Le", hex("88 14 04 00"), 0x6700},
        {"amount status with surplus byte", hex("88 14 04 00 00 00"), 0x6700},
        {"amount status with extended Le", hex("88 14 04 00 00 00 00"), 0x6700},
        {"API version with Le", hex("88 09 00 00 00"), 0x6700},
        {"verify without Le", hex("88 11 04 00 04 31 32 33 34"), 0x6700},
        {"verify with Lc above its data", hex("88 11 04 00 05 31 32 33 34 00"), 0x6700},
        {"verify with Lc 0", hex("88 11 04 00 00 00"), 0x6700},
        {"sign with short Lc", hex("88 13 04 00 03 01 02 03 00"), 0x6700},
        {"sign without extended Le", signCommand(payloadOf({})) + hex("00"), 0x6700},
        {"last invoice with short Le", hex("88 15 04 00 00"), 0x6700},
        {"last invoice with two-byte Le", hex("88 15 04 00 00 00"), 0x6700},
        {"end audit with 255 bytes", hex("88 20 04 00 00 00 FF") + proof255, 0x6700},
        {"end audit with Le", hex("88 20 04 00 00 01 00") + Bytes(256, 1) + hex("00 00"), 0x6700},
        {"select with short data but no Le", hex("00 A4 04 00 02 A0 00"), 0x6700},
        {"unknown fiscal INS", hex("88 99 04 00 00"), 0x6D00},
        {"unknown ISO INS", hex("00 B0 00 00 00"), 0x6D00},
        {"unknown CLA", hex("80 14 04 00 00"), 0x6E00},
        {"fiscal INS under CLA 00", hex("00 14 04 00 00"), 0x6D00},
        {"wrong P1", hex("88 14 00 00 00"), 0x6A86},
        {"wrong P2", hex("88 14 04 01 00"), 0x6A86},
        {"API version with P1 04", hex("88 09 04 00"), 0x6A86},
        {"select by FCI P2", hex("00 A4 04 0C 10") + ApduCard::kAid + hex("00"), 0x6A86},
        {"GET RESPONSE with nothing pending", hex("00 C0 00 00 00"), 0x6985},
        {"GET RESPONSE with P1", hex("00 C0 01 00 00"), 0x6A86},
    };
    for (const auto& c : cases)
        EXPECT_EQ(send(c.command), c.expected) << c.what;
    // None of them touched the card's state.
    EXPECT_TRUE(card->state().selected);
    // The VERIFY rows with a bad length must not cost a try.
    EXPECT_EQ(card->state().pinTriesLeft, 5);
}

TEST_F(ApduCardTest, PinEncodingFollowsTheAppletVersion)
{
    const struct {
        AppletVersion version;
        Bytes rightPin;
        Bytes otherEncoding;
    } cases[] = {
        {{3, 2, 5}, kVerify3_2_5, kVerifyDigits}, {{3, 2, 2}, kVerify3_2_5, kVerifyDigits},
        {{3, 2, 9}, kVerifyDigits, kVerify3_2_5}, {{3, 0, 0}, kVerifyDigits, kVerify3_2_5},
        {{4, 0, 0}, kVerifyDigits, kVerify3_2_5},
    };
    for (const auto& c : cases) {
        auto cfg = simulatedCardConfig();
        cfg.appletVersion = c.version;
        makeCard(cfg);
        const std::string label = std::to_string(c.version.major) + "." + std::to_string(c.version.minor) + "."
            + std::to_string(c.version.patch);
        ASSERT_EQ(send(kSelect), 0x9000);
        // The wrong form goes first: 63C4 shows that it was taken as a wrong PIN and cost one of
        // five tries. The right form then brings the count back to 5.
        EXPECT_EQ(send(c.otherEncoding), 0x63C4) << label;
        EXPECT_EQ(send(c.rightPin), 0x9000) << label;
        EXPECT_EQ(card->transmit(kPinTries), hex("05 90 00")) << label;
        Bytes version;
        // The version is answered as three 4-byte numbers, so 3.2.5 gives 00 00 00 03, 00 00 00
        // 02, 00 00 00 05.
        put(version, c.version.major, 4);
        put(version, c.version.minor, 4);
        put(version, c.version.patch, 4);
        EXPECT_EQ(card->transmit(kAppletVersion), version + hex("90 00")) << label;
    }
}

TEST_F(ApduCardTest, WrongPinsCountDownToLockOut)
{
    ASSERT_EQ(send(kSelect), 0x9000);
    EXPECT_EQ(send(hex("88 11 04 00 03 31 32 33 00")), 0x6303); // wrong size costs no try
    EXPECT_EQ(card->transmit(kPinTries), hex("05 90 00"));
    const Bytes wrong = hex("88 11 04 00 04 31 31 31 31 00");
    EXPECT_EQ(send(wrong), 0x63C4);
    EXPECT_EQ(send(wrong), 0x63C3);
    EXPECT_EQ(send(kVerify3_2_5), 0x9000); // the right PIN restores the tries
    EXPECT_EQ(card->transmit(kPinTries), hex("05 90 00"));
    // The tries are back at 5, so five wrong PINs run from 63C4 down to 63C0. After that even the
    // right PIN gets 6983.
    for (std::uint16_t expected : {0x63C4, 0x63C3, 0x63C2, 0x63C1, 0x63C0})
        EXPECT_EQ(send(wrong), expected);
    EXPECT_FALSE(card->state().pinVerified);
    EXPECT_EQ(send(kVerify3_2_5), 0x6983);
    EXPECT_EQ(card->transmit(kPinTries), hex("00 90 00"));
    // A locked card answers 6310 here, where one that merely lacks the PIN answers 6301.
    EXPECT_EQ(send(signCommand(payloadOf({}))), 0x6310);
    EXPECT_EQ(send(kStartAudit), 0x6310);
}

TEST_F(ApduCardTest, ConfiguredTriesAndLockSwitch)
{
    auto cfg = simulatedCardConfig();
    cfg.pinTries = 3;
    makeCard(cfg);
    ASSERT_EQ(send(kSelect), 0x9000);
    EXPECT_EQ(send(hex("88 11 04 00 04 39 39 39 39 00")), 0x63C2);
    // The switch locks with two tries still left, so the refusals below come from the lock and not
    // from the count.
    card->lock();
    EXPECT_EQ(send(kVerify3_2_5), 0x6983);
    EXPECT_EQ(send(kLastInvoice), 0x6310);
}

TEST_F(ApduCardTest, SignAnswersTheFieldsSignedAndEncryptedThenCountsAndSums)
{
    ASSERT_EQ(send(kSelect), 0x9000);
    Invoice invoice;
    invoice.buyer = "10:123456789";
    // This refusal must leave the counters alone: the first signing below still gets number 1 in
    // both.
    EXPECT_EQ(sign(invoice), hex("63 01"));
    ASSERT_EQ(send(kVerify3_2_5), 0x9000);
    const Bytes answer = sign(invoice);
    // 57 echoed bytes, 8 of counters, 256 encrypted, 256 of signature and 4 of CRC make 581, plus
    // the status word.
    ASSERT_EQ(answer.size(), 583u);
    ASSERT_EQ(statusOf(answer), 0x9000);
    const Bytes data = dataOf(answer);
    const Bytes payload = payloadOf(invoice);
    // Time, TIN, buyer, types and total are echoed; counters follow.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 57), Bytes(payload.begin(), payload.begin() + 57));
    EXPECT_EQ(Bytes(data.begin() + 57, data.begin() + 65), hex("00 00 00 01 00 00 00 01"));
    // The signature covers the encrypted block too: 65 clear bytes plus 256 make 321.
    const Bytes signedPart(data.begin(), data.begin() + 321);
    const Bytes signature(data.begin() + 321, data.begin() + 577);
    EXPECT_TRUE(card::rsaVerifySha256(cardKeys().identity.cardKey, signedPart, signature));
    // The encrypted block repeats the 65 clear bytes and adds the tax count and taxes from payload
    // offset 57. The taxes appear nowhere in the clear, so reading them takes the tax core key.
    const Bytes internal = card::rsaDecrypt(cardKeys().taxCoreKey, Bytes(data.begin() + 65, data.begin() + 321));
    EXPECT_EQ(internal, Bytes(data.begin(), data.begin() + 65) + Bytes(payload.begin() + 57, payload.end()));
    Bytes crc;
    // The CRC runs over everything before it, signature included.
    put(crc, card::crc32(Bytes(data.begin(), data.begin() + 577)), 4);
    EXPECT_EQ(Bytes(data.begin() + 577, data.end()), crc);
    EXPECT_EQ(card->transmit(kAmountStatus), hex("00 00 00 00 BC 5E A8 00 00 02 54 0B E4 00 90 00"));

    // A second sale and a refund: the refund has its own type counter, the total runs on.
    ASSERT_EQ(statusOf(sign(invoice)), 0x9000);
    invoice.transactionType = 1;
    const Bytes refund = sign(invoice);
    ASSERT_EQ(statusOf(refund), 0x9000);
    // The first four bytes count invoices of this type pair, here the first refund; the last four
    // count every signing, here the third.
    EXPECT_EQ(Bytes(refund.begin() + 57, refund.begin() + 65), hex("00 00 00 01 00 00 00 03"));
    EXPECT_EQ(card->transactionTypeCounter(0, 0), 2);
    // A refund adds to the sum like a sale: 3 * 12'345'000 = 37'035'000.
    EXPECT_EQ(card->state().sum, 3u * 12'345'000u);
    EXPECT_EQ(card->transmit(kLastInvoice), refund);
}

TEST_F(ApduCardTest, SignWithoutCrcAnswers577Bytes)
{
    auto cfg = simulatedCardConfig();
    cfg.appendCrc = false;
    makeCard(cfg);
    selectAndVerify();
    // 577 bytes of data and the status word.
    EXPECT_EQ(sign({}).size(), 579u);
}

TEST_F(ApduCardTest, ASelectBetweenVerificationAndSigningAsksForThePinAgain)
{
    selectAndVerify();
    // Selecting the applet again succeeds but drops the PIN verification, so the next signing
    // answers 6301.
    ASSERT_EQ(send(kSelect), 0x9000);
    EXPECT_EQ(statusOf(sign({})), 0x6301);
    EXPECT_EQ(card->state().totalCounter, 0);
}

TEST_F(ApduCardTest, LastInvoiceBeforeAnySigningIsNotFound)
{
    selectAndVerify();
    EXPECT_EQ(card->transmit(kLastInvoice), hex("6A 88"));
}

TEST_F(ApduCardTest, SignRefusalsLeaveCountersAndSumAlone)
{
    Invoice tooManyTaxes;
    tooManyTaxes.taxes.assign(9, Tax{1, 100});
    Invoice badType;
    badType.invoiceType = 5;
    Invoice badTransaction;
    badTransaction.transactionType = 2;
    Invoice negative;
    negative.total = -10'000;
    Invoice noTaxes;
    noTaxes.taxes.clear();
    Invoice overLimit;
    // One unit above the default limit of 10'000'000'000, with nothing signed yet.
    overLimit.total = 10'000'000'001;
    Bytes miscounted = payloadOf({});
    // Offset 57 is the tax count. It now claims two taxes while the length has room for one.
    miscounted[57] = 2;
    Bytes cyrillicBuyer = payloadOf({});
    // Offset 47 is the last byte of the buyer field, which spans 28 to 47.
    cyrillicBuyer[47] = 0xD0;
    const struct {
        const char* what;
        Bytes payload;
        std::uint16_t expected;
    } cases[] = {
        {"nine tax categories", payloadOf(tooManyTaxes), 0x6304},
        {"invoice type 5", payloadOf(badType), 0x6308},
        {"transaction type 2", payloadOf(badTransaction), 0x6308},
        {"negative total", payloadOf(negative), 0x6308},
        {"no tax category", payloadOf(noTaxes), 0x6308},
        {"count disagreeing with length", miscounted, 0x6308},
        {"non-ASCII buyer byte", cyrillicBuyer, 0x6308},
        {"above the limit", payloadOf(overLimit), 0x6305},
    };
    selectAndVerify();
    for (const auto& c : cases)
        EXPECT_EQ(send(signCommand(c.payload)), c.expected) << c.what;
    EXPECT_EQ(card->state().totalCounter, 0);
    EXPECT_EQ(card->state().sum, 0u);
}

TEST_F(ApduCardTest, LimitCountsTheSumAlreadySigned)
{
    auto cfg = simulatedCardConfig();
    // 10'000 below the default limit, so the first invoice fits exactly and a single unit more is
    // refused.
    cfg.sum = 9'999'990'000;
    makeCard(cfg);
    selectAndVerify();
    Invoice invoice;
    invoice.total = 10'000;
    EXPECT_EQ(statusOf(sign(invoice)), 0x9000); // reaches the limit exactly
    invoice.total = 1;
    EXPECT_EQ(statusOf(sign(invoice)), 0x6305);
    // The refused invoice added nothing: sum and limit are now equal.
    EXPECT_EQ(card->transmit(kAmountStatus), hex("00 00 02 54 0B E4 00 00 00 02 54 0B E4 00 90 00"));
}

TEST_F(ApduCardTest, CountersNearOverflowRefuseWith63FF)
{
    selectAndVerify();
    // One below the maximum, so a single signing still fits and takes the counter to 7F FF FF FF.
    card->setTotalCounter(std::numeric_limits<std::int32_t>::max() - 1);
    const Bytes last = sign({});
    ASSERT_EQ(statusOf(last), 0x9000);
    EXPECT_EQ(Bytes(last.begin() + 61, last.begin() + 65), hex("7F FF FF FF"));
    EXPECT_EQ(statusOf(sign({})), 0x63FF);

    // The total counter has to come down first, or it would cause the 63FF that the type counter
    // is meant to cause below.
    card->setTotalCounter(0);
    card->setTransactionTypeCounter(3, 1, std::numeric_limits<std::int32_t>::max());
    Invoice trainingRefund;
    trainingRefund.invoiceType = 3;
    trainingRefund.transactionType = 1;
    EXPECT_EQ(statusOf(sign(trainingRefund)), 0x63FF);
    EXPECT_EQ(statusOf(sign({})), 0x9000); // other type pairs still sign
}

TEST_F(ApduCardTest, FiscalizationSwitchRefusesSigning)
{
    selectAndVerify();
    card->setFiscalizationDisabled(true);
    EXPECT_EQ(statusOf(sign({})), 0x6307);
    card->setFiscalizationDisabled(false);
    EXPECT_EQ(statusOf(sign({})), 0x9000);
}

TEST_F(ApduCardTest, ReadsCertificateKeyAndVersions)
{
    ASSERT_EQ(send(kSelect), 0x9000);
    EXPECT_EQ(collect(kCertificate), cardKeys().identity.certificateDer + hex("90 00"));
    const Bytes key = card->transmit(kExportKey);
    // 256 bytes of modulus, 3 of exponent (01 00 01 is 65537) and the status word.
    ASSERT_EQ(key.size(), 261u);
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 256), rsaModulus(cardKeys().taxCoreKey));
    EXPECT_EQ(Bytes(key.begin() + 256, key.end()), hex("01 00 01 90 00"));
    EXPECT_EQ(card->transmit(kApiVersion), hex("00 00 00 03 00 00 00 00 00 00 00 00 90 00"));

    auto cfg = simulatedCardConfig();
    cfg.apiVersionAnswer = Bytes(8, 0);
    makeCard(cfg);
    ASSERT_EQ(send(kSelect), 0x9000);
    EXPECT_EQ(card->transmit(kApiVersion), Bytes(8, 0) + hex("90 00"));
}

TEST_F(ApduCardTest, LongAnswersChainThroughGetResponse)
{
    ASSERT_EQ(send(kSelect), 0x9000);
    const Bytes& der = cardKeys().identity.certificateDer;
    ASSERT_GT(der.size(), 256u);
    // Extended Le of 256: the first 256 bytes, then 61 xx for the rest.
    const Bytes first = card->transmit(hex("88 04 04 00 00 01 00"));
    ASSERT_EQ(first.size(), 258u);
    const std::size_t rest = der.size() - 256;
    EXPECT_EQ(first[256], 0x61);
    // One byte cannot hold 256, so 61 00 stands for 256 or more bytes left.
    EXPECT_EQ(first[257], static_cast<std::uint8_t>(rest >= 256 ? 0 : rest));
    int passes = 0;
    EXPECT_EQ(collect(hex("88 04 04 00 00 01 00"), &passes), der + hex("90 00"));
    // The rest is divided by 256 and rounded up. A certificate of 900 bytes leaves 644 after the
    // first piece, which takes 3 more, 4 passes in all.
    EXPECT_EQ(passes, 1 + static_cast<int>((rest + 255) / 256));

    // Forced chunks: every answer in pieces of 100 bytes, joined back exactly.
    card->setChunkSize(100);
    selectAndVerify();
    const Bytes signedAnswer = collect(signCommand(payloadOf({})), &passes);
    // 581 bytes of data make five pieces of 100 and one of 81.
    EXPECT_EQ(passes, 6);
    EXPECT_EQ(signedAnswer.size(), 583u);
    // The five pieces left unread here do not disturb the next line, as a new command starts its
    // answer from the beginning.
    EXPECT_EQ(card->transmit(kLastInvoice).size(), 102u);
    EXPECT_EQ(collect(kLastInvoice), signedAnswer);
}

TEST_F(ApduCardTest, GetResponseIsStrictAboutItsLengthAndWhatIsPending)
{
    ASSERT_EQ(send(kSelect), 0x9000);
    card->setChunkSize(200);
    const Bytes first = card->transmit(kExportKey);
    ASSERT_EQ(first.size(), 202u);
    EXPECT_EQ(Bytes(first.end() - 2, first.end()), hex("61 3B")); // 59 bytes left
    // Asking for 64 bytes when 59 are left is refused with the exact length, and the rest stays
    // available.
    EXPECT_EQ(card->transmit(hex("00 C0 00 00 40")), hex("6C 3B"));
    // Asking for less is allowed: 16 of the 59 bytes go out and 43, hex 2B, remain.
    const Bytes part = card->transmit(hex("00 C0 00 00 10"));
    EXPECT_EQ(Bytes(part.end() - 2, part.end()), hex("61 2B"));
    // Any other command drops the rest.
    ASSERT_EQ(send(kPinTries), 0x9000);
    EXPECT_EQ(card->transmit(hex("00 C0 00 00 2B")), hex("69 85"));
}

TEST_F(ApduCardTest, WrongLeAnswers6CWithTheExactLength)
{
    ASSERT_EQ(send(kSelect), 0x9000);
    // The answer has 14 bytes of data, so Le 16 is refused with 6C 0E. In the default mode Le 00
    // is accepted as "whatever there is".
    EXPECT_EQ(card->transmit(hex("88 14 04 00 10")), hex("6C 0E"));
    EXPECT_EQ(statusOf(card->transmit(hex("88 14 04 00 0E"))), 0x9000);
    EXPECT_EQ(card->transmit(hex("88 08 04 00 0D")), hex("6C 0C"));

    // The switch: Le 00 answers 6C too; the command resent with the exact Le is served.
    card->setWrongLengthAnswers(true);
    const struct {
        Bytes command;
        Bytes first;
        Bytes resent;
    } cases[] = {
        {kAmountStatus, hex("6C 0E"), hex("88 14 04 00 0E")},
        {kPinTries, hex("6C 01"), hex("88 16 04 00 01")},
        {kApiVersion, hex("00 00 00 03 00 00 00 00 00 00 00 00 90 00"), {}}, // no Le, no 6C
    };
    for (const auto& c : cases) {
        EXPECT_EQ(card->transmit(c.command), c.first);
        if (!c.resent.empty()) {
            EXPECT_EQ(statusOf(card->transmit(c.resent)), 0x9000);
        }
    }
    EXPECT_EQ(card->transmit(kExportKey).size(), 261u); // 259 bytes need no 6C
}

TEST_F(ApduCardTest, InjectedStatusWordsReplaceAnswersOnce)
{
    ASSERT_EQ(send(kSelect), 0x9000);
    const Bytes directive = hex("88 40 04 00 00 00 04 41 42 43 44 00 00");
    // The second argument limits the refusal to one INS. It stays armed while other commands pass.
    card->injectStatus(0x6A80, 0x40);
    EXPECT_EQ(card->transmit(kPinTries), hex("05 90 00")); // another INS is untouched
    EXPECT_EQ(card->transmit(directive), hex("6A 80"));
    // The refused command was not carried out either, so no directive was stored.
    EXPECT_TRUE(card->state().directives.empty());
    EXPECT_EQ(card->transmit(directive), hex("90 00"));
    EXPECT_EQ(card->state().directives, std::vector<Bytes>{hex("41 42 43 44")});

    // Without an INS the refusal meets whatever comes next, twice here. The applet selected at the
    // start stays selected, which is why the third command succeeds without a new SELECT.
    card->injectStatus(0x6301, std::nullopt, 2);
    EXPECT_EQ(card->transmit(kSelect), hex("63 01"));
    EXPECT_EQ(card->transmit(kAmountStatus), hex("63 01"));
    EXPECT_EQ(send(kAmountStatus), 0x9000);

    // Refusals not given yet can be dropped.
    card->injectStatus(0x6985, 0x14, 5);
    EXPECT_EQ(card->transmit(kAmountStatus), hex("69 85"));
    card->clearInjections();
    EXPECT_EQ(send(kAmountStatus), 0x9000);
}

TEST_F(ApduCardTest, DelayHookIsAskedNotSlept)
{
    EXPECT_EQ(card->delayFor(kSelect), 0ms);
    // The hook gets the whole command; byte 1 is the INS, and 13 is signing.
    card->setDelayHook([](const Bytes& command) { return command.at(1) == 0x13 ? 1500ms : 0ms; });
    EXPECT_EQ(card->delayFor(signCommand(payloadOf({}))), 1500ms);
    EXPECT_EQ(card->delayFor(kSelect), 0ms);
}

TEST_F(ApduCardTest, RemovalMidExchangeThrowsAndKeepsTheCardsMemory)
{
    selectAndVerify();
    card->setChunkSize(200);
    // Two more commands are answered and the third finds the card gone. The 581 bytes of the
    // signing answer need three pieces of at most 200, so removal falls before the last one.
    card->removeAfter(2);
    const Bytes first = card->transmit(signCommand(payloadOf({})));
    ASSERT_EQ(first[200], 0x61);
    EXPECT_EQ(statusOf(card->transmit(hex("00 C0 00 00 00"))), 0x61B5); // 181 bytes left
    try {
        card->transmit(hex("00 C0 00 00 00"));
        FAIL() << "no removal";
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::removed);
        EXPECT_STREQ(e.what(), kCardRemovedText);
    }
    EXPECT_FALSE(card->state().present);
    // Power cannot come back until insert() is called. After that the counters are kept, while the
    // selection is lost.
    EXPECT_THROW(card->powerOn(), CardError);
    card->insert();
    card->powerOn();
    EXPECT_FALSE(card->state().selected);
    EXPECT_EQ(card->state().totalCounter, 1); // the signing happened before the removal
    ASSERT_EQ(send(kSelect), 0x9000);
}

TEST_F(ApduCardTest, ResetAfterTheFirstPieceDropsTheRestAndWaitsForItsIns)
{
    selectAndVerify();
    card->setChunkSize(200);
    card->resetAfterFirstPiece(0x13);
    // The amount status has another INS, so the armed reset waits for the signing.
    EXPECT_EQ(send(kAmountStatus), 0x9000) << "another INS is answered whole";
    EXPECT_EQ(card->state().resets, 0);
    const Bytes first = sign({});
    ASSERT_EQ(first.size(), 202u);
    EXPECT_EQ(first[200], 0x61);
    // The reset happened after the first piece was handed out, so the 381 bytes still unread are
    // gone.
    EXPECT_EQ(card->transmit(hex("00 C0 00 00 00")), hex("69 85"));
    ApduCard::State state = card->state();
    EXPECT_EQ(state.resets, 1);
    EXPECT_EQ(state.totalCounter, 1) << "the card signed before it reset";
    EXPECT_FALSE(state.selected);
    EXPECT_FALSE(state.pinVerified);
    // Once: the next signing comes whole in its pieces, and the answer read back is the one lost.
    selectAndVerify();
    // lastInvoice() holds the data without a status word, hence dataOf(). Reading the last invoice
    // recovers the lost answer without signing again.
    EXPECT_EQ(dataOf(collect(kLastInvoice)), card->lastInvoice());
    Invoice next;
    next.total = 1'000'000;
    EXPECT_EQ(statusOf(collect(signCommand(payloadOf(next)))), 0x9000);
    EXPECT_EQ(card->state().resets, 1);
}

// Commands of another program (the PKI applet's, a SELECT of another AID) that land inside a
// fiscal operation are counted; between two operations they are not.
TEST_F(ApduCardTest, CommandsOfAnotherAppletInsideAFiscalOperationCountAsInterleaved)
{
    const Bytes selectPki = hex("00 A4 04 00 0B A0 00 00 03 97 42 54 46 59 00 09");
    const Bytes selectOther = hex("00 A4 04 00 07 A0 00 00 03 08 00 00");
    const Bytes getData = hex("00 CB A0 00 04 5C 02 DF 20 00");
    // This local hides the fixture's sign(), because the table needs the command bytes and not the
    // answer.
    const Bytes sign = signCommand(payloadOf({}));
    const Bytes getResponse = hex("00 C0 00 00 00");
    const struct {
        const char* name;
        std::vector<Bytes> commands;
        std::uint16_t lastStatus;
        int interleaved;
    } cases[] = {
        {"one operation", {kSelect, kVerify3_2_5, sign, getResponse, getResponse}, 0x9000, 0},
        {"PKI applet between two operations",
         {kSelect, kAmountStatus, selectPki, getData, kSelect, kAmountStatus},
         0x9000,
         0},
        {"PKI select between PIN and sign", {kSelect, kVerify3_2_5, selectPki, sign}, 0x6985, 1},
        {"PKI select between the pieces", {kSelect, kVerify3_2_5, sign, selectPki, getResponse}, 0x6985, 1},
        {"another AID between the pieces", {kSelect, kVerify3_2_5, sign, selectOther, getResponse}, 0x6985, 1},
        {"GET DATA between the pieces", {kSelect, kVerify3_2_5, sign, getData, getResponse}, 0x6985, 1},
        {"fiscal command after a PKI select", {kSelect, selectPki, kAmountStatus}, 0x6985, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeCard(simulatedCardConfig());
        // 581 bytes in pieces of 250 take the signing and two GET RESPONSE commands, so one GET
        // RESPONSE leaves an operation unfinished.
        card->setChunkSize(250);
        std::uint16_t last = 0;
        // Earlier statuses are not looked at; only the last one shows whether the operation
        // survived. A foreign command ends it with 6985, while in the second row a new SELECT
        // starts a fresh operation and nothing is counted.
        for (const Bytes& command : c.commands)
            last = send(command);
        EXPECT_EQ(last, c.lastStatus);
        EXPECT_EQ(card->state().interleaved, c.interleaved);
    }
}

TEST_F(ApduCardTest, ASecondSignOfTheSamePayloadIsCountedAsSignedTwice)
{
    selectAndVerify();
    const Bytes command = signCommand(payloadOf({}));
    ASSERT_EQ(statusOf(card->transmit(command)), 0x9000);
    Invoice later;
    // One millisecond is enough to make a different payload, which must not count as a repeat.
    later.timeMs += 1;
    ASSERT_EQ(statusOf(sign(later)), 0x9000);
    EXPECT_EQ(card->state().signedTwice, 0);
    ASSERT_EQ(statusOf(card->transmit(command)), 0x9000);
    // The repeat is noticed although another invoice was signed in between. It is counted, not
    // refused, so the total counter still goes up.
    EXPECT_EQ(card->state().signedTwice, 1);
    EXPECT_EQ(card->state().totalCounter, 3);
}

TEST_F(ApduCardTest, UnpoweredCardRefusesTransmit)
{
    card->powerOff();
    try {
        card->transmit(kSelect);
        FAIL() << "no error";
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::notPowered);
    }
    card->remove();
    EXPECT_THROW(card->transmit(kSelect), CardError);
}

class ApduCardAuditTest : public ApduCardTest {
protected:
    // Lc is fixed at 01 00, so the proof must be 256 bytes, and no Le may follow it.
    Bytes endAudit(const Bytes& proof) { return card->transmit(hex("88 20 04 00 00 01 00") + proof); }
};

TEST_F(ApduCardAuditTest, StartAuditAnswersTheRequestTaxCoreCanRead)
{
    ASSERT_EQ(send(kSelect), 0x9000);
    EXPECT_EQ(send(kStartAudit), 0x6301);
    ASSERT_EQ(send(kVerify3_2_5), 0x9000);
    ASSERT_EQ(statusOf(sign({})), 0x9000);
    const Bytes arp = dataOf(card->transmit(kStartAudit));
    ASSERT_EQ(arp.size(), 256u);
    const auto request = card::openAuditRequest(arp, cardKeys().taxCoreKey);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->uid, "AB12CD34");
    EXPECT_EQ(request->totalCounter, 1);
    EXPECT_EQ(request->sum, 12'345'000u);
    EXPECT_EQ(request->limit, 10'000'000'000u);
    EXPECT_EQ(request->nonce.size(), 16u);
    // The card remembers the request it sent out, since a later proof has to match it.
    EXPECT_EQ(card->state().pendingAuditRequest, arp);
}

TEST_F(ApduCardAuditTest, EndAuditChecksTheProofAndResetsTheSum)
{
    selectAndVerify();
    // Nothing has been requested yet, so 6306 comes before any look at the proof.
    EXPECT_EQ(endAudit(Bytes(256, 7)), hex("63 06"));
    ASSERT_EQ(statusOf(sign({})), 0x9000);
    const Bytes oldArp = dataOf(card->transmit(kStartAudit));
    // A second request replaces the first, so a proof made for the old one gets 6A80 even though
    // its key is right.
    const Bytes arp = dataOf(card->transmit(kStartAudit));
    ASSERT_NE(arp, oldArp);
    EXPECT_EQ(endAudit(card::makeProofOfAudit(oldArp, cardKeys().taxCoreKey)), hex("6A 80"));
    // Bytes that are no proof, and a proof made with a foreign key, both end in 6F00.
    EXPECT_EQ(endAudit(Bytes(256, 7)), hex("6F 00"));
    const PKey otherKey = generateRsaKey();
    EXPECT_EQ(endAudit(card::makeProofOfAudit(arp, otherKey)), hex("6F 00"));
    // Failed proofs neither reset the sum nor use up the request, which is why the right proof
    // below still works.
    EXPECT_EQ(card->state().sum, 12'345'000u);

    EXPECT_EQ(endAudit(card::makeProofOfAudit(arp, cardKeys().taxCoreKey)),
              hex("00 00 00 00 00 00 00 00 00 02 54 0B E4 00 90 00"));
    EXPECT_TRUE(card->state().pendingAuditRequest.empty());
    // A proof works once: the request is cleared on success, so sending it again finds none
    // pending.
    EXPECT_EQ(endAudit(card::makeProofOfAudit(arp, cardKeys().taxCoreKey)), hex("63 06"));
}

TEST_F(ApduCardAuditTest, AnAuditLiftsALimitReached)
{
    auto cfg = simulatedCardConfig();
    // Exactly one default invoice, so the first signing reaches the limit and a second would take
    // the sum to 24'690'000.
    cfg.limit = 12'345'000;
    makeCard(cfg);
    selectAndVerify();
    ASSERT_EQ(statusOf(sign({})), 0x9000);
    EXPECT_EQ(statusOf(sign({})), 0x6305);
    const Bytes arp = dataOf(card->transmit(kStartAudit));
    ASSERT_EQ(statusOf(endAudit(card::makeProofOfAudit(arp, cardKeys().taxCoreKey))), 0x9000);
    // The audit set the sum back to zero. The limit is unchanged, so there is room for one more
    // invoice, and the PIN is still verified.
    EXPECT_EQ(statusOf(sign({})), 0x9000);
}

} // namespace
