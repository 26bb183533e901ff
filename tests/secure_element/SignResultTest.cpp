/*
 * Checks how the card's answer to a signing command is decoded into a SignResult. Most answers are
 * made from a real encoded request, so the echoed fields match what the signing code sends, and
 * single bytes or the length are then changed. The tests cover field positions, the length rules
 * for internal data and crc, failures that keep the raw answer, the small number and text
 * decoders, and the JSON form.
 */
#include "secure_element/SignResult.h"
#include "support/TestText.h"

#include "base/Errors.h"
#include "secure_element/SignInvoice.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using test::errorText;
using test::hex;

namespace {

// Encodes one slice of an answer for comparison. The slice must lie inside the data, as no bounds
// are checked here.
std::string base64(const Bytes& data, std::size_t offset, std::size_t length)
{
    const QByteArray raw(reinterpret_cast<const char*>(data.data() + offset), static_cast<qsizetype>(length));
    return raw.toBase64().toStdString();
}

const std::string kCyrillicBuyer = "ЂЉЊЋЏђљњћџ"; // 10 letters, 20 UTF-8 bytes: fills the field

TaxItem taxItem()
{
    TaxItem item;
    item.label = "A";
    item.rate = 20.0;
    item.amount = 205.75;
    item.categoryType = 0;
    item.categoryName = "VAT";
    item.orderId = 7;
    return item;
}

// Passing nullopt leaves the buyer id field as zero bytes. The other values are fixed, so tests
// can rely on the same time, total and types.
SignInvoiceRequest signRequest(const std::optional<std::string>& buyerId)
{
    return SignInvoiceRequestBuilder()
        .setDateTime(*DateTime::parse("2024-05-01T10:00:00.123456Z"))
        .setTaxPayerId("123456789")
        .setBuyerId(buyerId)
        .setInvoiceType(InvoiceType::copy)
        .setTransactionType(TransactionType::refund)
        .setTotalAmount(1234.5)
        .setTaxCategories({taxItem()})
        .setTaxGroupRevision(2)
        .build();
}

// An answer as the card gives it: the first 57 bytes of the signed payload echoed, the two
// counters, then bytes numbered by their offset (internal data, signature, crc, rest).
Bytes cardAnswer(const SignInvoiceRequest& request, std::size_t length,
                 const char* counters = "00 00 00 0C 00 00 01 59")
{
    const Bytes payload = request.encode();
    // 57 is 8 + 20 + 20 + 1 + 1 + 7, which ends just before the category count. The answer
    // therefore does not echo the categories, and the decoder has to be given them by its caller.
    Bytes answer(payload.begin(), payload.begin() + 57);
    // The counters fill offsets 57 to 64, four bytes each. The default values are 12 and 0x159,
    // which is 345.
    const Bytes counterBytes = hex(counters);
    answer.insert(answer.end(), counterBytes.begin(), counterBytes.end());
    while (answer.size() < length)
        answer.push_back(static_cast<std::uint8_t>(answer.size() & 0xFF));
    answer.resize(length);
    return answer;
}

} // namespace

TEST(SignResultTest, WellFormedAnswerDecodesEveryField)
{
    const SignInvoiceRequest request = signRequest(std::string("12:ABC"));
    // 581 is 65 bytes of echo and counters, 256 of internal data, 256 of signature and 4 of crc.
    Bytes answer = cardAnswer(request, 581);
    std::fill(answer.begin() + 65, answer.begin() + 321, 0x00);
    std::fill(answer.begin() + 321, answer.begin() + 577, 0xFF);

    SignResult expected;
    expected.sdcDateTime = *DateTime::parse("2024-05-01T10:00:00.123Z");
    expected.tin = "123456789";
    expected.buyerId = "12:ABC";
    expected.invoiceType = InvoiceType::copy;
    expected.transactionType = TransactionType::refund;
    expected.totalAmount = 1234.5;
    expected.transactionTypeCounter = 12;
    expected.totalCounter = 345;
    // 256 bytes are 85 groups of three and one byte over, so the Base64 text has 344 characters
    // and ends in two padding signs. Zero bytes give the letter A, and 0xFF bytes give slashes
    // with a last group of "/w==".
    expected.encryptedInternalData = std::string(342, 'A') + "==";
    expected.signature = std::string(340, '/') + "/w==";
    // The items and the revision are not in the answer. They come from the request and are passed
    // through.
    expected.taxItems = {taxItem()};
    expected.taxGroupRevision = 2;
    expected.crc = std::array<std::uint8_t, 4>{0x41, 0x42, 0x43, 0x44};

    EXPECT_EQ(SignResult::fromCardResponse(request.taxGroupRevision, answer, request.taxCategories), expected);
}

