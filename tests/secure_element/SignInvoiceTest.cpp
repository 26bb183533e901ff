/*
 * Checks how a signing request is gathered, validated and laid out as bytes for the card. The
 * builder collects fields, build() refuses missing or unfit ones and returns a request, encode()
 * turns that request into the payload, and buildSignInvoiceApdu wraps the payload in a command.
 * Expected bytes are written out field by field, so the tests fix the layout itself. The fixture
 * tests at the end fill the builder with fromInvoice from an invoice, tax rates, a card
 * certificate and a fixed clock.
 */
#include "secure_element/SignInvoice.h"
#include "support/LogCapture.h"
#include "support/TestText.h"

#include "base/Errors.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/TaxRates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using test::errorText;
using test::hex;
using namespace orvane::sign_invoice;

namespace {

// "01 A0 ff" -> {0x01, 0xA0, 0xFF}
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

DateTime at(const char* text)
{
    // The parse result is dereferenced without a check, so the text must be a valid date and time.
    return *DateTime::parse(text);
}

// The microseconds are there on purpose: the payload keeps only milliseconds, while the log form
// keeps all six digits.
const char* const kNow = "2024-05-01T10:00:00.123456Z";
// 1714557600123 ms
const char* const kNowBytes = "00 00 01 8F 33 98 C1 7B";
// Counted in letters this would fit a 20-byte field, counted in bytes it does not, so it shows
// which count a length check uses.
const std::string kCyrillic20 = "ЂЂЂЂЂЂЂЂЂЂЂЂЂЂЂЂЂЂЂЂ"; // 20 letters, 40 UTF-8 bytes

// Of these fields only orderId and amount reach the payload. The label, rate and category appear
// in the log form, which in turn leaves out orderId.
TaxItem taxItem(long long orderId, double amount)
{
    TaxItem item;
    item.label = "A";
    item.rate = 20.0;
    item.amount = amount;
    item.categoryType = 0;
    item.categoryName = "VAT";
    item.orderId = orderId;
    return item;
}

// The fields set here pass the checks of build(), so a test can change one of them and put any
// failure down to that change.
SignInvoiceRequestBuilder completeBuilder()
{
    SignInvoiceRequestBuilder builder;
    builder.setDateTime(at(kNow))
        .setTaxPayerId("123456789")
        .setBuyerId("12:ABC")
        .setInvoiceType(InvoiceType::copy)
        .setTransactionType(TransactionType::refund)
        .setTotalAmount(1234.5)
        .setTaxCategories({taxItem(7, 205.75)})
        .setTaxGroupRevision(2);
    return builder;
}

} // namespace

TEST(SignInvoicePayloadTest, OneCategoryGivesTheWholePayloadAndCommand)
{
    // The layout is 8 bytes of time, 20 of taxpayer id, 20 of buyer id, 1 of invoice type, 1 of
    // transaction type, 7 of total, 1 of category count, then 8 per category (order id and
    // amount). With one category that makes 66. The total 1234.5 is 12345000 ten-thousandths,
    // 0xBC5EA8, and the tax 205.75 is 2057500, 0x1F651C. The tax group revision is not part of the
    // payload.
    const Bytes payload = completeBuilder().build().encode();
    const Bytes expected = concat({
        hex(kNowBytes),
        Bytes(11, 0),
        hex("31 32 33 34 35 36 37 38 39"),
        Bytes(14, 0),
        hex("31 32 3A 41 42 43"),
        hex("02 01"),
        hex("00 00 00 00 BC 5E A8"),
        hex("01"),
        hex("07 00 00 00 00 1F 65 1C"),
    });
    // Checks the hand-written bytes first, so that a slip in them is not mistaken for an encoding
    // error.
    ASSERT_EQ(expected.size(), 66u);
    EXPECT_EQ(payload, expected);
    // The command uses the extended length form: a zero byte and a two-byte length, here 0x0042
    // for 66, then the payload and two zero bytes for the answer length. The long form is used
    // even though 66 would fit in one byte.
    EXPECT_EQ(buildSignInvoiceApdu(payload), concat({hex("88 13 04 00 00 00 42"), expected, hex("00 00")}));
}

