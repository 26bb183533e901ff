#include "async/Files.h"
#include "base/Errors.h"
#include "services/env/EnvService.h"
#include "support/LogCapture.h"
#include "support/ManualScheduler.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUid = "ABCD1234";
constexpr const char* kEnvId = "api.sandbox.example.rs";

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

void writeRaw(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readRaw(const QString& path)
{
    return readFileWhole(path);
}

AuditPackage package(const std::string& invoiceNumber, std::optional<std::string> version = std::nullopt)
{
    return AuditPackage{"aXY=", "a2V5", "cGF5bG9hZA==", invoiceNumber, std::move(version)};
}

// Every file below the folder, as paths relative to it, sorted.
std::vector<std::string> filesBelow(const QString& root)
{
    std::vector<std::string> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.push_back(QDir(root).relativeFilePath(it.next()).toStdString());
    std::sort(files.begin(), files.end());
    return files;
}

using test::LogCapture;

class EnvServiceFoldersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_env = EnvService::create(
            std::make_shared<FileService>(m_tmp.path()), m_scheduler,
            [](std::optional<std::string>) -> Task<std::string> { co_return std::string("mrc"); });
    }

    QString uidFolder() const
    {
        return m_tmp.path() + QStringLiteral("/ORVD/") + qs(kEnvId) + QLatin1Char('/') + qs(kUid);
    }
    QString folder(DataType type) const { return uidFolder() + QLatin1Char('/') + qs(std::string(dataTypeName(type))); }
    QString fileIn(DataType type, const char* name) const
    {
        return folder(type) + QLatin1Char('/') + QString::fromUtf8(name);
    }
    void prepare() { ASSERT_TRUE(m_env->prepareEnvironmentFolders(kEnvId, kUid)); }

    // Sets the file's last modification time to the scheduler's now minus the age.
    void setAge(const QString& path, std::chrono::hours age)
    {
        const auto nowMs = m_scheduler->clock().nowUtc().epochMicros() / 1000;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Append));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
        ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(nowMs - ms), QFileDevice::FileModificationTime));
    }

    QTemporaryDir m_tmp;
    std::shared_ptr<test::ManualScheduler> m_scheduler = test::ManualScheduler::create();
    std::shared_ptr<EnvService> m_env;
};

TEST_F(EnvServiceFoldersTest, SavesWriteCompactJsonWholeUnderTheNameWithOneJsonSuffix)
{
    prepare();
    EXPECT_TRUE(m_env->saveToOutbox("ABC-ABC-12", package("ABC-ABC-12", "v4").toJson()));
    EXPECT_EQ(
        readRaw(fileIn(DataType::outbox, "ABC-ABC-12.json")).toStdString(),
        R"({"iv":"aXY=","key":"a2V5","payload":"cGF5bG9hZA==","invoiceNumber":"ABC-ABC-12","protocolVersion":"v4"})");

    const Json record = Json{{"request", Json{{"cashier", "Ђорђе"}}}, {"result", Json{{"totalAmount", 20.0}}}};
    EXPECT_TRUE(m_env->saveSignedInvoiceResponse("V2-ab12.json", record));
    EXPECT_EQ(readRaw(fileIn(DataType::response, "V2-ab12.json")).toStdString(),
              R"({"request":{"cashier":"Ђорђе"},"result":{"totalAmount":20.0}})");

    // A second save replaces the whole content and leaves no temporary behind.
    EXPECT_TRUE(m_env->saveToDataFolder(DataType::response, "V2-ab12", Json::array()));
    EXPECT_EQ(readRaw(fileIn(DataType::response, "V2-ab12.json")), QByteArray("[]"));
    EXPECT_EQ(filesBelow(folder(DataType::response)), std::vector<std::string>{"V2-ab12.json"});

    EXPECT_TRUE(m_env->hasOutboxPackage("ABC-ABC-12"));
    EXPECT_TRUE(m_env->hasOutboxPackage("ABC-ABC-12.json"));
    EXPECT_FALSE(m_env->hasOutboxPackage("ABC-ABC-13"));
    EXPECT_EQ(m_env->countOutboxPackages(), 1);
}

TEST_F(EnvServiceFoldersTest, AStoredRecordIsFoundByItsRequestAndCounterWhateverItsShape)
{
    prepare();
    struct Case {
        const char* name;
        const char* content;
        bool found;
    };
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
        EXPECT_NO_THROW(found = EnvService::hasStoredRecordOf(uidFolder(), "req-7", 7));
        EXPECT_EQ(found, c.found);
    }
    // A repeated request id stores its record under the id and the counter.
    writeRaw(fileIn(DataType::response, "req-7-7.json"), R"({"request":{}})");
    EXPECT_TRUE(EnvService::hasStoredRecordOf(uidFolder(), "req-7", 7));
}

