/*
 * Checks that an invoice record becomes an encrypted package for TaxCore and that only the
 * matching private key gets the record back. The tests share one RSA key pair: the public half
 * goes to the code under test, the private half opens what it built, and the plain text is
 * compared with the record's own JSON minus its QR code. Further tests cover the package's JSON
 * form, the errors for keys that cannot encrypt, and the choice of endpoint by protocol version.
 */
#include "taxcore_format/AuditPackage.h"

#include "base/Base64.h"
#include "base/Errors.h"
#include "cardsim/core/CardCrypto.h"
#include "cardsim/core/TestPki.h"
#include "support/AuditPackageReader.h"
#include "support/SampleSale.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;

namespace {

// The trailing comma is part of the entry, so cutting this text out of the record leaves valid
// JSON. It matches only while another key follows verificationQRCode.
constexpr const char* kQrEntry = R"("verificationQRCode":"R0lGODlhAQABAAAAACw=",)";

// The key is generated on the first call and kept for the whole process. taxCorePublicKey and
// opened must use the same pair, or no package would open.
const test::PKey& taxCoreKey()
{
    static const test::PKey key = test::generateRsaKey(2048);
    return key;
}

RsaPublicKey taxCorePublicKey()
{
    return RsaPublicKey{test::rsaModulus(taxCoreKey()), test::rsaExponent(taxCoreKey())};
}

// Throws on text that is not Base64, so a malformed field fails the test at once instead of
// passing on as empty bytes.
Bytes decoded(const std::string& text)
{
    auto bytes = base64Decode(text);
    if (!bytes)
        throw std::runtime_error("not Base64: " + text);
    return *bytes;
}

// What TaxCore does with a package: the private key opens key and IV, they open the payload.
std::string opened(const AuditPackage& package)
{
    // The sizes are checked separately from the opening: 32 bytes for the key and 16 for the IV.
    // EXPECT is used because ASSERT macros cannot stand in a function that returns a value.
    EXPECT_EQ(test::card::rsaDecrypt(taxCoreKey(), decoded(package.key)).size(), 32u);
    EXPECT_EQ(test::card::rsaDecrypt(taxCoreKey(), decoded(package.iv)).size(), 16u);
    return test::openAuditPackage(taxCoreKey(), package.key, package.iv, package.payload);
}

// Returns the keys in iteration order, so comparing with a list checks their order as well as
// their presence.
std::vector<std::string> keysOf(const Json& j)
{
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items())
        keys.push_back(k);
    return keys;
}

TEST(AuditPackageTest, PackageOpensToTheRecordWithoutItsQrCodeInBothProtocols)
{
    struct Case {
        PosProtocol protocol;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {PosProtocol::v3, {"iv", "key", "payload", "invoiceNumber"}},
        {PosProtocol::v4, {"iv", "key", "payload", "invoiceNumber", "protocolVersion"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.protocol));
        const SignedInvoiceRecord record = test::sampleAuditRecord(c.protocol);
        const AuditPackage package = generateAuditPackage(record, taxCorePublicKey());

        const Json j = package.toJson();
        EXPECT_EQ(keysOf(j), c.keys);
        // The whole text is compared, which pins the key order, the absence of spaces and, for v3,
        // the absence of protocolVersion.
        EXPECT_EQ(package.toText(),
                  R"({"iv":")" + package.iv + R"(","key":")" + package.key + R"(","payload":")" + package.payload
                      + R"(","invoiceNumber":"AB12CD34-AB12CD34-14")"
                      + (c.protocol == PosProtocol::v4 ? R"(,"protocolVersion":"v4"})" : "}"));
        EXPECT_EQ(package.isV4(), c.protocol == PosProtocol::v4);
        // A 2048-bit RSA key gives 256 bytes of ciphertext, and Base64 turns those into 4 * 86 =
        // 344 characters.
        EXPECT_EQ(package.iv.size(), 344u);
        EXPECT_EQ(package.key.size(), 344u);

        // The expectation is the stored record text with exactly its QR entry cut out.
        std::string expected = json::write(record.toJson());
        const auto at = expected.find(kQrEntry);
        // Has to stop the test here, because erase with npos would throw.
        ASSERT_NE(at, std::string::npos);
        expected.erase(at, std::string(kQrEntry).size());
        const std::string plain = opened(package);
        EXPECT_EQ(plain, expected);
        // The journal is searched for in its JSON-escaped form with quotes, as it stands inside
        // the record text.
        EXPECT_NE(plain.find(json::write(Json(test::kSampleAuditJournal))), std::string::npos);
        // prepareAuditData yields the bytes before encryption, so they must equal the opened
        // payload.
        EXPECT_EQ(prepareAuditData(record), Bytes(expected.begin(), expected.end()));
    }
}

