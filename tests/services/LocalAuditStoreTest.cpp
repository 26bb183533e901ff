/*
 * Checks how LocalAuditStore reads the card's .audit file, which may hold a bare boundary text or
 * a JSON record. The CardStoreTest fixture supplies the environment and the card's folder; the
 * tests write raw text there and read it back through localAudit(). In both forms the boundary is
 * trimmed, and an empty one counts as no record.
 */
#include "services/env/LocalAuditStore.h"

#include "services/CardStoreTest.h"

#include <gtest/gtest.h>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

class LocalAuditStoreTest : public CardStoreTest {};

TEST_F(LocalAuditStoreTest, TheAuditBoundaryIsTheTrimmedTextOfTheCardsAuditFile)
{
    // Asked before prepare() and again after it: a missing file is answered with none, not with an
    // error.
    EXPECT_EQ(m_env->localAudit().boundary(), std::nullopt);
    prepare();
    const QString file = uidFolder() + QLatin1Char('/') + qs(std::string(kUid) + ".audit");
    EXPECT_EQ(m_env->localAudit().boundary(), std::nullopt);
    writeRaw(file, " \n");
    EXPECT_EQ(m_env->localAudit().boundary(), std::nullopt);
    writeRaw(file, "ABCD1234-ABCD1234-120\r\n");
    EXPECT_EQ(m_env->localAudit().boundary(), std::optional<std::string>("ABCD1234-ABCD1234-120"));
}

TEST_F(LocalAuditStoreTest, TheLocalAuditRecordReadsBackAndTakesTheFileTimeWithoutItsOwn)
{
    prepare();
    const LocalAuditRecord record{"ABCD1234-ABCD1234-120",
                                  *DateTime::parse("2024-05-01T10:00:00"),
                                  {"ABCD1234-ABCD1234-119.json", "ABCD1234-ABCD1234-120.json"}};
    m_env->localAudit().save(record);
    const auto read = m_env->localAudit().read();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->boundary, record.boundary);
    EXPECT_EQ(read->startedAt->toIsoString(), record.startedAt->toIsoString());
    EXPECT_EQ(read->exported, record.exported);

    const QString file = uidFolder() + QLatin1Char('/') + qs(std::string(kUid) + ".audit");
    // A padded JSON boundary is trimmed, and text that is not JSON is itself the boundary. JSON
    // with a missing or empty boundary gives no record at all, even when it has an export list.
    const struct {
        const char* text;
        std::optional<std::string> boundary;
    } cases[] = {
        {R"({"boundary":" ABCD1234-ABCD1234-7 ","exported":["ABCD1234-ABCD1234-7.json"]})", "ABCD1234-ABCD1234-7"},
        {"ABCD1234-ABCD1234-8", "ABCD1234-ABCD1234-8"},
        {R"({"exported":[]})", std::nullopt},
        {R"({"boundary":""})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeRaw(file, c.text);
        const auto got = m_env->localAudit().read();
        EXPECT_EQ(got ? std::optional<std::string>(got->boundary) : std::nullopt, c.boundary);
        // None of the texts carries a start time, so it must come from the file. Only its presence
        // is checked, as the test does not set the file's time.
        if (got) {
            EXPECT_TRUE(got->startedAt) << "the file's time";
        }
    }
}

} // namespace