TEST_F(EnvServiceFoldersTest, WithoutACardEnvironmentNothingIsWrittenOrFound)
{
    EXPECT_FALSE(m_env->saveToOutbox("ABC-ABC-1", package("ABC-ABC-1").toJson()));
    EXPECT_FALSE(m_env->saveSignedInvoiceResponse("req1", Json::object()));
    EXPECT_NO_THROW(m_env->moveOutboxToTrash("ABC-ABC-1"));
    EXPECT_FALSE(m_env->hasOutboxPackage("ABC-ABC-1"));
    EXPECT_TRUE(m_env->getOutboxPackages().empty());
    EXPECT_EQ(m_env->countOutboxPackages(), 0);
    EXPECT_NO_THROW(m_env->purgeTrash());
    EXPECT_NO_THROW(m_env->migrateLegacyPackageFiles());
    EXPECT_TRUE(filesBelow(m_tmp.path()).empty());
}

TEST_F(EnvServiceFoldersTest, ContextWriteGoesToTheGivenCardEvenAfterItsEnvironmentIsGone)
{
    prepare();
    const QString signedFor = uidFolder();
    m_env->reset();
    EnvService::saveToDataFolderOf(signedFor, DataType::outbox, "ABC-ABC-7", package("ABC-ABC-7").toJson());
    EXPECT_EQ(AuditPackage::fromJson(Json::parse(readRaw(fileIn(DataType::outbox, "ABC-ABC-7.json")).toStdString())),
              package("ABC-ABC-7"));
}

TEST_F(EnvServiceFoldersTest, MovesReplaceTheTargetAndAMissingSourceOnlyWarns)
{
    prepare();
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-1.json"), "new");
    writeRaw(fileIn(DataType::trash, "ABC-ABC-1.json"), "older and longer");
    m_env->moveOutboxToTrash("ABC-ABC-1");
    EXPECT_EQ(readRaw(fileIn(DataType::trash, "ABC-ABC-1.json")), QByteArray("new"));
    EXPECT_FALSE(m_env->hasOutboxPackage("ABC-ABC-1"));

    writeRaw(fileIn(DataType::outbox, "ABC-ABC-2.json"), "rejected");
    m_env->moveOutboxToBad("ABC-ABC-2.json");
    EXPECT_EQ(readRaw(fileIn(DataType::bad, "ABC-ABC-2.json")), QByteArray("rejected"));

    writeRaw(fileIn(DataType::sent, "ABC-ABC-3.json"), "audited");
    m_env->movePackage("ABC-ABC-3", DataType::sent, DataType::trash);
    EXPECT_TRUE(QFileInfo(fileIn(DataType::trash, "ABC-ABC-3.json")).isFile());
    EXPECT_FALSE(QFileInfo::exists(fileIn(DataType::sent, "ABC-ABC-3.json")));

    LogCapture log;
    EXPECT_NO_THROW(m_env->moveOutboxToTrash("ABC-ABC-1"));
    EXPECT_TRUE(log.contains(std::string(file_text::kSourceMissing) + "ABC-ABC-1.json"));
    EXPECT_EQ(readRaw(fileIn(DataType::trash, "ABC-ABC-1.json")), QByteArray("new"));
    EXPECT_EQ(m_env->countOutboxPackages(), 0);
}

TEST_F(EnvServiceFoldersTest, RejectedPackagesAreCountedAndNeverWrittenAgain)
{
    EXPECT_EQ(m_env->countBadPackages(), 0);
    prepare();
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-1.json"), "rejected");
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-2.json"), "rejected too");
    writeRaw(fileIn(DataType::bad, "ABC-ABC-3.json.tmp"), "a writer's leftover");
    m_env->moveOutboxToBad("ABC-ABC-1");
    m_env->moveOutboxToBad("ABC-ABC-2");
    EXPECT_EQ(m_env->countBadPackages(), 2);
    EXPECT_TRUE(EnvService::hasAuditPackageOf(uidFolder(), "ABC-ABC-1"));
    EXPECT_FALSE(EnvService::hasAuditPackageOf(uidFolder(), "ABC-ABC-3"));
}

