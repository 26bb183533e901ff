/*
 * Checks the binary token inside a verification link, the percent-encoded Base64 that carries it
 * in a URL, and the small encoders for its fields. The layout test builds a URL through one of
 * three builders, then goes backwards: it strips the base, decodes the text to bytes and compares
 * field after field at its offset. Expected bytes are written out by hand for a fixed sale, and
 * the closing digest is computed here directly with OpenSSL. The remaining tests cover uids that
 * are too long, result fields that are not Base64, and numbers at the edges of their fields.
 */
#include "secure_element/VerificationUrl.h"
#include "support/TestText.h"

#include "base/Base64.h"
#include "base/Errors.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using test::hex;

namespace {

const std::string kUrlBase = "https://tap.example.test/v/?vl=";
const char* const kTimeBytes = "00 00 01 8F 33 98 C1 7B"; // 2024-05-01T10:00:00.123Z, big-endian ms

// A range past the end records a failure and gives empty bytes, so a short token fails its
// comparison instead of being read out of bounds. EXPECT is used because ASSERT only works in
// functions that return void.
Bytes slice(const Bytes& data, std::size_t offset, std::size_t length)
{
    EXPECT_LE(offset + length, data.size());
    if (offset + length > data.size())
        return {};
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                 data.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

Bytes textBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Bytes chosen so that the token's Base64 holds "+" and "/".
Bytes patternBytes(std::size_t length, std::uint8_t first)
{
    Bytes out(length);
    // Odd positions hold 0xFF and even ones count up from the first byte, wrapping at 256:
    // starting at 0xF8 the bytes run F8 FF FA FF FC FF FE FF 00 FF.
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<std::uint8_t>(i % 2 ? 0xFF : first + i);
    return out;
}

const Bytes kInternalData = patternBytes(256, 0xF8);
const Bytes kSignature = patternBytes(256, 0x10);

// The buffer starts at the largest digest size and is cut to the length OpenSSL reports, which is
// 16 bytes for MD5.
Bytes independentMd5(const Bytes& data)
{
    Bytes digest(EVP_MAX_MD_SIZE);
    std::size_t length = 0;
    EXPECT_EQ(EVP_Q_digest(nullptr, "MD5", nullptr, data.data(), data.size(), digest.data(), &length), 1);
    digest.resize(length);
    return digest;
}

// The counters are large enough to show the byte order: 258 is 02 01 00 00 and 70000 is 70 11 01
// 00. The time has microseconds, .123456, of which the token keeps only the milliseconds, .123.
SignResult signResult(const std::string& buyerId, double amount)
{
    SignResult result;
    result.sdcDateTime = *DateTime::parse("2024-05-01T10:00:00.123456Z");
    result.tin = "123456789";
    result.buyerId = buyerId;
    result.invoiceType = InvoiceType::training;
    result.transactionType = TransactionType::refund;
    result.totalAmount = amount;
    result.transactionTypeCounter = 258;
    result.totalCounter = 70000;
    result.encryptedInternalData = base64Encode(kInternalData);
    result.signature = base64Encode(kSignature);
    return result;
}

std::string percentDecoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure that both digits exist, so a "%" too near the end is copied as it
        // stands. For "%2B" the code adds "+", skips two characters here and lets the loop step
        // over the third.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The token carried by a URL: base stripped, percent-decoded, Base64-decoded.
std::optional<Bytes> tokenOfUrl(const std::string& url)
{
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test that does not scan the whole URL.
    if (url.rfind(kUrlBase, 0) != 0)
        return std::nullopt;
    return base64Decode(percentDecoded(url.substr(kUrlBase.size())));
}

using UrlBuilder = std::function<std::string(const std::string& uid, const SignResult&)>;

// The three builders are given one signature so that a single table can run them. The flag is what
// separates the two fresh forms: false truncates the amount and true rounds it.
const UrlBuilder kFreshV3 = [](const std::string& uid, const SignResult& r) {
    return buildVerificationUrl(kUrlBase, uid, false, r);
};
const UrlBuilder kFreshV4 = [](const std::string& uid, const SignResult& r) {
    return buildVerificationUrl(kUrlBase, uid, true, r);
};
const UrlBuilder kCard = [](const std::string& uid, const SignResult& r) {
    return buildCardInvoiceVerificationUrl(kUrlBase, uid, r);
};

// The last two fields are the expected bytes in hex: the eight-byte uid field, and the amount
// times 10000 as a signed 64-bit number, lowest byte first.
struct TokenCase {
    const char* name;
    UrlBuilder build;
    std::string uid;
    std::string buyerId;
    double amount;
    const char* uidField;
    const char* amountBytes;
};

} // namespace

// As a double, 100.07 times 10000 is just under 1000700, so truncating gives 1000699 (FB 44 0F)
// and rounding 1000700 (FC 44 0F). Fresh tokens put a short uid at the right of its field, after a
// zero byte; card tokens put it at the left and cut a long one. The cut counts bytes: five
// two-byte letters lose the last one.
TEST(VerificationTokenTest, UrlCarriesTheTokenLayout)
{
    const std::vector<TokenCase> cases = {
        {"v3 truncates", kFreshV3, "ABCD1234", "12:ABC", 100.07, "41 42 43 44 31 32 33 34",
         "FB 44 0F 00 00 00 00 00"}, // 1000699
        {"v4 rounds", kFreshV4, "ABCD1234", "12:ABC", 100.07, "41 42 43 44 31 32 33 34",
         "FC 44 0F 00 00 00 00 00"}, // 1000700
        {"card rounds", kCard, "ABCD1234", "12:ABC", 100.07, "41 42 43 44 31 32 33 34", "FC 44 0F 00 00 00 00 00"},
        {"v3 short uid right-aligned, no buyer", kFreshV3, "ABCD123", "", -100.07, "00 41 42 43 44 31 32 33",
         "05 BB F0 FF FF FF FF FF"}, // -1000699
        {"v4 negative rounds away from zero", kFreshV4, "ABCD123", "", -100.07, "00 41 42 43 44 31 32 33",
         "04 BB F0 FF FF FF FF FF"}, // -1000700
        {"card short uid left-aligned", kCard, "ABCD123", "", 100.07, "41 42 43 44 31 32 33 00",
         "FC 44 0F 00 00 00 00 00"},
        {"card long uid cut", kCard, "ABCD12345", "Ђ1", 0, "41 42 43 44 31 32 33 34", "00 00 00 00 00 00 00 00"},
        {"card uid cut by bytes", kCard, "ЂЂЂЂЂ", "", 1, "D0 82 D0 82 D0 82 D0 82", "10 27 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = c.build(c.uid, signResult(c.buyerId, c.amount));
        const auto decoded = tokenOfUrl(url);
        ASSERT_TRUE(decoded);
        const Bytes& token = *decoded;
        const std::size_t buyerLength = c.buyerId.size();
        // The fixed fields before the buyer id take 1+8+8+4+4+8+8+2+1 = 44 bytes. Sizes are in
        // bytes, so the buyer "Ђ1" counts 3, the signature ends at 44+3+256+256 = 559 and the
        // 16-byte digest brings the token to 575.
        const std::size_t signatureEnd = 44 + buyerLength + kInternalData.size() + kSignature.size();
        ASSERT_EQ(token.size(), signatureEnd + 16);

        // The first byte is 3 for all three builders, including the one whose flag is true.
        EXPECT_EQ(token[0], 3);
        EXPECT_EQ(slice(token, 1, 8), hex(c.uidField));
        EXPECT_EQ(slice(token, 9, 8), hex(c.uidField));
        // The total counter, 70000, comes before the counter of the transaction type, 258;
        // swapping the two would fail on these lines.
        EXPECT_EQ(slice(token, 17, 4), hex("70 11 01 00"));
        EXPECT_EQ(slice(token, 21, 4), hex("02 01 00 00"));
        EXPECT_EQ(slice(token, 25, 8), hex(c.amountBytes));
        EXPECT_EQ(slice(token, 33, 8), hex(kTimeBytes));
        EXPECT_EQ(slice(token, 41, 2), hex("03 01"));
        EXPECT_EQ(token[43], buyerLength);
        EXPECT_EQ(slice(token, 44, buyerLength), textBytes(c.buyerId));
        EXPECT_EQ(slice(token, 44 + buyerLength, kInternalData.size()), kInternalData);
        EXPECT_EQ(slice(token, 44 + buyerLength + kInternalData.size(), kSignature.size()), kSignature);
        // The digest covers all bytes before it, the signature included, so it has to be computed
        // last.
        EXPECT_EQ(slice(token, signatureEnd, 16), independentMd5(slice(token, 0, signatureEnd)));

        const std::string tokenText = url.substr(kUrlBase.size());
        EXPECT_EQ(tokenText.find_first_of("+/="), std::string::npos) << tokenText;
    }
}

TEST(VerificationTokenTest, UrlPercentEncodesEveryBase64Mark)
{
    const SignResult result = signResult("12:ABC", 100.07);
    // The token has 44+6+512+16 = 578 bytes. That leaves two over after whole groups of three, so
    // its Base64 text ends in one "=".
    const Bytes token = buildVerificationToken("ABCD1234", false, result);
    const std::string base64 = base64Encode(token);
    // The chosen bytes make the Base64 text hold all three marks.
    ASSERT_NE(base64.find('+'), std::string::npos);
    ASSERT_NE(base64.find('/'), std::string::npos);
    ASSERT_NE(base64.find('='), std::string::npos);

    std::string expected = kUrlBase;
    for (const char c : base64)
        expected += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    EXPECT_EQ(buildVerificationUrl(kUrlBase, "ABCD1234", false, result), expected);
    // A uid of exactly eight bytes leaves nothing to pad or cut, so the card token and the
    // rounding fresh token become identical.
    EXPECT_EQ(buildCardInvoiceVerificationToken("ABCD1234", result), buildVerificationToken("ABCD1234", true, result));
}

// The limit is eight bytes, not characters: nine ASCII characters are too many, and so are five
// Cyrillic letters of two bytes each. The card builder accepts the same long uid because it cuts
// it.
TEST(VerificationTokenTest, FreshBuilderRefusesAUidLongerThanItsField)
{
    const SignResult result = signResult("", 1);
    EXPECT_THROW(buildVerificationUrl(kUrlBase, "ABCD12345", true, result), std::out_of_range);
    EXPECT_THROW(buildVerificationToken("ЂЂЂЂЂ", false, result), std::out_of_range);
    EXPECT_NO_THROW(buildCardInvoiceVerificationUrl(kUrlBase, "ABCD12345", result));
}

// Each result has one bad field and is otherwise usable, so the error can be traced to that field.
// Both kinds of token must decode the two fields and refuse bad text with an ArgumentError.
TEST(VerificationTokenTest, ResultFieldsThatAreNotBase64Fail)
{
    SignResult badSignature = signResult("", 1);
    badSignature.signature = "not base64!";
    SignResult badInternalData = signResult("", 1);
    badInternalData.encryptedInternalData = "AB*=";
    for (const SignResult& result : {badSignature, badInternalData}) {
        EXPECT_THROW(buildVerificationToken("ABCD1234", true, result), ArgumentError);
        EXPECT_THROW(buildCardInvoiceVerificationToken("ABCD1234", result), ArgumentError);
    }
}

// Larger values are cut, not refused: 0x1'0000'0102 loses its top bit and leaves 0x0102, which is
// 258. A negative number keeps its two's complement bits.
TEST(VerificationEncodersTest, Uint32LittleEndianKeepsTheLow32Bits)
{
    const std::vector<std::pair<long long, const char*>> cases = {
        {70000, "70 11 01 00"},
        {0, "00 00 00 00"},
        {-1, "FF FF FF FF"},
        {0x1'0000'0102LL, "02 01 00 00"},
    };
    for (const auto& [value, bytes] : cases)
        EXPECT_EQ(encodeUint32Le(value), hex(bytes)) << value;
}

// One unit is a ten-thousandth, so 0.00006 is 0.6 of a unit: it rounds up to 1 and truncates to 0,
// while 0.00004 rounds down to 0.
TEST(VerificationEncodersTest, Amount8LittleEndianRoundsOrTruncates)
{
    struct Case {
        double amount;
        bool round;
        const char* bytes;
    };
    const std::vector<Case> cases = {
        {100.07, false, "FB 44 0F 00 00 00 00 00"}, // 1000699.9999999999 truncated
        {100.07, true, "FC 44 0F 00 00 00 00 00"},   {-100.07, false, "05 BB F0 FF FF FF FF FF"}, // toward zero
        {-100.07, true, "04 BB F0 FF FF FF FF FF"},                                               // away from zero
        {0.00004, true, "00 00 00 00 00 00 00 00"},  {0.00006, true, "01 00 00 00 00 00 00 00"},
        {0.00006, false, "00 00 00 00 00 00 00 00"}, {1234.5, true, "A8 5E BC 00 00 00 00 00"}, // 12345000
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeAmount8Le(c.amount, c.round), hex(c.bytes)) << c.amount << " " << c.round;
}

// 1e15 times 10000 is 1e19, above the signed 64-bit limit of about 9.22e18. Converting such a
// double, an infinity or a NaN to an integer is undefined in C++, so the range has to be checked
// before the conversion, in both modes.
TEST(VerificationEncodersTest, Amount8RefusesWhatDoesNotFit64Bits)
{
    for (const double amount :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e15, -1e15}) {
        EXPECT_THROW(encodeAmount8Le(amount, true), std::out_of_range) << amount;
        EXPECT_THROW(encodeAmount8Le(amount, false), std::out_of_range) << amount;
    }
}

// The characters left alone are those that JavaScript's encodeURIComponent keeps. Others are
// written byte by byte in upper-case hex, so a two-byte letter becomes two escapes and a blank
// becomes "%20", not "+".
TEST(VerificationEncodersTest, UrlComponentKeepsOnlyUnreservedCharacters)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
        {"a+b/c==", "a%2Bb%2Fc%3D%3D"},
        {" ?&#%:", "%20%3F%26%23%25%3A"},
        {"Ђ", "%D0%82"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases)
        EXPECT_EQ(encodeUrlComponent(text), encoded) << text;
}
