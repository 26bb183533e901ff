/*
 * Checks how card certificates are parsed, written as PEM and combined with other card answers
 * into one record. The certificates come from a test CA; most tests share one identity made before
 * the suite starts, and others build a variant with changed options or edit the shared one and
 * sign it again. Parsing is strict and throws on damaged data, whereas the extension walk and the
 * reading of the reset time give an empty result. Where OpenSSL is called directly, the tests free
 * what they receive, apart from borrowed pointers.
 */
#include "secure_element/Certificate.h"
#include "support/TestText.h"

#include "base/Errors.h"
#include "cardsim/core/TestPki.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using test::errorText;

namespace {

// Takes the characters as they are, without a terminating zero.
Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// The card certificate with one more subject attribute whose value cannot be given as text
// (a BIT STRING), re-signed by the test CA.
Bytes withUnreadableSubjectAttribute(const test::CardIdentity& identity, const char* oid)
{
    // d2i_X509 moves the pointer it is given past the data it has read, so it gets a copy.
    const unsigned char* cursor = identity.certificateDer.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(identity.certificateDer.size()));
    const unsigned char bits[] = {0x41};
    // The subject name is borrowed from the certificate, so the entry is added in place and the
    // name must not be freed. Position -1 appends it after the existing attributes.
    EXPECT_EQ(X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), oid, V_ASN1_BIT_STRING, bits, sizeof bits,
                                         -1, 0),
              1);
    // Has to follow the edit: the signature covers the subject, and signing also makes OpenSSL
    // encode the changed body afresh.
    EXPECT_GT(X509_sign(certificate, identity.caKey.get(), EVP_sha256()), 0);
    // The first call, with no buffer, only returns the length. The second writes the bytes and
    // moves its pointer, which is why it gets a separate one.
    Bytes der(static_cast<std::size_t>(i2d_X509(certificate, nullptr)));
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    X509_free(certificate);
    return der;
}

// Three big-endian 32-bit numbers, read as version 3.2.5.
const Bytes kVersion325 = {0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 5};
// Two big-endian numbers of seven bytes each: 0x2710 is the sum 10000 and 0x64 the limit 100.
const Bytes kAmountOneUnit = {0, 0, 0, 0, 0, 0x27, 0x10, 0, 0, 0, 0, 0, 0, 0x64};

// Holds one card identity for the whole suite. Tests see it only as const, so none can change what
// another reads.
class CertificateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_default = new test::CardIdentity(test::makeCardIdentity()); }
    // Clears the pointer after the delete, so that no dangling pointer remains after the suite.
    static void TearDownTestSuite()
    {
        delete s_default;
        s_default = nullptr;
    }
    static const test::CardIdentity& defaultCard() { return *s_default; }

private:
    static inline test::CardIdentity* s_default = nullptr;
};

} // namespace

TEST_F(CertificateTest, ParsesTheSubjectExtensionsAndValidityOfACardCertificate)
{
    // Default options hold the same values the shared card was made with, so the checks need no
    // second copy of them.
    const test::CardIdentityOptions options;
    const CertificateInfo info = parseCertificateInfo(defaultCard().certificateDer);

    EXPECT_EQ(info.commonName, options.commonName);
    EXPECT_EQ(info.serialNumber, options.uid);
    EXPECT_EQ(info.organization, options.organization);
    EXPECT_EQ(info.organizationalUnit, options.organizationalUnit);
    EXPECT_EQ(info.street, options.street);
    EXPECT_EQ(info.locality, options.locality);
    EXPECT_EQ(info.state, options.state);
    EXPECT_EQ(info.country, options.country);
    // The keyUsage extension ahead of them is not under the TaxCore arc and is dropped.
    EXPECT_EQ(info.extensions, options.extensions);
    EXPECT_EQ(info.der, defaultCard().certificateDer);
    EXPECT_EQ(info.toString(),
              "CN=Test Shop 1\nSN=AB12CD34\nOU=Shop 1\nO=Test Shop d.o.o.\n"
              "STREET=Main Street 1\nL=Belgrade\nST=Serbia\nC=RS");
    EXPECT_EQ(certEnvironmentOf(info), CertEnvironment::sandbox);

    // An assertion, because both optional times are dereferenced below.
    ASSERT_TRUE(info.notBefore && info.notAfter);
    EXPECT_TRUE(info.notBefore->isUtc());
    const auto now = DateTime::nowUtc();
    EXPECT_LE(*info.notBefore, now);
    EXPECT_GE(*info.notAfter, now);
    const auto days = std::chrono::microseconds(info.notAfter->epochMicros() - info.notBefore->epochMicros());
    // The cast drops fractions of an hour, so this compares whole hours, 8760 for the year.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(days).count(), 365 * 24);
}