TEST_F(EnvServiceFoldersTest, TheAuditBoundaryIsTheTrimmedTextOfTheCardsAuditFile)
{
    EXPECT_EQ(m_env->readAuditBoundary(), std::nullopt);
    prepare();
    const QString file = uidFolder() + QLatin1Char('/') + qs(std::string(kUid) + ".audit");
    EXPECT_EQ(m_env->readAuditBoundary(), std::nullopt);
    writeRaw(file, " \n");
    EXPECT_EQ(m_env->readAuditBoundary(), std::nullopt);
    writeRaw(file, "ABCD1234-ABCD1234-120\r\n");
    EXPECT_EQ(m_env->readAuditBoundary(), std::optional<std::string>("ABCD1234-ABCD1234-120"));
}

TEST_F(EnvServiceFoldersTest, TheLocalAuditRecordReadsBackAndTakesTheFileTimeWithoutItsOwn)
{
    prepare();
    const LocalAuditRecord record{"ABCD1234-ABCD1234-120",
                                  *DateTime::parse("2024-05-01T10:00:00"),
                                  {"ABCD1234-ABCD1234-119.json", "ABCD1234-ABCD1234-120.json"}};
    m_env->saveLocalAudit(record);
    const auto read = m_env->readLocalAudit();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->boundary, record.boundary);
    EXPECT_EQ(read->startedAt->toIsoString(), record.startedAt->toIsoString());
    EXPECT_EQ(read->exported, record.exported);

    const QString file = uidFolder() + QLatin1Char('/') + qs(std::string(kUid) + ".audit");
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
        const auto got = m_env->readLocalAudit();
        EXPECT_EQ(got ? std::optional<std::string>(got->boundary) : std::nullopt, c.boundary);
        if (got) {
            EXPECT_TRUE(got->startedAt) << "the file's time";
        }
    }
}

TEST_F(EnvServiceFoldersTest, ListingReadsEveryFileAndSkipsTheUnreadableOnes)
{
    prepare();
    m_env->saveToOutbox("ABC-ABC-1", package("ABC-ABC-1").toJson());
    m_env->saveToOutbox("ABC-ABC-2", package("ABC-ABC-2", "v4").toJson());
    writeRaw(fileIn(DataType::outbox, "copied-by-hand"), QByteArray::fromStdString(package("ABC-ABC-3").toText()));
    writeRaw(fileIn(DataType::outbox, "broken.json"), "{\"iv\":");
    writeRaw(fileIn(DataType::outbox, "incomplete.json"), R"({"iv":"a","key":"b","payload":"c"})");
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-4.json.tmp"), "{\"iv\":\"half");
    QDir().mkpath(fileIn(DataType::outbox, "a-folder"));

    LogCapture log;
    std::vector<std::string> numbers;
    for (const AuditPackage& p : m_env->getOutboxPackages())
        numbers.push_back(p.invoiceNumber + (p.isV4() ? " v4" : ""));
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::string>{"ABC-ABC-1", "ABC-ABC-2 v4", "ABC-ABC-3"}));
    EXPECT_TRUE(log.contains(std::string(env_text::kErrorReadingPackage)
                             + fileIn(DataType::outbox, "broken.json").toStdString() + ": "));
    EXPECT_TRUE(log.contains(std::string(env_text::kErrorReadingPackage)
                             + fileIn(DataType::outbox, "incomplete.json").toStdString() + ": "));
    EXPECT_TRUE(log.contains("Found 3 audit packages in outbox"));
    // Files of any name count; folders and a writer's temporary do not.
    EXPECT_EQ(m_env->countOutboxPackages(), 5);

    QDir(folder(DataType::outbox)).removeRecursively();
    EXPECT_TRUE(m_env->getOutboxPackages().empty());
    EXPECT_EQ(m_env->countOutboxPackages(), 0);
}