TEST(SignResultTest, AnswerLengthChoosesInternalDataLengthAndCrc)
{
    using Crc = std::optional<std::array<std::uint8_t, 4>>;
    // The shortest full answer is 65 + 256 + 256 = 577 bytes. From 833, which is 65 + 512 + 256,
    // the internal data is taken as 512 bytes. A crc is read only when four more bytes follow the
    // signature, so 580 and 836 give none, and bytes beyond it are ignored.
    const struct {
        std::size_t length;
        std::size_t internalLength;
        Crc crc;
    } cases[] = {
        {577, 256, std::nullopt},
        {580, 256, std::nullopt},
        {581, 256, Crc({0x41, 0x42, 0x43, 0x44})}, // bytes 577-580
        {832, 256, Crc({0x41, 0x42, 0x43, 0x44})},
        {833, 512, std::nullopt},
        {836, 512, std::nullopt},
        {837, 512, Crc({0x41, 0x42, 0x43, 0x44})}, // bytes 833-836
        {900, 512, Crc({0x41, 0x42, 0x43, 0x44})},
    };
    const SignInvoiceRequest request = signRequest(std::nullopt);
    for (const auto& c : cases) {
        const Bytes answer = cardAnswer(request, c.length);
        const SignResult result = SignResult::parse(answer);
        EXPECT_EQ(result.encryptedInternalData, base64(answer, 65, c.internalLength)) << c.length;
        // The signature starts where the internal data ends, so a wrong choice of length spoils
        // this field too.
        EXPECT_EQ(result.signature, base64(answer, 65 + c.internalLength, 256)) << c.length;
        EXPECT_EQ(result.crc, c.crc) << c.length;
    }
}

// The card has signed by the time its answer is decoded: nothing the payload can carry may
// fail, and a failure keeps the raw answer.
TEST(SignResultTest, EchoedCyrillicBuyerIdDecodes)
{
    // This id fills its 20 bytes completely, so there is no zero padding to skip and the first
    // byte already belongs to a letter.
    const SignInvoiceRequest request = signRequest(kCyrillicBuyer);
    EXPECT_EQ(SignResult::parse(cardAnswer(request, 577)).buyerId, kCyrillicBuyer);
}

TEST(SignResultTest, MalformedAnswerFailsWithItsRawBytes)
{
    const SignInvoiceRequest request = signRequest(std::nullopt);
    Bytes badInvoiceType = cardAnswer(request, 577);
    // Offsets 48 and 49 hold the invoice and transaction type, right after the time and the two
    // 20-byte ids.
    badInvoiceType[48] = 5;
    Bytes badTransactionType = cardAnswer(request, 577);
    badTransactionType[49] = 2;
    Bytes badTime = cardAnswer(request, 577);
    // The temporary returned by hex lives until the end of this statement, so its iterator stays
    // valid during the copy.
    std::copy_n(hex("00 1E B2 08 C2 DC 00 01").begin(), 8, badTime.begin()); // 8.64e15 + 1 ms

    const struct {
        const char* what;
        Bytes answer;
        std::string message;
    } cases[] = {
        {"576 bytes", cardAnswer(request, 576), "Response data too short: 576 bytes"},
        {"empty", Bytes{}, "Response data too short: 0 bytes"},
        {"invoice type 5", badInvoiceType, "Invalid invoice type value: 5"},
        {"transaction type 2", badTransactionType, "Invalid transaction type value: 2"},
        {"time beyond range", badTime, "millisecondsSinceEpoch out of range: 8640000000000001"},
    };
    for (const auto& c : cases) {
        try {
            SignResult::parse(c.answer);
            // Without this, an answer that decodes by mistake would pass unnoticed, since the
            // checks sit in the catch block. ADD_FAILURE records the failure and lets the
            // remaining rows run.
            ADD_FAILURE() << c.what << ": decoded";
        } catch (const SignResultDecodeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
            // The signature may already exist on the card, so the exception must hand back the
            // whole answer byte for byte, even when it is empty.
            EXPECT_EQ(e.rawAnswer(), c.answer) << c.what;
            EXPECT_EQ(e.rawAnswerHex().size(), 2 * c.answer.size()) << c.what;
        }
    }
    try {
        SignResult::fromCardResponse(2, hex("01 AB FF"), {});
        ADD_FAILURE() << "decoded";
    } catch (const SignResultDecodeError& e) {
        // The hex text is upper case without separators, unlike the lower case of bytesToHex.
        EXPECT_EQ(e.rawAnswerHex(), "01ABFF");
    }
}

