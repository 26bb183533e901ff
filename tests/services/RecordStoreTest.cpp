/*
 * Checks how signed invoice records are found again in the card's response folder, by request id
 * and by invoice counter. One store is opened directly on the folder; the others come from the
 * environment, which serves them through an index of file names that prepare() builds and
 * recordStored() extends. Tests mostly write files behind the index's back and then ask, which
 * shows where it must still agree with the disk.
 */
#include "services/env/RecordStore.h"

#include "services/CardStoreTest.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

class RecordStoreTest : public CardStoreTest {};

TEST_F(RecordStoreTest, AStoredRecordIsFoundByItsRequestAndCounterWhateverItsShape)
{
    prepare();
    struct Case {
        const char* name;
        const char* content;
        bool found;
    };
    // Only a numeric totalCounter equal to the one asked for counts as found. Everything
    // malformed, up to text that does not parse, must give false and not an exception.
    const Case cases[] = {
        {"the record of that invoice", R"({"request":{},"result":{"totalCounter":7}})", true},
        {"the same request, another invoice", R"({"request":{},"result":{"totalCounter":6}})", false},
        {"a record without result", R"({"request":{}})", false},
        {"a result that is no object", R"({"request":{},"result":7})", false},
        {"a result without counter", R"({"request":{},"result":{}})", false},
        {"a counter that is no number", R"({"request":{},"result":{"totalCounter":"7"}})", false},
        {"no object at all", R"([7])", false},
        {"no JSON at all", "{\"result\":", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeRaw(fileIn(DataType::response, "req-7.json"), c.content);
        bool found = false;
        EXPECT_NO_THROW(found = RecordStore::at(uidFolder()).hasStoredRecordOf("req-7", 7));
        EXPECT_EQ(found, c.found);
    }
    // A repeated request id stores its record under the id and the counter.
    writeRaw(fileIn(DataType::response, "req-7-7.json"), R"({"request":{}})");
    // req-7.json still holds the unparsable text of the last case, and this record has no result,
    // so the file name alone, id and counter, has to be enough.
    EXPECT_TRUE(RecordStore::at(uidFolder()).hasStoredRecordOf("req-7", 7));
}

class RecordStoreLookupTest : public CardStoreTest {
protected:
    // The records as the environment serves them: the prepared card's through its index.
    RecordStore records() const { return m_env->records(uidFolder()); }
    // Writes the file without telling the index, as if it came from an earlier run.
    void store(const std::string& fileName, const std::string& invoiceNumber)
    {
        SignedInvoiceRecord record;
        record.result.invoiceNumber = invoiceNumber;
        writeRaw(m_env->dataFolder(DataType::response) + QLatin1Char('/') + qs(fileName),
                 QByteArray::fromStdString(json::write(record.toJson())));
    }
};

TEST_F(RecordStoreLookupTest, TheFolderIndexKnowsEveryNameAndTheNewestFromOneListingAndEachWrite)
{
    prepare();
    const QString uidFolder = m_env->uidDirectory().value();
    const QString response = m_env->dataFolder(DataType::response);
    // Records of an earlier run, the newest last modified.
    store("Older.json", "N-1");
    store("newer.json", "N-2");
    QFile older(response + QStringLiteral("/Older.json"));
    ASSERT_TRUE(older.open(QIODevice::ReadWrite));
    // Files written right after each other can get the same modification time, so Older.json is
    // set back by a minute to make the newest one certain.
    ASSERT_TRUE(older.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    older.close();
    prepare();
    EXPECT_EQ(m_env->records().newestRecordPath(), response + QStringLiteral("/newer.json"));
    EXPECT_TRUE(m_env->records(uidFolder).hasRecordNamed("OLDER"));
    EXPECT_EQ(records().findSignedInvoice("older")->result.invoiceNumber, "N-1");
    // "old" is merely the beginning of "Older", and a name must match as a whole.
    EXPECT_FALSE(m_env->records(uidFolder).hasRecordNamed("old"));

    // A record written through the index is found and is the newest.
    CardFolder(uidFolder).save(DataType::response, "Third", SignedInvoiceRecord{}.toJson());
    // Saving through CardFolder does not involve the index here, so it is told explicitly; the
    // name is given without its suffix.
    m_env->records(uidFolder).recordStored("Third");
    EXPECT_TRUE(m_env->records(uidFolder).hasRecordNamed("third"));
    EXPECT_EQ(m_env->records().newestRecordPath(), response + QStringLiteral("/Third.json"));

    // A record gone from the disk frees its name.
    ASSERT_TRUE(QFile::remove(response + QStringLiteral("/newer.json")));
    // The index was not told of the removal, so the answer has to take the disk into account.
    EXPECT_FALSE(m_env->records(uidFolder).hasRecordNamed("newer"));
}

TEST_F(RecordStoreLookupTest, MatchesTheWholeFileNameWithoutRegardToCase)
{
    EXPECT_FALSE(records().findSignedInvoice("12"));
    prepare();
    store("112.json", "N-112");
    store("abc-Def.json", "N-abc");
    store("broken.json", "x");
    // Replaces the valid record just stored, so the name is there but the content is unreadable:
    // the lookup gives nothing and does not throw.
    writeRaw(m_env->dataFolder(DataType::response) + QStringLiteral("/broken.json"), "{not json");
    writeRaw(m_env->dataFolder(DataType::response) + QStringLiteral("/12"), "not the record");
    QDir().mkpath(m_env->dataFolder(DataType::response) + QStringLiteral("/13.json"));
    writeRaw(m_env->dataFolder(DataType::outbox) + QStringLiteral("/77.json"), "{}");
    prepare(); // the folder's index is built when the card's folders are prepared

    struct Case {
        std::string id;
        std::optional<std::string> invoiceNumber;
    };
    // The id is taken literally as the name before ".json". So "12" must not hit 112.json,
    // "112.json" would need a file with a doubled suffix, "*" and "11?" are no patterns, and ids
    // with a path reach neither another folder nor their own by a detour.
    const Case cases[] = {
        {"112", "N-112"},
        {"12", std::nullopt},
        {"1", std::nullopt},
        {"ABC-def", "N-abc"},
        {"abc", std::nullopt},
        {"112.json", std::nullopt},
        {"broken", std::nullopt},
        {"13", std::nullopt},
        {"77", std::nullopt},
        {"../response/112", std::nullopt},
        {"../outbox/77", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"*", std::nullopt},
        {"11?", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto found = records().findSignedInvoice(c.id);
        ASSERT_EQ(found.has_value(), c.invoiceNumber.has_value());
        if (found) {
            EXPECT_EQ(found->result.invoiceNumber, *c.invoiceNumber);
        }
    }

    // Stored after the index was built and without recordStored(), yet it must be found at once,
    // although the same id gave nothing a moment ago.
    store("12.json", "N-12");
    ASSERT_TRUE(records().findSignedInvoice("12"));
    EXPECT_EQ(records().findSignedInvoice("12")->result.invoiceNumber, "N-12");
}

} // namespace