TEST_F(EnvServiceFoldersTest, LegacyPackageNamesTakeTheSuffixOrAreQuarantinedInTrash)
{
    prepare();
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-1"), "only legacy");
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-2"), "same");
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-2.json"), "same");
    writeRaw(fileIn(DataType::outbox, "X"), "legacy X");
    writeRaw(fileIn(DataType::outbox, "X.json"), "current X");
    writeRaw(fileIn(DataType::sent, "ABC-ABC-5"), "sent legacy");
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-6.json.tmp"), "a writer's temporary");

    LogCapture log;
    prepare();
    EXPECT_EQ(readRaw(fileIn(DataType::outbox, "ABC-ABC-1.json")), QByteArray("only legacy"));
    EXPECT_EQ(readRaw(fileIn(DataType::outbox, "ABC-ABC-2.json")), QByteArray("same"));
    EXPECT_EQ(readRaw(fileIn(DataType::outbox, "X.json")), QByteArray("current X"));
    EXPECT_EQ(readRaw(fileIn(DataType::trash, "X.conflict.json")), QByteArray("legacy X"));
    EXPECT_EQ(readRaw(fileIn(DataType::sent, "ABC-ABC-5.json")), QByteArray("sent legacy"));
    EXPECT_EQ(filesBelow(folder(DataType::outbox)),
              (std::vector<std::string>{"ABC-ABC-1.json", "ABC-ABC-2.json", "ABC-ABC-6.json.tmp", "X.json"}));
    EXPECT_TRUE(log.contains("Quarantined " + fileIn(DataType::outbox, "X").toStdString() + " to "
                             + fileIn(DataType::trash, "X.conflict.json").toStdString() + ": "
                             + fileIn(DataType::outbox, "X.json").toStdString() + " exists with different content"));

    // A second different legacy X takes the next free number.
    writeRaw(fileIn(DataType::outbox, "X"), "legacy X again");
    prepare();
    EXPECT_EQ(readRaw(fileIn(DataType::trash, "X.conflict-2.json")), QByteArray("legacy X again"));
    EXPECT_EQ(m_env->conflictPath(QStringLiteral("X")), fileIn(DataType::trash, "X.conflict-3.json"));
    EXPECT_EQ(m_env->conflictPath(QStringLiteral("Y")), fileIn(DataType::trash, "Y.conflict.json"));
}

TEST_F(EnvServiceFoldersTest, ACompleteTemporaryACrashLeftIsFinishedAndAnIncompleteOneLeft)
{
    prepare();
    const std::string whole = json::write(package("ABC-ABC-7").toJson());
    const std::string record = json::write(SignedInvoiceRecord{InvoiceRequest{}, InvoiceResult{}}.toJson());
    struct Case {
        DataType folder;
        const char* temporary;
        std::string content;
        const char* finished; // none: left as it is
    };
    const Case cases[] = {
        {DataType::outbox, "ABC-ABC-7.json.tmp", whole, "ABC-ABC-7.json"},
        {DataType::outbox, "ABC-ABC-8.json.tmp", whole.substr(0, whole.size() / 2), nullptr},
        {DataType::outbox, "ABC-ABC-9.json.tmp", "{}", nullptr},
        {DataType::response, "pos-1.json.tmp", record, "pos-1.json"},
    };
    for (const Case& c : cases)
        writeRaw(fileIn(c.folder, c.temporary), QByteArray::fromStdString(c.content));
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-3.json"), "kept");
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-3.json.tmp"), QByteArray::fromStdString(whole));

    prepare();
    for (const Case& c : cases) {
        if (c.finished) {
            EXPECT_EQ(readRaw(fileIn(c.folder, c.finished)).toStdString(), c.content) << c.temporary;
            EXPECT_FALSE(QFile::exists(fileIn(c.folder, c.temporary))) << c.temporary;
        } else {
            EXPECT_TRUE(QFile::exists(fileIn(c.folder, c.temporary))) << c.temporary;
        }
    }
    EXPECT_EQ(readRaw(fileIn(DataType::outbox, "ABC-ABC-3.json")), QByteArray("kept"));
    EXPECT_EQ(m_env->countOutboxPackages(), 2);
}

TEST_F(EnvServiceFoldersTest, LegacyFileThatCannotMoveIsLoggedAndLeftAlone)
{
    prepare();
    writeRaw(fileIn(DataType::bad, "ABC-ABC-1"), "legacy");
    QDir().mkpath(fileIn(DataType::bad, "ABC-ABC-1.json")); // a folder in the target's place
    LogCapture log;
    EXPECT_TRUE(m_env->prepareEnvironmentFolders(kEnvId, kUid));
    EXPECT_TRUE(
        log.contains(std::string(env_text::kFailedToMigrate) + fileIn(DataType::bad, "ABC-ABC-1").toStdString()));
    EXPECT_EQ(readRaw(fileIn(DataType::bad, "ABC-ABC-1")), QByteArray("legacy"));
}