TEST(SignResultTest, CardTextsSkipLeadingZerosAndReadUtf8)
{
    // Only leading zeros are padding. A zero after the first text byte is kept, which is why the
    // expected string is built with an explicit length of 3; a plain literal would end at that
    // zero.
    const struct {
        Bytes field;
        std::string expected;
    } cases[] = {
        {hex("00 00 00 00 00 00 00 00 00 00 00 31 32 33 34 35 36 37 38 39"), "123456789"},
        {Bytes(20, 0), ""},
        {hex("00 00 41 00 42"), std::string("A\0B", 3)},
        {hex("00 D0 82 D0 89"), "ЂЉ"},
        {hex("00 41 FF"), "A\xEF\xBF\xBD"}, // a malformed byte becomes U+FFFD, never a failure
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeCardText(c.field), c.expected);
}

TEST(SignResultTest, CardNumbersDecodeByTheirLength)
{
    // Values are divided by 10000. Four and eight bytes are read as signed, so eight 0xFF bytes
    // are -1 unit or -0.0001. Two bytes 01 00 are 256 units or 0.0256, and no bytes at all give
    // zero, while nine are refused.
    const struct {
        const char* bytes;
        double expected;
    } amounts[] = {
        {"00 00 00 00 01 86 A0", 10.0},
        {"FF FF FF FF FF FF FF", 72057594037927935.0 / 10000}, // seven bytes read unsigned
        {"FF FF FF FF FF FF FF FF", -0.0001},
        {"FF FF FF FF", -0.0001},
        {"01 00", 0.0256},
        {"", 0.0},
    };
    for (const auto& c : amounts)
        EXPECT_EQ(decodeCardAmount(hex(c.bytes)), c.expected) << c.bytes;
    EXPECT_EQ(errorText([] { decodeCardAmount(Bytes(9, 0)); }), "Unexpected byte length for amount: 9");

    EXPECT_EQ(decodeCardInt32(hex("00 01 11 70")), 70000);
    EXPECT_EQ(decodeCardInt32(hex("80 00 00 00")), -2147483648);
    EXPECT_THROW(decodeCardInt32(hex("00 01")), ArgumentError);
    // The bytes are signed milliseconds, so -1 is 1000 microseconds before the epoch.
    EXPECT_EQ(decodeCardTimestamp(hex("FF FF FF FF FF FF FF FF")), DateTime::utcFromMicros(-1000));
    // This is the last millisecond accepted. One more is the out-of-range time in the malformed
    // answer test.
    EXPECT_EQ(decodeCardTimestamp(hex("00 1E B2 08 C2 DC 00 00")),
              DateTime::utcFromMicros(8'640'000'000'000'000'000LL));
}

TEST(SignResultTest, LastInvoiceReadWritesEmptyItemsAndRevisionZero)
{
    const SignInvoiceRequest request = signRequest(std::string("12:ABC"));
    // The first counter is four 0xFF bytes, which must come out as -1 because counters are signed
    // 32-bit numbers.
    const Bytes answer = cardAnswer(request, 577, "FF FF FF FF 00 00 00 01");
    const SignResult result = SignResult::fromCardResponse(0, answer, {});
    // Here the types are written by name, unlike the numeric codes in the log form of the request.
    // An empty item list stays an empty array and a missing crc is written as null.
    EXPECT_EQ(json::write(result.toJson()),
              R"({"sdcDateTime":"2024-05-01T10:00:00.123Z","tin":"123456789","buyerId":"12:ABC",)"
              R"("invoiceType":"Copy","transactionType":"Refund","totalAmount":1234.5,)"
              R"("transactionTypeCounter":-1,"totalCounter":1,"encryptedInternalData":")"
                  + base64(answer, 65, 256) + R"(","signature":")" + base64(answer, 321, 256)
                  + R"(","items":[],"activeGroupRevision":0,"crc":null})");

    SignResult withCrc = SignResult::fromCardResponse(0, cardAnswer(request, 581), {});
    // The crc is written as an array of decimal numbers, so 0x41 appears as 65.
    EXPECT_EQ(json::write(withCrc.toJson()["crc"]), "[65,66,67,68]");
}

TEST(SignResultTest, CounterExtensionUsesTheEnumerationNames)
{
    // The extension is the first letter of the invoice type followed by that of the transaction
    // type, so a proforma refund gives PR.
    const struct {
        InvoiceType invoiceType;
        TransactionType transactionType;
        const char* expected;
    } cases[] = {
        {InvoiceType::normal, TransactionType::sale, "NS"},  {InvoiceType::proforma, TransactionType::refund, "PR"},
        {InvoiceType::copy, TransactionType::sale, "CS"},    {InvoiceType::training, TransactionType::refund, "TR"},
        {InvoiceType::advance, TransactionType::sale, "AS"},
    };
    for (const auto& c : cases) {
        SignResult result;
        result.invoiceType = c.invoiceType;
        result.transactionType = c.transactionType;
        EXPECT_EQ(result.counterExtension(), c.expected);
    }
}