TEST_F(CertificateTest, SubjectAndExtensionVariants)
{
    test::CardIdentityOptions noStreet;
    noStreet.street = "";
    noStreet.organizationalUnit = "";

    test::CardIdentityOptions critical;
    critical.criticalTaxCoreExtensions = true;
    critical.extensions = {{"1.3.6.1.4.1.49952.2.6", "987654321"}};

    test::CardIdentityOptions mixed;
    // 499521 begins with the digits of 49952 but is another number, so matching the arc as bare
    // text without the following dot would wrongly keep it. An empty value is kept as an entry.
    // The single byte E9 is not valid UTF-8; it is read as Latin-1 and comes back as é.
    mixed.extensions = {{"1.2.3.4", "foreign"},
                        {"1.3.6.1.4.1.499521.2.6", "not on the arc"},
                        {"1.3.6.1.4.1.49952.4.2.6", "111222333"},
                        {"1.3.6.1.4.1.49952.4.2.5", ""},
                        {"1.3.6.1.4.1.49952.4.2.7", "Caf\xe9"}};

    const struct {
        const char* what;
        test::CardIdentityOptions options;
        const char* text;
        std::vector<CertificateExtension> extensions;
    } cases[] = {
        {"no street, no unit", noStreet, "CN=Test Shop 1\nSN=AB12CD34\nO=Test Shop d.o.o.\nL=Belgrade\nST=Serbia\nC=RS",
         noStreet.extensions},
        {"critical TaxCore extension", critical, nullptr, critical.extensions},
        {"foreign, near-miss, empty and Latin-1 values",
         mixed,
         nullptr,
         {{"1.3.6.1.4.1.49952.4.2.6", "111222333"},
          {"1.3.6.1.4.1.49952.4.2.5", ""},
          {"1.3.6.1.4.1.49952.4.2.7", "Caf\u00e9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes der = test::makeCardIdentity(c.options).certificateDer;
        const CertificateInfo info = parseCertificateInfo(der);
        // A null text means that the case is only about extensions.
        if (c.text) {
            EXPECT_EQ(info.toString(), c.text);
        }
        EXPECT_EQ(info.extensions, c.extensions);
        // Both ways of reading have to give the same entries in the same order.
        EXPECT_EQ(parseTaxCoreExtensions(der), c.extensions);
    }
}

TEST_F(CertificateTest, SubjectValueWithoutTextReadsAsUnknownOid)
{
    const Bytes der = withUnreadableSubjectAttribute(defaultCard(), "2.5.4.9");
    const CertificateInfo info = parseCertificateInfo(der);
    // The later, unreadable street attribute replaces the first one.
    EXPECT_EQ(info.street, "Unknown OID (2.5.4.9)");
    EXPECT_EQ(info.commonName, "Test Shop 1");
}

TEST_F(CertificateTest, MalformedCertificateDataFailsParsingButNotTheExtensionWalk)
{
    const Bytes& good = defaultCard().certificateDer;
    // The last case is well-formed DER, a sequence holding the integer 1, so it fails for not
    // being a certificate and not for broken encoding. The truncated one starts correctly and its
    // outer length promises more than is there.
    const struct {
        const char* what;
        Bytes der;
    } cases[] = {
        {"empty", {}},
        {"garbage", bytesOf("not a certificate at all")},
        {"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
        {"PEM text instead of DER", bytesOf(derToPem(good))},
        {"bare sequence", {0x30, 0x03, 0x02, 0x01, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(parseCertificateInfo(c.der), FormatError);
        // Only the beginning of the message is fixed; further detail may follow it.
        EXPECT_EQ(errorText([&] { parseCertificateInfo(c.der); }).rfind(kCertificateParseFailure, 0), 0u);
        EXPECT_TRUE(parseTaxCoreExtensions(c.der).empty());
    }
}

TEST_F(CertificateTest, CardCertificateCarriesTheCardKeyAndIsIssuedByTheTestCa)
{
    const test::CardIdentity& card = defaultCard();
    const unsigned char* cursor = card.certificateDer.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(card.certificateDer.size()));
    ASSERT_NE(certificate, nullptr);
    // A borrowed key that lives as long as the certificate, so it is not freed. The encoded key
    // below is allocated by OpenSSL because it gets a null pointer, and needs OPENSSL_free.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    unsigned char* spki = nullptr;
    const int length = i2d_PUBKEY(key, &spki);
    EXPECT_EQ(Bytes(spki, spki + length), test::publicKeyDer(card.cardKey));
    OPENSSL_free(spki);
    EXPECT_EQ(X509_verify(certificate, card.caKey.get()), 1);
    X509_free(certificate);

    // 256 bytes with the top bit of the first one set make a full 2048-bit modulus. The exponent
    // bytes 01 00 01 are 65537.
    EXPECT_EQ(test::rsaModulus(card.cardKey).size(), 256u);
    EXPECT_EQ(test::rsaModulus(card.cardKey).front() & 0x80, 0x80);
    EXPECT_EQ(test::rsaExponent(card.cardKey), (Bytes{0x01, 0x00, 0x01}));
}

TEST(DerToPemTest, WritesSixtyFourCharacterLinesEachEndedByALineFeed)
{
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "-----END CERTIFICATE-----\n";
    // Base64 of the bytes 0 to 47: 48 bytes make 16 groups of 4 characters, exactly one line. The
    // 49th byte, 0x30, starts a second line as "MA==". A full last line must not be followed by an
    // empty one, and empty input leaves just the two marker lines.
    const std::string line64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v";
    Bytes counting(49);
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<std::uint8_t>(i);

    const struct {
        const char* what;
        Bytes der;
        std::string pem;
    } cases[] = {
        {"empty", {}, begin + end},
        {"three bytes", {0x00, 0x01, 0x02}, begin + "AAEC\n" + end},
        {"padding", {0xff, 0xfe}, begin + "//4=\n" + end},
        {"exactly one line", Bytes(counting.begin(), counting.begin() + 48), begin + line64 + "\n" + end},
        {"one byte more", counting, begin + line64 + "\nMA==\n" + end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(derToPem(c.der), c.pem);
    }
}

TEST(UnsupportedSecureElementTest, TextFormListsTheAnswerBytesInLowerCaseHex)
{
    // Bytes are written as two lower-case digits each, so 0x0a keeps its zero and 0xAB becomes ab.
    // The raw bytes stay available next to the text.
    const struct {
        Bytes data;
        const char* text;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x00, 0x0a, 0xff},
         "UnsupportedSecureElementException: Secure Element API version 00 00 00 00 0a ff is not "
         "supported, V3 card required"},
        {{0xAB},
         "UnsupportedSecureElementException: Secure Element API version ab is not supported, V3 "
         "card required"},
    };
    for (const auto& c : cases) {
        const UnsupportedSecureElementException error(c.data);
        EXPECT_STREQ(error.what(), c.text);
        EXPECT_EQ(error.apiVersionData(), c.data);
    }
}

TEST_F(CertificateTest, SecureElementInfoFromCardBuildsARecordWithoutPin)
{
    const SecureElementInfo info = secureElementInfoFromCard(kAmountOneUnit, defaultCard().certificateDer, kVersion325);
    EXPECT_FALSE(info.pin.has_value());
    EXPECT_EQ(info.appletVersion, "3.2.5");
    EXPECT_EQ(info.amountStatus.sum, 10000u);
    EXPECT_EQ(info.amountStatus.limit, 100u);
    EXPECT_FALSE(info.amountStatus.lastLimitResetTime.has_value());
    // An assertion, since the next line follows the pointer.
    ASSERT_NE(info.certificateInfo, nullptr);
    EXPECT_EQ(info.certificateInfo->serialNumber, "AB12CD34");
}

TEST_F(CertificateTest, SecureElementInfoFromCardFailsOnTheFirstBadAnswer)
{
    // Eleven and thirteen bytes, each one short of the 12-byte version and the 14-byte amount
    // answer.
    const Bytes shortVersion(11, 0);
    const Bytes shortAmount(13, 0);
    const Bytes badCertificate = bytesOf("junk");
    const Bytes& goodCertificate = defaultCard().certificateDer;

    // The three calls repair one answer at a time, and the error type tells which was read first:
    // the version, then the amount, then the certificate. This differs from the order of the
    // parameters.
    EXPECT_THROW(secureElementInfoFromCard(shortAmount, badCertificate, shortVersion), std::out_of_range);
    EXPECT_THROW(secureElementInfoFromCard(shortAmount, badCertificate, kVersion325), ArgumentError);
    EXPECT_EQ(errorText([&] { secureElementInfoFromCard(shortAmount, goodCertificate, kVersion325); }),
              AmountStatus::kLengthMessage);
    EXPECT_THROW(secureElementInfoFromCard(kAmountOneUnit, badCertificate, kVersion325), FormatError);
}

TEST(LastLimitResetTimeTest, ReadsTheIsoTimeOfTheConfigMap)
{
    // A trailing Z makes the time UTC; without it the time is local. The fraction .123 becomes
    // 123000 microseconds. A missing key, an unreadable text, a value of another type or a config
    // that is no map gives no time and does not throw, and a plain number is not taken as a
    // timestamp.
    const struct {
        const char* what;
        Json config;
        std::optional<DateTime> expected;
    } cases[] = {
        {"local time", Json{{"lastLimitResetTime", "2024-03-01T10:15:30.123"}, {"other", 1}},
         DateTime::fromFields(2024, 3, 1, 10, 15, 30, 123000, false)},
        {"UTC time", Json{{"lastLimitResetTime", "2024-03-01T10:15:30Z"}},
         DateTime::fromFields(2024, 3, 1, 10, 15, 30, 0, true)},
        {"absent", Json{{"other", "2024-03-01T10:15:30"}}, std::nullopt},
        {"empty", Json{{"lastLimitResetTime", ""}}, std::nullopt},
        {"unparsable", Json{{"lastLimitResetTime", "yesterday"}}, std::nullopt},
        {"not a text", Json{{"lastLimitResetTime", 1709288130}}, std::nullopt},
        {"null", Json{{"lastLimitResetTime", nullptr}}, std::nullopt},
        {"no map", Json::array({"lastLimitResetTime"}), std::nullopt},
        {"nothing", Json(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lastLimitResetTimeFromConfig(c.config), c.expected);
    }
}