TEST_F(EnvServiceFoldersTest, TrashPurgeDeletesOnlyFilesOlderThanSixtyDays)
{
    prepare();
    struct Case {
        const char* name;
        std::chrono::hours age;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"fresh.json", 0h, true},
        {"59-days.json", 59 * 24h, true},
        {"60-days-less-an-hour.json", 60 * 24h - 1h, true},
        {"61-days.json", 61 * 24h, false},
        {"X.conflict.json", 400 * 24h, false},
    };
    for (const auto& c : cases) {
        writeRaw(fileIn(DataType::trash, c.name), "x");
        setAge(fileIn(DataType::trash, c.name), c.age);
    }
    writeRaw(fileIn(DataType::outbox, "old-outbox.json"), "x");
    setAge(fileIn(DataType::outbox, "old-outbox.json"), 100 * 24h);

    LogCapture log;
    m_env->purgeTrash();
    for (const auto& c : cases)
        EXPECT_EQ(QFileInfo::exists(fileIn(DataType::trash, c.name)), c.kept) << c.name;
    EXPECT_TRUE(QFileInfo::exists(fileIn(DataType::outbox, "old-outbox.json")));
    EXPECT_TRUE(log.contains("Purged 2 trash file(s) older than 60 days"));

    // Time moves on: what was 59 days old is now past the limit.
    m_scheduler->advance(48h);
    LogCapture later;
    m_env->purgeTrash();
    EXPECT_FALSE(QFileInfo::exists(fileIn(DataType::trash, "59-days.json")));
    EXPECT_TRUE(QFileInfo::exists(fileIn(DataType::trash, "fresh.json")));
    EXPECT_TRUE(later.contains("Purged 2 trash file(s)"));
}

TEST_F(EnvServiceFoldersTest, NamesThatWouldLeaveTheFolderAreRefusedBeforeAnythingIsWritten)
{
    for (bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared" : "no environment");
        if (prepared)
            prepare();
        writeRaw(fileIn(DataType::outbox, "x.json"), "keep");
        const std::vector<std::string> before = filesBelow(m_tmp.path());
        for (const char* name : {"../x", "a/b", "", "..", "/etc/passwd", "x y", "..\\x", "ж"}) {
            SCOPED_TRACE(name);
            EXPECT_THROW(m_env->saveToOutbox(name, Json::object()), std::runtime_error);
            EXPECT_THROW(m_env->saveSignedInvoiceResponse(name, Json::object()), std::runtime_error);
            EXPECT_THROW(EnvService::saveToDataFolderOf(uidFolder(), DataType::outbox, name, Json::object()),
                         std::runtime_error);
            EXPECT_THROW(m_env->moveOutboxToTrash(name), std::runtime_error);
            EXPECT_THROW(m_env->movePackage(name, DataType::trash, DataType::outbox), std::runtime_error);
            EXPECT_THROW(m_env->hasOutboxPackage(name), std::runtime_error);
        }
        EXPECT_EQ(filesBelow(m_tmp.path()), before);
        EXPECT_EQ(readRaw(fileIn(DataType::outbox, "x.json")), QByteArray("keep"));
    }
}

TEST_F(EnvServiceFoldersTest, AWriteThatCannotHappenThrows)
{
    struct Case {
        const char* name;
        std::function<void(const QString& outbox)> block;
        bool needsPermissions;
    };
    const std::vector<Case> cases = {
        { "read-only folder",
            [](const QString& outbox) {
                QFile::setPermissions(outbox, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            },
            true },
        { "folder replaced by a file",
            [](const QString& outbox) {
                QDir(outbox).removeRecursively();
                writeRaw(outbox, "not a folder");
            },
            false },
        { "target name taken by a folder",
            [](const QString& outbox) { QDir().mkpath(outbox + QStringLiteral("/ABC-ABC-9.json")); }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The superuser writes through permissions.
        if (c.needsPermissions && ::geteuid() == 0)
            continue;
        prepare();
        c.block(folder(DataType::outbox));
        EXPECT_THROW(m_env->saveToOutbox("ABC-ABC-9", package("ABC-ABC-9").toJson()), std::runtime_error);
        // Undone for the next case; the preparation makes the folder again.
        const QString outbox = folder(DataType::outbox);
        QFile::setPermissions(outbox, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile::remove(outbox);
        QDir(outbox).removeRecursively();
    }
}

TEST(EnvServiceNamesTest, InvoiceCounterIsTheNumberAfterTheLastDash)
{
    struct Case {
        const char* name;
        std::optional<long long> counter;
    };
    const std::vector<Case> cases = {
        {"ABC-ABC-1234.json", 1234}, {"ABC-ABC-1234", 1234}, {"AB12CD34-AB12CD34-0.json", 0},
        {"ABC.json", std::nullopt},  {"ABC", std::nullopt},  {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EnvService::invoiceCounterFromName(c.name), c.counter);
    }
    // Only one ".json" comes off, so "12.json" is no number either.
    for (const char* name :
         {"A-x", "A-", "A-.json", "ABC-ABC-12.json.json", "A-12x", "A- 12", "A-+12", "A-99999999999999999999"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(EnvService::invoiceCounterFromName(name), FormatError);
    }
}

} // namespace