TEST(SignInvoicePayloadTest, EncodingWritesTheRequestAndItsBytesToTheDebugLog)
{
    EXPECT_EQ(bytesToHex(hex("00 AB 0F 10")), "00ab0f10");
    EXPECT_EQ(bytesToHex({}), "");
    const SignInvoiceRequest request = completeBuilder().build();
    // The capture is created after build() and just before encode(), so the single line expected
    // below comes from encoding.
    test::LogCapture logs;
    const Bytes payload = request.encode();
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], "Sign payload for " + request.toJson().dump() + ": " + bytesToHex(payload));
    // The line above is compared with the output of toJson itself, so this literal makes sure that
    // the JSON really carries the buyer id.
    EXPECT_NE(logs.lines()[0].find("\"buyerId\":\"12:ABC\""), std::string::npos);
}

TEST(SignInvoicePayloadTest, AbsentBuyerIdIsTwentyZeroBytes)
{
    const Bytes payload = completeBuilder().setBuyerId(std::nullopt).build().encode();
    // The buyer id starts at offset 28, after 8 bytes of time and 20 of taxpayer id. The field
    // keeps its place when unset, so later offsets do not move.
    EXPECT_EQ(Bytes(payload.begin() + 28, payload.begin() + 48), Bytes(20, 0));
}

TEST(SignInvoicePayloadTest, CommandCarriesATwoByteLength)
{
    // 300 is 0x012C, which needs both length bytes and would show them swapped or cut to one.
    const Bytes payload(300, 0xAB);
    EXPECT_EQ(buildSignInvoiceApdu(payload), concat({hex("88 13 04 00 00 01 2C"), payload, hex("00 00")}));
}