TEST(AuditPackageTest, AbsentQrCodeKeyIsRemovedToo)
{
    SignedInvoiceRecord record = test::sampleAuditRecord(PosProtocol::v3);
    // With the value unset, the key must be missing from the output altogether, not written as
    // null.
    record.result.verificationQRCode.reset();
    const Bytes data = prepareAuditData(record);
    const Json j = Json::parse(std::string(data.begin(), data.end()));
    EXPECT_FALSE(j.at("result").contains("verificationQRCode"));
    EXPECT_EQ(j.at("result").at("journal"), test::kSampleAuditJournal);
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"request", "result"}));
}

TEST(AuditPackageTest, EveryPackageHasItsOwnKeyIvAndPadding)
{
    const SignedInvoiceRecord record = test::sampleAuditRecord(PosProtocol::v3);
    const AuditPackage first = generateAuditPackage(record, taxCorePublicKey());
    const AuditPackage second = generateAuditPackage(record, taxCorePublicKey());
    EXPECT_NE(first.iv, second.iv);
    EXPECT_NE(first.key, second.key);
    EXPECT_NE(first.payload, second.payload);
    // The three encrypted fields differ between the packages, yet both open to the same record.
    EXPECT_EQ(opened(first), opened(second));
}

TEST(AuditPackageTest, UnusablePublicKeyFailsWithTheGenerationText)
{
    // An empty key, a zero modulus, and a 16-byte modulus. RSA cannot encrypt a value longer than
    // its modulus, so the last one has no room for the 32-byte key.
    const std::vector<RsaPublicKey> keys = {
        {},
        {Bytes{0x00}, Bytes{0x01, 0x00, 0x01}},
        {Bytes(16, 0xC5), Bytes{0x01, 0x00, 0x01}}, // too short for a 32-byte key
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            generateAuditPackage(test::sampleAuditRecord(PosProtocol::v3), keys[i]);
            // Records the failure without throwing, so the catch below does not swallow it and the
            // other keys are still tried.
            ADD_FAILURE() << "package built";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            // rfind from position 0 tests for a prefix. The next check requires more text after
            // it, so the message also has to carry a reason.
            EXPECT_EQ(text.rfind(audit_text::kFailedToGenerate, 0), 0u) << text;
            EXPECT_GT(text.size(), std::string(audit_text::kFailedToGenerate).size());
        }
    }
}

TEST(AuditPackageTest, JsonFormReadsBackAndRefusesMissingOrNonTextFields)
{
    for (const std::optional<std::string>& version : {std::optional<std::string>(), std::optional<std::string>("v4")}) {
        const AuditPackage package{"aXY=", "a2V5", "cGF5", "A-A-1", version};
        EXPECT_EQ(AuditPackage::fromJson(Json::parse(package.toText())), package);
    }

    const Json good = Json::parse(R"({"iv":"a","key":"b","payload":"c","invoiceNumber":"d"})");
    struct Case {
        const char* name;
        Json value;
    };
    // Four required fields, each missing, numeric and null, make 12 cases. A numeric version and
    // two values that are not objects bring them to 15.
    std::vector<Case> bad;
    for (const char* field : {"iv", "key", "payload", "invoiceNumber"}) {
        Json missing = good;
        missing.erase(field);
        bad.push_back({field, missing});
        Json number = good;
        number[field] = 5;
        bad.push_back({field, number});
        Json null = good;
        null[field] = nullptr;
        bad.push_back({field, null});
    }
    Json wrongVersion = good;
    wrongVersion["protocolVersion"] = 4;
    bad.push_back({"protocolVersion", wrongVersion});
    bad.push_back({"array", Json::array()});
    bad.push_back({"text", Json("x")});
    for (const auto& c : bad) {
        // The inner parentheses make a std::string first; without them two character pointers
        // would be added, which does not compile.
        SCOPED_TRACE(c.name + (": " + c.value.dump()));
        EXPECT_THROW(AuditPackage::fromJson(c.value), FormatError);
    }
}

TEST(AuditPackageTest, OnlyV4GoesToTheV4Endpoint)
{
    struct Case {
        std::optional<std::string> version;
        bool v4;
        const char* endpoint;
    };
    // Only the exact text v4 selects the v4 endpoint. An absent version, v3 and the upper-case V4
    // all go to v3.
    const std::vector<Case> cases = {
        {std::nullopt, false, "/api/v3/sdc/audit"},
        {"v4", true, "/api/v4/sdc/audit"},
        {"v3", false, "/api/v3/sdc/audit"},
        {"V4", false, "/api/v3/sdc/audit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.value_or("absent"));
        const AuditPackage package{"i", "k", "p", "n", c.version};
        EXPECT_EQ(package.isV4(), c.v4);
        EXPECT_STREQ(package.endpoint(), c.endpoint);
    }
}

} // namespace
