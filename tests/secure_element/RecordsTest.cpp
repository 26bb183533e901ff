/*
 * Feeds certificates and raw byte strings to the secure element record functions and compares the
 * results with literal values. Certificates are plain structs filled in the tests, so the lookups
 * of address, taxpayer and environment depend only on the extension list given. The byte tests
 * cover fixed layouts read big-endian, with the behaviour for short and overlong input. Cases sit
 * in local tables walked by a loop, and most loops stream a label or the input so that a failing
 * row can be told apart.
 */
#include "secure_element/Records.h"
#include "support/TestText.h"

#include "base/Errors.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using test::errorText;

namespace {

// The subject fields stay unset, so a lookup that passes through here can take its result only
// from the extensions.
CertificateInfo withExtensions(std::vector<CertificateExtension> extensions)
{
    CertificateInfo info;
    info.extensions = std::move(extensions);
    return info;
}

} // namespace

// Lines run from CN down to C and are joined by a newline, with none after the last one. Callers
// that compare or parse this text depend on that order.
TEST(CertificateInfoTest, TextFormListsTheSetSubjectFieldsInItsOwnOrder)
{
    CertificateInfo full;
    full.country = "RS";
    full.state = "Srbija";
    full.locality = "Beograd";
    full.street = "Save Maškovića 3-5";
    full.organization = "Prodavnica d.o.o.";
    full.organizationalUnit = "Kasa 1";
    full.serialNumber = "AB12CD34";
    full.commonName = "Prodavnica 1";

    // Resetting one field of a full copy shows that an unset field takes its whole line with it:
    // O= is followed directly by L=, with no blank line between.
    CertificateInfo noStreet = full;
    noStreet.street.reset();
    CertificateInfo onlyCountry;
    onlyCountry.country = "RS";
    // Presence decides, not content: an optional holding an empty string still prints its label,
    // while an unset one prints nothing.
    CertificateInfo emptyValue;
    emptyValue.organizationalUnit = "";

    const struct {
        const char* what;
        CertificateInfo info;
        const char* expected;
    } cases[] = {
        {"all", full,
         "CN=Prodavnica 1\nSN=AB12CD34\nOU=Kasa 1\nO=Prodavnica d.o.o.\nSTREET=Save Maškovića 3-5\n"
         "L=Beograd\nST=Srbija\nC=RS"},
        {"no street", noStreet,
         "CN=Prodavnica 1\nSN=AB12CD34\nOU=Kasa 1\nO=Prodavnica d.o.o.\nL=Beograd\nST=Srbija\nC=RS"},
        {"one field", onlyCountry, "C=RS"},
        {"an empty value is still set", emptyValue, "OU="},
        {"none", CertificateInfo(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.info.toString(), c.expected) << c.what;
}

TEST(CertificateInfoTest, ValuesReadFromTheTaxCoreExtensions)
{
    // The last OID component selects the value, 5 for the API address and 6 for the taxpayer id,
    // while the components between it and the arc may differ. In the second row 4.2.6 comes before
    // 4.3.6, so 123456789 is taken and 987654321 is ignored. A missing value reads "n/a" and does
    // not throw.
    const struct {
        const char* what;
        std::vector<CertificateExtension> extensions;
        const char* taxCoreApi;
        const char* environmentId;
        const char* taxpayerId;
    } cases[] = {
        {"none", {}, "n/a", "n/a", "n/a"},
        {"both, first of each wins",
         {{"1.3.6.1.4.1.49952.4.2.6", "123456789"},
          {"1.3.6.1.4.1.49952.4.2.5", "https://api.sandbox.example/"},
          {"1.3.6.1.4.1.49952.4.3.5", "https://other.example/"},
          {"1.3.6.1.4.1.49952.4.3.6", "987654321"}},
         "https://api.sandbox.example/",
         "api.sandbox.example/",
         "123456789"},
        {"a last component 15 or 16 is not 5 or 6",
         {{"1.3.6.1.4.1.49952.4.2.15", "https://wrong.example"}, {"1.3.6.1.4.1.49952.4.2.16", "1"}},
         "n/a",
         "n/a",
         "n/a"},
        {"plain http",
         {{"1.3.6.1.4.1.49952.4.2.5", "http://api.example:8080"}},
         "http://api.example:8080",
         "api.example:8080",
         "n/a"},
        {"no scheme", {{"1.3.6.1.4.1.49952.4.2.5", "api.example"}}, "api.example", "api.example", "n/a"},
        {"only the leading scheme goes",
         {{"1.3.6.1.4.1.49952.4.2.5", "https://api.example/?next=https://x"}},
         "https://api.example/?next=https://x",
         "api.example/?next=https://x",
         "n/a"},
    };
    for (const auto& c : cases) {
        const auto info = withExtensions(c.extensions);
        EXPECT_EQ(taxCoreApiUrlFromCertificate(info), c.taxCoreApi) << c.what;
        EXPECT_EQ(environmentIdFromCertificate(info), c.environmentId) << c.what;
        EXPECT_EQ(taxpayerIdFromCertificate(info), c.taxpayerId) << c.what;
    }
}

// After the arc 1.3.6.1.4.1.49952, the OID tail 5.12.5 gives "12" and 3.7 gives "7", so the second
// component may also be the last. Later extensions have no effect.
TEST(CertificateInfoTest, EnvironmentCodeIsTheSecondComponentAfterTheArcOfTheFirstExtension)
{
    const struct {
        std::vector<CertificateExtension> extensions;
        const char* expected;
    } cases[] = {
        {{{"1.3.6.1.4.1.49952.4.2.6", "x"}}, "2"},
        {{{"1.3.6.1.4.1.49952.5.12.5", "x"}, {"1.3.6.1.4.1.49952.4.2.6", "y"}}, "12"},
        {{{"1.3.6.1.4.1.49952.3.7", "x"}}, "7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(environmentCodeFromCertificate(withExtensions(c.extensions)), c.expected) << c.extensions.front().oid;

    // Here a missing code is an error, unlike the "n/a" of the other lookups: no extension, a
    // single component after the arc, and an empty component all throw.
    const std::vector<std::vector<CertificateExtension>> failing = {
        {},
        {{"1.3.6.1.4.1.49952.4", "x"}},
        {{"1.3.6.1.4.1.49952.", "x"}},
    };
    for (const auto& extensions : failing)
        EXPECT_THROW(environmentCodeFromCertificate(withExtensions(extensions)), ArgumentError)
            << (extensions.empty() ? "no extension" : extensions.front().oid);
}

TEST(CertEnvironmentTest, NamesCodesAndTextForms)
{
    const struct {
        CertEnvironment value;
        const char* name;
        const char* code;
        const char* text;
    } cases[] = {
        {CertEnvironment::internal, "internal", "1", "CertEnvironment.internal"},
        {CertEnvironment::staging, "staging", "2", "CertEnvironment.staging"},
        {CertEnvironment::production, "production", "3", "CertEnvironment.production"},
        {CertEnvironment::pilot, "pilot", "4", "CertEnvironment.pilot"},
        {CertEnvironment::sandbox, "sandbox", "5", "CertEnvironment.sandbox"},
    };
    // This must stop the test on a mismatch, because the loop indexes the local table with
    // positions from kCertEnvironments and would otherwise read past its end.
    ASSERT_EQ(std::size(cases), kCertEnvironments.size());
    for (std::size_t i = 0; i < kCertEnvironments.size(); ++i) {
        const auto& c = cases[i];
        // The order of the array is fixed as well: the value at position i has the code i + 1.
        EXPECT_EQ(kCertEnvironments[i], c.value) << c.name;
        EXPECT_EQ(certEnvironmentName(c.value), c.name);
        EXPECT_EQ(certEnvironmentCode(c.value), c.code);
        EXPECT_EQ(toString(c.value), c.text);
        EXPECT_EQ(certEnvironmentFromCode(c.code), c.value) << c.code;
    }
    // Codes are matched as exact text, not parsed as numbers, so "01" and " 1" are unknown
    // although both could be read as 1. An unknown code gives nullopt, not an exception.
    for (const char* unknown : {"", "0", "6", "01", " 1", "sandbox"})
        EXPECT_EQ(certEnvironmentFromCode(unknown), std::nullopt) << unknown;
}

// This reads the component just before the one environmentCodeFromCertificate uses: a tail of
// 5.2.6 means sandbox here but gives "2" there. The component is compared whole, so 12 is not
// taken for 1, and a missing or unknown code gives nullopt.
TEST(CertEnvironmentTest, TakenFromTheFirstComponentAfterTheArcOfTheFirstExtension)
{
    const struct {
        const char* what;
        std::vector<CertificateExtension> extensions;
        std::optional<CertEnvironment> expected;
    } cases[] = {
        {"sandbox", {{"1.3.6.1.4.1.49952.5.2.6", "x"}}, CertEnvironment::sandbox},
        {"first extension only",
         {{"1.3.6.1.4.1.49952.3.2.6", "x"}, {"1.3.6.1.4.1.49952.5.2.5", "y"}},
         CertEnvironment::production},
        {"a bare component", {{"1.3.6.1.4.1.49952.1", "x"}}, CertEnvironment::internal},
        {"unknown code", {{"1.3.6.1.4.1.49952.9.2.6", "x"}}, std::nullopt},
        {"a longer component is not its prefix", {{"1.3.6.1.4.1.49952.12.2.6", "x"}}, std::nullopt},
        {"no extension", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(certEnvironmentOf(withExtensions(c.extensions)), c.expected) << c.what;
}

TEST(AmountStatusTest, ParsesTwoFiftySixBitBigEndianNumbers)
{
    // Bytes 0 to 6 are the sum and bytes 7 to 13 the limit. In the first row 0x2710 is 10000 and
    // 0x02540BE400 is 10000000000. The last row shows that the seven bytes are unsigned, since
    // seven 0xFF bytes read as 2^56 - 1.
    const struct {
        Bytes data;
        std::uint64_t sum;
        std::uint64_t limit;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0x27, 0x10, 0, 0, 0x02, 0x54, 0x0B, 0xE4, 0x00}, 10000, 10'000'000'000},
        {Bytes(14, 0), 0, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
         0xFF'FFFF'FFFF'FFFF,
         0x01'0203'0405'0607},
    };
    for (const auto& c : cases) {
        const auto status = AmountStatus::parse(c.data);
        EXPECT_EQ(status.sum, c.sum);
        EXPECT_EQ(status.limit, c.limit);
        // The 14 bytes hold no reset time, so parse leaves this field unset.
        EXPECT_EQ(status.lastLimitResetTime, std::nullopt);
    }
}

TEST(AmountStatusTest, AnyOtherLengthFails)
{
    // 13 and 15 are the nearest lengths on both sides, and 28 shows that a whole multiple of 14 is
    // refused too.
    for (std::size_t size : {0u, 7u, 13u, 15u, 28u}) {
        EXPECT_THROW(AmountStatus::parse(Bytes(size, 1)), ArgumentError) << size;
        EXPECT_EQ(errorText([&] { AmountStatus::parse(Bytes(size, 1)); }),
                  "Amount status data must be exactly 14 bytes long")
            << size;
    }
}

TEST(AmountStatusTest, FormatsBothAmountsAtTwoDecimals)
{
    // Amounts count ten-thousandths and are rounded half up to two decimals: 50 is 0.005 and
    // becomes 0.01, while 49 becomes 0.0. A trailing zero is dropped but one decimal stays, so
    // 12344999 is 1234.4999, rounds to 1234.50 and prints as 1234.5.
    const struct {
        std::uint64_t sum;
        std::uint64_t limit;
        const char* expected;
    } cases[] = {
        {10000, 10'000'000'000, "1.0 / 1000000.0"},
        {12345678, 12345678, "1234.57 / 1234.57"},
        {12344999, 0, "1234.5 / 0.0"},
        {12344949, 1, "1234.49 / 0.0"},
        {50, 49, "0.01 / 0.0"},
        {0, 99999999, "0.0 / 10000.0"},
    };
    // The extra parentheses keep the commas inside the braces from being taken as macro argument
    // separators.
    for (const auto& c : cases)
        EXPECT_EQ((AmountStatus{c.sum, c.limit, std::nullopt}.format()), c.expected) << c.sum << " " << c.limit;
}

TEST(AppletVersionTest, ThreeBigEndianThirtyTwoBitNumbers)
{
    // Only the first 12 bytes count, so the 90 00 after them in the second row is ignored. The
    // numbers are unsigned: 0xFFFFFFFF prints as 4294967295.
    const struct {
        Bytes data;
        const char* expected;
    } cases[] = {
        {{0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 5}, "3.2.5"},
        {{0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0x90, 0x00}, "3.1.1"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 0, 0}, "4294967295.256.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatAppletVersion(c.data), c.expected);

    // Fewer than 12 bytes fail with std::out_of_range, not with the ArgumentError that the amount
    // status uses.
    for (std::size_t size : {0u, 4u, 11u})
        EXPECT_THROW(formatAppletVersion(Bytes(size, 0)), std::out_of_range) << size;
}

TEST(RsaPublicKeyTest, ModulusAndExponentFromTheKeyAnswer)
{
    // The answer is 256 bytes of modulus followed by 3 of exponent. A first byte that differs from
    // the rest makes a shifted or reversed modulus show up.
    Bytes answer(256, 0xA5);
    answer[0] = 0xC3;
    answer.insert(answer.end(), {0x01, 0x00, 0x01});

    const auto key = rsaPublicKeyFromBytes(answer);
    ASSERT_EQ(key.modulus.size(), 256u); // 2048 bits: the top bit is set
    EXPECT_EQ(key.modulus[0], 0xC3);
    EXPECT_EQ(Bytes(key.modulus.begin() + 1, key.modulus.end()), Bytes(255, 0xA5));
    EXPECT_EQ(key.exponent, (Bytes{0x01, 0x00, 0x01}));

    // Bytes after the first 259 do not change the key.
    Bytes longer = answer;
    longer.insert(longer.end(), {0x90, 0x00});
    EXPECT_EQ(rsaPublicKeyFromBytes(longer), key);

    // The exponent is stored without leading zeros, so 00 00 03 becomes the single byte 03.
    Bytes smallExponent(256, 0x80);
    smallExponent.insert(smallExponent.end(), {0x00, 0x00, 0x03});
    EXPECT_EQ(rsaPublicKeyFromBytes(smallExponent).exponent, Bytes{0x03});
}

TEST(RsaPublicKeyTest, ShortAnswersFailWithTheLengthText)
{
    // 256 bytes hold a modulus without an exponent, and 258 is one byte short of the 259 needed.
    for (std::size_t size : {0u, 256u, 258u}) {
        EXPECT_THROW(rsaPublicKeyFromBytes(Bytes(size, 0x80)), ArgumentError) << size;
        EXPECT_EQ(errorText([&] { rsaPublicKeyFromBytes(Bytes(size, 0x80)); }),
                  "Failed to create RSA public key: Input bytes must be at least 259 bytes "
                  "(256 for modulus + 3 for exponent)")
            << size;
    }
}

TEST(RsaPublicKeyTest, BigIntegersDropTheirLeadingZeroBytes)
{
    // Zero becomes an empty byte string, zeros after the first nonzero byte stay, and no sign byte
    // is put before 0x80.
    const struct {
        Bytes data;
        Bytes expected;
    } cases[] = {
        {{}, {}}, {{0, 0, 0}, {}}, {{0, 1, 0}, {1, 0}}, {{0x80, 0}, {0x80, 0}}, {{0, 0, 0xFF}, {0xFF}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bytesToBigInt(c.data), c.expected);
}