TEST(SignInvoicePayloadTest, FixedLengthTextIsRightAligned)
{
    // Text is padded with zero bytes on the left, and the width counts UTF-8 bytes: the single
    // letter in the last row takes two, which leaves six zeros in a field of eight.
    const struct {
        std::string text;
        std::size_t width;
        Bytes expected;
    } cases[] = {
        {"123456789", 20, concat({Bytes(11, 0), hex("31 32 33 34 35 36 37 38 39")})},
        {"ABCDEFGHIJKLMNOPQRST", 20, hex("41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54")},
        {"", 20, Bytes(20, 0)},
        {"Ђ", 8, concat({Bytes(6, 0), hex("D0 82")})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeFixedLengthText(c.text, c.width), c.expected) << c.text;

    // Text longer than the field throws and is not cut, because a shortened id would still look
    // valid to the card.
    EXPECT_THROW(encodeFixedLengthText(kCyrillic20, 20), std::out_of_range);
    EXPECT_THROW(encodeFixedLengthText("123456789", 8), std::out_of_range);
}

TEST(SignInvoicePayloadTest, AmountsAreSevenByteTwosComplement)
{
    // Amounts are scaled by 10000 before encoding, so -1 becomes -10000, written as FF FF FF FF FF
    // D8 F0. Rounding depends on the sign: 0.00005 is half a unit and goes up to 1, while -0.00019
    // is -1.9 units and becomes -1.
    const struct {
        double amount;
        const char* expected;
    } cases[] = {
        {1234.5, "00 00 00 00 BC 5E A8"},
        {-1, "FF FF FF FF FF D8 F0"},
        {0, "00 00 00 00 00 00 00"},
        {0.00005, "00 00 00 00 00 00 01"},  // half up at four decimals
        {-0.00005, "00 00 00 00 00 00 00"}, // negative values are truncated
        {-0.00019, "FF FF FF FF FF FF FF"},
        {3602879701896.3, "7F FF FF FF FF FC 38"}, // near the largest magnitude, 2^55 - 1 units
        {-3602879701896.0, "80 00 00 00 00 0F 80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeAmount7(c.amount), hex(c.expected)) << c.amount;

    // 3602879701896.4 is 36028797018964000 units, just over the limit of 36028797018963967, while
    // the .3 in the table above still fits. NaN and infinity have no integer form and must be
    // caught as well.
    for (const double bad :
         {1e20, -1e20, 3602879701896.4, -3602879701896.4, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_THROW(encodeAmount7(bad), std::out_of_range) << bad;
}

TEST(SignInvoicePayloadTest, TimestampDependsOnlyOnTheInstant)
{
    // The first three rows are the same millisecond written in UTC, in local time and with an
    // offset. The third ends in .123999 and still gives 123, so microseconds are dropped, not
    // rounded.
    const struct {
        DateTime moment;
        const char* expected;
    } cases[] = {
        {at(kNow), kNowBytes},
        {at(kNow).toLocal(), kNowBytes},
        {at("2024-05-01T12:00:00.123999+02:00"), kNowBytes},
        {DateTime::utcFromMicros(-1), "FF FF FF FF FF FF FF FF"}, // toward minus infinity
        {DateTime::utcFromMicros(999), "00 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeTimestampMs(c.moment), hex(c.expected)) << c.moment.toIsoString();
}

TEST(SignInvoiceBuilderTest, RequiredFieldsAreCheckedInOrder)
{
    // The steps follow the order in which build() checks the fields. Before step k runs, the
    // fields of the earlier steps are set, so the message for field k must be the one reported.
    // The buyer id has no step because it is optional.
    const std::vector<std::function<void(SignInvoiceRequestBuilder&)>> steps = {
        [](auto& b) { b.setDateTime(at(kNow)); },
        [](auto& b) { b.setTaxPayerId("123456789"); },
        [](auto& b) { b.setInvoiceType(InvoiceType::normal); },
        [](auto& b) { b.setTransactionType(TransactionType::sale); },
        [](auto& b) { b.setTotalAmount(10); },
        [](auto& b) { b.setTaxCategories({taxItem(1, 1)}); },
        [](auto& b) { b.setTaxGroupRevision(3); },
    };
    const char* const messages[] = {kDateTimeRequired,        kTaxpayerIdRequired,  kInvoiceTypeRequired,
                                    kTransactionTypeRequired, kTotalAmountRequired, kTaxCategoriesRequired,
                                    kTaxGroupRevisionRequired};

    SignInvoiceRequestBuilder builder;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        // The same builder is used again after a failed build(), so a failure must leave the
        // values already set in place.
        EXPECT_EQ(errorText([&] { builder.build(); }), messages[k]) << k;
        steps[k](builder);
    }
    EXPECT_EQ(errorText([&] { builder.build(); }), "(no error)");

    // An empty taxpayer id or category list counts as missing and gives the same message as one
    // never set.
    EXPECT_EQ(errorText([] { completeBuilder().setTaxPayerId("").build(); }), kTaxpayerIdRequired);
    EXPECT_EQ(errorText([] { completeBuilder().setTaxCategories({}).build(); }), kTaxCategoriesRequired);
    EXPECT_THROW(SignInvoiceRequestBuilder().build(), ArgumentError);
    // "n/a" must pass, because it is what the certificate lookup returns for a card without a
    // taxpayer id.
    EXPECT_EQ(errorText([] { completeBuilder().setTaxPayerId("n/a").build(); }), "(no error)");
}

// What the card could not carry is refused before signing, naming the field.
TEST(SignInvoiceBuilderTest, FieldsThatDoNotFitThePayloadAreRefusedBeforeSigning)
{
    // The category count takes one payload byte, so 255 items are the most that can be written.
    // The order id has the same one-byte range.
    const std::vector<TaxItem> items255(255, taxItem(1, 1));
    const std::vector<TaxItem> items256(256, taxItem(1, 1));
    TaxItem noOrderId = taxItem(1, 1);
    noOrderId.orderId.reset();

    const struct {
        const char* what;
        std::function<void(SignInvoiceRequestBuilder&)> change;
        std::string message;
    } cases[] = {
        {"255 tax items", [&](auto& b) { b.setTaxCategories(items255); }, "(no error)"},
        {"256 tax items", [&](auto& b) { b.setTaxCategories(items256); }, "taxCategories holds 256 items, at most 255"},
        {"order id 255", [](auto& b) { b.setTaxCategories({taxItem(0, 1), taxItem(255, 1)}); }, "(no error)"},
        {"order id 300", [](auto& b) { b.setTaxCategories({taxItem(0, 1), taxItem(300, 1)}); },
         "taxCategories[1].orderId must be 0 to 255: 300"},
        {"order id -1", [](auto& b) { b.setTaxCategories({taxItem(-1, 1)}); },
         "taxCategories[0].orderId must be 0 to 255: -1"},
        {"no order id", [&](auto& b) { b.setTaxCategories({noOrderId}); }, "taxCategories[0].orderId is required"},
        {"total 1e20", [](auto& b) { b.setTotalAmount(1e20); },
         "totalAmount is out of range for the card: 100000000000000000000.0"},
        {"total NaN", [](auto& b) { b.setTotalAmount(std::nan("")); }, "totalAmount is out of range for the card: NaN"},
        {"tax 1e20", [](auto& b) { b.setTaxCategories({taxItem(1, 1), taxItem(2, -1e20)}); },
         "taxCategories[1].amount is out of range for the card: -100000000000000000000.0"},
        {"20 Latin letters", [](auto& b) { b.setBuyerId("ABCDEFGHIJKLMNOPQRST"); }, "(no error)"},
        {"20 Cyrillic letters", [](auto& b) { b.setBuyerId(kCyrillic20); },
         "buyerId does not fit its 20-byte field: 40 UTF-8 bytes"},
        {"21-byte TIN", [](auto& b) { b.setTaxPayerId("123456789012345678901"); },
         "taxPayerId does not fit its 20-byte field: 21 UTF-8 bytes"},
        {"8-byte uid", [](auto& b) { b.setUid("AB12CD34"); }, "(no error)"},
        {"9-byte uid", [](auto& b) { b.setUid("AB12CD34E"); }, "uid does not fit its 8-byte field: 9 UTF-8 bytes"},
    };
    for (const auto& c : cases) {
        // A new complete builder for each row keeps the changes of one case from reaching the
        // next.
        SignInvoiceRequestBuilder builder = completeBuilder();
        c.change(builder);
        EXPECT_EQ(errorText([&] { builder.build(); }), c.message) << c.what;
        // The exception type is checked only for rows that expect a failure, since the accepted
        // limit values must not throw.
        if (c.message != "(no error)") {
            EXPECT_THROW(builder.build(), ArgumentError) << c.what;
        }
    }
}

TEST(SignInvoiceBuilderTest, EncodeRefusesWhatWasNotBuilt)
{
    // A built request can still be changed through its fields, which bypasses the checks of
    // build(). encode() therefore guards its own byte ranges and throws std::out_of_range, not
    // ArgumentError.
    SignInvoiceRequest request = completeBuilder().build();
    request.taxCategories = {taxItem(300, 1)};
    EXPECT_THROW(request.encode(), std::out_of_range);
    request.taxCategories = std::vector<TaxItem>(256, taxItem(1, 1));
    EXPECT_THROW(request.encode(), std::out_of_range);
    // Puts a valid category back, so that only the buyer id can cause the next failure.
    request.taxCategories = {taxItem(1, 1)};
    request.buyerId = kCyrillic20;
    EXPECT_THROW(request.encode(), std::out_of_range);
}

TEST(SignInvoiceBuilderTest, LogFormKeepsItsKeysAndCodes)
{
    // Invoice and transaction types are logged as their numeric codes, 2 for copy and 1 for
    // refund, the same values the payload holds.
    EXPECT_EQ(json::write(completeBuilder().build().toJson()),
              R"({"dateTime":"2024-05-01T10:00:00.123456Z","taxPayerId":"123456789","buyerId":"12:ABC",)"
              R"("invoiceType":2,"transactionType":1,"totalAmount":1234.5,"taxCategories":[{"label":"A",)"
              R"("rate":20.0,"amount":205.75,"categoryType":0,"categoryName":"VAT"}],"taxGroupRevision":2})");
    // An unset buyer id keeps its key and is written as null.
    EXPECT_EQ(json::write(completeBuilder().setBuyerId(std::nullopt).build().toJson()["buyerId"]), "null");
}

class SignInvoiceFromInvoiceTest : public ::testing::Test {
protected:
    // Each group taxes label A under VAT with order id 4 and label C under ECO with order id 9. No
    // invoice in these tests uses C, so ECO must not appear in any result.
    static TaxRateGroup group(const char* validFrom, long long id, double rateA)
    {
        return {at(validFrom), id, {{"VAT", 0, 4, {{"A", rateA}}}, {"ECO", 2, 9, {{"C", 0.5}}}}};
    }

    // One item of 120 with tax included keeps the sums easy to follow: at 20 percent the tax is
    // 120 * 20 / 120 = 20.
    static InvoiceRequest sale()
    {
        InvoiceItem item;
        item.labels = std::vector<std::string>{"A"};
        item.quantity = 1;
        item.totalAmount = 120;
        InvoiceRequest request;
        request.invoiceType = InvoiceType::normal;
        request.transactionType = TransactionType::sale;
        request.buyerId = "12:ABC";
        request.items = std::vector<InvoiceItem>{item};
        return request;
    }

    // The clock stands in May 2024, so revision 2 with 20 percent is in force, and revision 1 with
    // 10 percent matters only for documents dated before 2024.
    TaxRates rates{{group("2020-01-01T00:00:00", 1, 10), group("2024-01-01T00:00:00", 2, 20)}};
    static CertificateInfo cardCertificate()
    {
        CertificateInfo info;
        info.extensions = {{"1.3.6.1.4.1.49952.3.2.5", "https://api.example"},
                           {"1.3.6.1.4.1.49952.3.2.6", "123456789"}};
        return info;
    }

    // Both members are made anew for each test, and the fixed clock makes the signing time exactly
    // predictable.
    CertificateInfo certificate = cardCertificate();
    FixedClock clock{at(kNow)};
};

TEST_F(SignInvoiceFromInvoiceTest, FillsEveryFieldFromTheRequestCardRatesAndClock)
{
    const SignInvoiceRequest built = SignInvoiceRequestBuilder().fromInvoice(sale(), rates, certificate, clock).build();
    // 4 is the order id of the VAT category in the rate group, not a position in the invoice.
    TaxItem expectedTax = taxItem(4, 20);
    EXPECT_EQ(built,
              (SignInvoiceRequest{
                  at(kNow), "123456789", "12:ABC", InvoiceType::normal, TransactionType::sale, 120, {expectedTax}, 2}));
}

TEST_F(SignInvoiceFromInvoiceTest, OldRefundIsTaxedWithItsOwnRatesUnderTheCurrentRevision)
{
    InvoiceRequest refund = sale();
    refund.transactionType = TransactionType::refund;
    // The document refunded dates from 2023, when the rate was 10 percent, so the tax is 120 * 10
    // / 110 = 10.90909, rounded to 10.9091. The revision still comes from the clock, because it
    // names the group in force at signing.
    refund.referentDocumentDT = at("2023-06-01T09:00:00");
    const SignInvoiceRequest built = SignInvoiceRequestBuilder().fromInvoice(refund, rates, certificate, clock).build();
    ASSERT_EQ(built.taxCategories.size(), 1u);
    EXPECT_EQ(built.taxCategories[0].rate, 10.0);
    EXPECT_EQ(built.taxCategories[0].amount, 10.9091);
    EXPECT_EQ(built.taxGroupRevision, 2);
    EXPECT_EQ(built.transactionType, TransactionType::refund);
}

TEST_F(SignInvoiceFromInvoiceTest, RefusesWhatCannotBeSigned)
{
    InvoiceRequest noType = sale();
    noType.invoiceType.reset();
    InvoiceRequest noTransaction = sale();
    noTransaction.transactionType.reset();
    InvoiceRequest unknownLabel = sale();
    (*unknownLabel.items)[0].labels = std::vector<std::string>{"Z"};
    // This group starts after the fixed clock, so no group is in force at signing time.
    const TaxRates future{{group("2025-01-01T00:00:00", 3, 20)}};

    const struct {
        const char* what;
        InvoiceRequest request;
        // A reference lets rows use different rate tables without copying them. Both tables
        // outlive the array.
        const TaxRates& rates;
        const char* message;
    } cases[] = {
        {"no invoice type", noType, rates, kInvoiceTypeRequired},
        {"no transaction type", noTransaction, rates, kTransactionTypeRequired},
        {"no group in force", sale(), future, kNoTaxGroupInForce},
        {"no taxed label", unknownLabel, rates, kTaxCategoriesRequired},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            errorText([&] { SignInvoiceRequestBuilder().fromInvoice(c.request, c.rates, certificate, clock).build(); }),
            c.message)
            << c.what;
}

TEST_F(SignInvoiceFromInvoiceTest, CardWithoutTinSignsWithNotAvailable)
{
    // A certificate without extensions gives "n/a" as taxpayer id, which build() accepts, so
    // signing goes on.
    const SignInvoiceRequest built
        = SignInvoiceRequestBuilder().fromInvoice(sale(), rates, CertificateInfo{}, clock).build();
    EXPECT_EQ(built.taxPayerId, "n/a");
}
