// The simulated TaxCore's answer to an audit exported to removable media: the export
// folder's audit request opened with TaxCore's key and answered with a proof the card takes.
#include "cardsim/core/CardAudit.h"
#include "taxcoresim/core/SimulatedTaxCore.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::test::taxcore {
namespace {

using ::testing::HasSubstr;

// The same uid names the export folder, the .arp file in it and the card inside the audit request.
constexpr const char* kUid = "AB12CD34";

std::string base64Of(const Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
        .toBase64()
        .toStdString();
}

class AnswerExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder is created without an .arp file, so a test that writes none starts from an
        // export with no audit request.
        ASSERT_TRUE(media.isValid());
        ASSERT_TRUE(QDir().mkpath(folder()));
    }
    QString folder() const { return media.filePath(QString::fromLatin1(kUid)); }
    // Truncates, so a second call in the same test replaces the earlier request. The file is
    // flushed and closed when the QFile goes out of scope.
    void writeArp(const std::string& text)
    {
        QFile file(folder() + QStringLiteral("/") + QString::fromLatin1(kUid) + QStringLiteral(".arp"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::fromStdString(text));
    }
    // The limit and sum are fixed at 1000 and 200, so a request meant to be answered should carry
    // the same numbers inside its encrypted part.
    static std::string requestJson(const Bytes& arp)
    {
        return OrderedJson{{"auditRequestPayload", base64Of(arp)}, {"limit", 1000}, {"sum", 200}}.dump();
    }
    // Gives the refusal's message, or the word answered when nothing was thrown, which contains
    // none of the expected fragments.
    std::string refusalOf(SimulatedTaxCore& taxCore)
    {
        try {
            taxCore.answerExport(folder().toStdString());
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "answered";
    }

    // GoogleTest builds a new fixture object for each test, so each test has its own key and its
    // own folder.
    PKey key = generateRsaKey();
    QTemporaryDir media;
};

TEST_F(AnswerExportTest, TheAuditRequestIsAnsweredWithAProofForItsCard)
{
    // The sum comes before the limit here: 200 and 1000 match the values in requestJson.
    const card::AuditRequest request{kUid, 12, 200, 1000, Bytes(16, 7)};
    const Bytes arp = card::encryptAuditRequest(request, key);
    writeArp(requestJson(arp));
    SimulatedTaxCore taxCore(key);
    const OrderedJson commands = taxCore.answerExport(folder().toStdString());
    ASSERT_TRUE(commands.is_array());
    ASSERT_EQ(commands.size(), 1u);
    // 5 is the wire number of the command that forwards a proof of audit.
    EXPECT_EQ(commands[0]["type"], 5);
    EXPECT_EQ(commands[0]["uid"], kUid);
    // With this option a stray character makes the decoding fail, where the default would skip it.
    const auto proof = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(commands[0]["payload"].get<std::string>()), QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(proof);
    EXPECT_TRUE(card::isProofOfAudit(Bytes((*proof).begin(), (*proof).end()), arp, key));
    const auto received = taxCore.proofRequests();
    ASSERT_EQ(received.size(), 1u);
    // Shows that the simulator decrypted the request to exactly the fields that were encrypted
    // above.
    EXPECT_EQ(received[0].request, request);
    EXPECT_EQ(received[0].commandId, commands[0]["commandId"]);
}

TEST_F(AnswerExportTest, AFolderWithoutAnAuditRequestThatOpensIsRefused)
{
    SimulatedTaxCore taxCore(key);
    // Each refusal gets one step further than the last: no file, a file of the wrong shape, then a
    // well-formed request encrypted for a different key.
    EXPECT_THAT(refusalOf(taxCore), HasSubstr("no audit request"));
    writeArp("[]");
    EXPECT_THAT(refusalOf(taxCore), HasSubstr("is not {\"auditRequestPayload\", \"limit\", \"sum\"}"));
    writeArp(requestJson(card::encryptAuditRequest({kUid, 1, 0, 1000, Bytes(16, 1)}, generateRsaKey())));
    EXPECT_THAT(refusalOf(taxCore), HasSubstr("does not open"));
}

} // namespace
} // namespace orvane::test::taxcore
