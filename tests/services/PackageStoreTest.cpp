/*
 * Runs the package store against real files below a temporary root and reads the disk back after
 * each step, so what the tests pin is what lies in the folders. A test usually calls prepare() to
 * get the card's folders, puts files there through save() or writeRaw(), acts through packages(),
 * and then compares contents, counts and captured log lines. Calling prepare() again is a step of
 * its own: it finishes or renames files left in the folders since the first call. Without
 * prepare() there is no card environment, and the store answers with false, zero or an empty list.
 */
#include "services/env/PackageStore.h"

#include "services/CardStoreTest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

// The package folders of the prepared card, and the writes and moves the program makes in them.
class PackageStoreTest : public CardStoreTest {
protected:
    // Asks the environment anew on each call, so a store fetched after prepare() reflects the
    // folders as they are then. Keeping one store in a variable across a prepare() would test
    // something else.
    PackageStore packages() const { return m_env->packages(); }
};

// The comparisons are on the whole text, so the order of the fields and the absence of spaces are
// pinned along with the values.
TEST_F(PackageStoreTest, SavesWriteCompactJsonWholeUnderTheNameWithOneJsonSuffix)
{
    prepare();
    EXPECT_TRUE(packages().save(DataType::outbox, "ABC-ABC-12", package("ABC-ABC-12", "v4").toJson()));
    EXPECT_EQ(
        readRaw(fileIn(DataType::outbox, "ABC-ABC-12.json")).toStdString(),
        R"({"iv":"aXY=","key":"a2V5","payload":"cGF5bG9hZA==","invoiceNumber":"ABC-ABC-12","protocolVersion":"v4"})");

    const Json record = Json{{"request", Json{{"cashier", "Ђорђе"}}}, {"result", Json{{"totalAmount", 20.0}}}};
    EXPECT_TRUE(packages().save(DataType::response, "V2-ab12.json", record));
    EXPECT_EQ(readRaw(fileIn(DataType::response, "V2-ab12.json")).toStdString(),
              R"({"request":{"cashier":"Ђорђе"},"result":{"totalAmount":20.0}})");

    // A second save replaces the whole content and leaves no temporary behind.
    EXPECT_TRUE(packages().save(DataType::response, "V2-ab12", Json::array()));
    // The second save gave the name without its suffix, yet it reached the file first saved as
    // V2-ab12.json: both spellings mean one file.
    EXPECT_EQ(readRaw(fileIn(DataType::response, "V2-ab12.json")), QByteArray("[]"));
    EXPECT_EQ(filesBelow(folder(DataType::response)), std::vector<std::string>{"V2-ab12.json"});

    EXPECT_TRUE(packages().hasOutboxPackage("ABC-ABC-12"));
    EXPECT_TRUE(packages().hasOutboxPackage("ABC-ABC-12.json"));
    EXPECT_FALSE(packages().hasOutboxPackage("ABC-ABC-13"));
    // The response record does not count here, and neither does asking for the same package under
    // two spellings.
    EXPECT_EQ(packages().countOutbox(), 1);
}

TEST_F(PackageStoreTest, WithoutACardEnvironmentNothingIsWrittenOrFound)
{
    // A missing environment is reported by the return value. An exception is kept for a write that
    // fails although the environment exists, as AWriteThatCannotHappenThrows checks.
    EXPECT_FALSE(packages().save(DataType::outbox, "ABC-ABC-1", package("ABC-ABC-1").toJson()));
    EXPECT_FALSE(packages().save(DataType::response, "req1", Json::object()));
    EXPECT_NO_THROW(packages().move("ABC-ABC-1", DataType::outbox, DataType::trash));
    EXPECT_FALSE(packages().hasOutboxPackage("ABC-ABC-1"));
    EXPECT_TRUE(packages().outboxPackages().empty());
    EXPECT_EQ(packages().countOutbox(), 0);
    EXPECT_NO_THROW(packages().purgeTrash(m_scheduler->clock()));
    EXPECT_NO_THROW(packages().migrateLegacyPackageFiles());
    // Looks below the whole temporary root and not just in the outbox, so a file written to some
    // fallback place would show up too.
    EXPECT_TRUE(filesBelow(m_tmp.path()).empty());
}

TEST_F(PackageStoreTest, MovesReplaceTheTargetAndAMissingSourceOnlyWarns)
{
    prepare();
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-1.json"), "new");
    // The old target is longer than the new content on purpose: overwriting it in place without
    // truncating would leave a tail after "new", and the comparison below would catch it.
    writeRaw(fileIn(DataType::trash, "ABC-ABC-1.json"), "older and longer");
    packages().move("ABC-ABC-1", DataType::outbox, DataType::trash);
    EXPECT_EQ(readRaw(fileIn(DataType::trash, "ABC-ABC-1.json")), QByteArray("new"));
    EXPECT_FALSE(packages().hasOutboxPackage("ABC-ABC-1"));

    writeRaw(fileIn(DataType::outbox, "ABC-ABC-2.json"), "rejected");
    packages().move("ABC-ABC-2.json", DataType::outbox, DataType::bad);
    EXPECT_EQ(readRaw(fileIn(DataType::bad, "ABC-ABC-2.json")), QByteArray("rejected"));

    writeRaw(fileIn(DataType::sent, "ABC-ABC-3.json"), "audited");
    packages().move("ABC-ABC-3", DataType::sent, DataType::trash);
    EXPECT_TRUE(QFileInfo(fileIn(DataType::trash, "ABC-ABC-3.json")).isFile());
    EXPECT_FALSE(QFileInfo::exists(fileIn(DataType::sent, "ABC-ABC-3.json")));

    // ABC-ABC-1 already went to trash above, so this move has no source. The capture starts only
    // here, which ties the warning to this one call.
    LogCapture log;
    EXPECT_NO_THROW(packages().move("ABC-ABC-1", DataType::outbox, DataType::trash));
    EXPECT_TRUE(log.contains(std::string(file_text::kSourceMissing) + "ABC-ABC-1.json"));
    // The existing target must survive a move without a source, so it may not be removed before
    // the source is known to exist.
    EXPECT_EQ(readRaw(fileIn(DataType::trash, "ABC-ABC-1.json")), QByteArray("new"));
    EXPECT_EQ(packages().countOutbox(), 0);
}

TEST_F(PackageStoreTest, RejectedPackagesAreCountedAndNeverWrittenAgain)
{
    EXPECT_EQ(packages().countBad(), 0);
    prepare();
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-1.json"), "rejected");
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-2.json"), "rejected too");
    // Looks like a package in the bad folder but ends in .tmp, so it must be left out both of the
    // count, which is 2 and not 3, and of the search by number below.
    writeRaw(fileIn(DataType::bad, "ABC-ABC-3.json.tmp"), "a writer's leftover");
    packages().move("ABC-ABC-1", DataType::outbox, DataType::bad);
    packages().move("ABC-ABC-2", DataType::outbox, DataType::bad);
    EXPECT_EQ(packages().countBad(), 2);
    // After the move the outbox no longer holds ABC-ABC-1, so the search has to look into the bad
    // folder as well. This store is opened on the card's folder directly, without going through
    // the environment.
    EXPECT_TRUE(PackageStore::at(uidFolder()).hasPackageOf("ABC-ABC-1"));
    EXPECT_FALSE(PackageStore::at(uidFolder()).hasPackageOf("ABC-ABC-3"));
}

TEST_F(PackageStoreTest, ListingReadsEveryFileAndSkipsTheUnreadableOnes)
{
    prepare();
    packages().save(DataType::outbox, "ABC-ABC-1", package("ABC-ABC-1").toJson());
    packages().save(DataType::outbox, "ABC-ABC-2", package("ABC-ABC-2", "v4").toJson());
    // The name has neither the number nor a suffix. The package is still listed as ABC-ABC-3,
    // because the number is taken from the content.
    writeRaw(fileIn(DataType::outbox, "copied-by-hand"), QByteArray::fromStdString(package("ABC-ABC-3").toText()));
    writeRaw(fileIn(DataType::outbox, "broken.json"), "{\"iv\":");
    // Valid JSON that lacks the invoice number: parsing succeeds, and the package must still be
    // reported as unreadable and skipped.
    writeRaw(fileIn(DataType::outbox, "incomplete.json"), R"({"iv":"a","key":"b","payload":"c"})");
    writeRaw(fileIn(DataType::outbox, "ABC-ABC-4.json.tmp"), "{\"iv\":\"half");
    QDir().mkpath(fileIn(DataType::outbox, "a-folder"));

    LogCapture log;
    std::vector<std::string> numbers;
    for (const AuditPackage& p : packages().outboxPackages())
        numbers.push_back(p.invoiceNumber + (p.isV4() ? " v4" : ""));
    // Sorted before comparing, so the test does not depend on the order in which the folder is
    // listed.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::string>{"ABC-ABC-1", "ABC-ABC-2 v4", "ABC-ABC-3"}));
    EXPECT_TRUE(log.contains(std::string(env_text::kErrorReadingPackage)
                             + fileIn(DataType::outbox, "broken.json").toStdString() + ": "));
    EXPECT_TRUE(log.contains(std::string(env_text::kErrorReadingPackage)
                             + fileIn(DataType::outbox, "incomplete.json").toStdString() + ": "));
    // Three packages were read out of five files. countOutbox() below gives 5 because it does not
    // look inside: it takes in broken.json and incomplete.json, which the listing had to skip.
    EXPECT_TRUE(log.contains("Found 3 audit packages in outbox"));
    // Files of any name count; folders and a writer's temporary do not.
    EXPECT_EQ(packages().countOutbox(), 5);

    // With the folder itself gone, the outbox reads as empty; neither call may throw.
    QDir(folder(DataType::outbox)).removeRecursively();
    EXPECT_TRUE(packages().outboxPackages().empty());
    EXPECT_EQ(packages().countOutbox(), 0);
}

// A legacy name is one without ".json". Without a counterpart the file is renamed (ABC-ABC-1),
// with an equal counterpart the legacy copy disappears (ABC-ABC-2), and with a different one it
// goes to trash under a conflict name while the current file stays (X).
TEST_F(PackageStoreTest, LegacyPackageNamesTakeTheSuffixOrAreQuarantinedInTrash)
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
    // The files were put in after the first preparation, so it takes this second one to migrate
    // them.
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
    // Only names the next free path: X.conflict.json and X.conflict-2.json are taken, so the
    // answer is number 3. The first conflict of a name carries no number, as Y shows, and there is
    // no "-1".
    EXPECT_EQ(packages().conflictPath(QStringLiteral("X")), fileIn(DataType::trash, "X.conflict-3.json"));
    EXPECT_EQ(packages().conflictPath(QStringLiteral("Y")), fileIn(DataType::trash, "Y.conflict.json"));
}

TEST_F(PackageStoreTest, ACompleteTemporaryACrashLeftIsFinishedAndAnIncompleteOneLeft)
{
    prepare();
    const std::string whole = json::write(package("ABC-ABC-7").toJson());
    // A default request and result are enough here, since the response folder only needs a
    // complete record and not a meaningful one.
    const std::string record = json::write(SignedInvoiceRecord{InvoiceRequest{}, InvoiceResult{}}.toJson());
    struct Case {
        DataType folder;
        const char* temporary;
        std::string content;
        const char* finished; // none: left as it is
    };
    // Completeness is judged by content and by folder. Half of the package text does not parse,
    // and "{}" parses but is no package, so both temporaries stay. The response temporary holds a
    // signed record instead of a package and is finished as such.
    const Case cases[] = {
        {DataType::outbox, "ABC-ABC-7.json.tmp", whole, "ABC-ABC-7.json"},
        {DataType::outbox, "ABC-ABC-8.json.tmp", whole.substr(0, whole.size() / 2), nullptr},
        {DataType::outbox, "ABC-ABC-9.json.tmp", "{}", nullptr},
        {DataType::response, "pos-1.json.tmp", record, "pos-1.json"},
    };
    for (const Case& c : cases)
        writeRaw(fileIn(c.folder, c.temporary), QByteArray::fromStdString(c.content));
    // Here the final file already exists, so even a complete temporary must not replace it.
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
    // The two are ABC-ABC-7.json, just finished, and ABC-ABC-3.json. The temporaries still lying
    // there do not count.
    EXPECT_EQ(packages().countOutbox(), 2);
}

TEST_F(PackageStoreTest, LegacyFileThatCannotMoveIsLoggedAndLeftAlone)
{
    prepare();
    writeRaw(fileIn(DataType::bad, "ABC-ABC-1"), "legacy");
    QDir().mkpath(fileIn(DataType::bad, "ABC-ABC-1.json")); // a folder in the target's place
    LogCapture log;
    // Called directly to see the result: one file that cannot be renamed must not make the whole
    // preparation fail.
    EXPECT_TRUE(m_env->prepareEnvironmentFolders(kEnvId, kUid));
    EXPECT_TRUE(
        log.contains(std::string(env_text::kFailedToMigrate) + fileIn(DataType::bad, "ABC-ABC-1").toStdString()));
    EXPECT_EQ(readRaw(fileIn(DataType::bad, "ABC-ABC-1")), QByteArray("legacy"));
}

TEST_F(PackageStoreTest, TrashPurgeDeletesOnlyFilesOlderThanSixtyDays)
{
    prepare();
    struct Case {
        const char* name;
        std::chrono::hours age;
        bool kept;
    };
    // The limit is 60 days, or 1440 hours: the file of 1439 hours stays and the one of 1464 hours
    // goes. A quarantined conflict file gets no exemption from the purge.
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
    // Well past the limit, but in the outbox: age alone must never delete a package that is not in
    // trash.
    writeRaw(fileIn(DataType::outbox, "old-outbox.json"), "x");
    setAge(fileIn(DataType::outbox, "old-outbox.json"), 100 * 24h);

    LogCapture log;
    packages().purgeTrash(m_scheduler->clock());
    for (const auto& c : cases)
        EXPECT_EQ(QFileInfo::exists(fileIn(DataType::trash, c.name)), c.kept) << c.name;
    EXPECT_TRUE(QFileInfo::exists(fileIn(DataType::outbox, "old-outbox.json")));
    EXPECT_TRUE(log.contains("Purged 2 trash file(s) older than 60 days"));

    // Time moves on: what was 59 days old is now past the limit.
    m_scheduler->advance(48h);
    LogCapture later;
    packages().purgeTrash(m_scheduler->clock());
    EXPECT_FALSE(QFileInfo::exists(fileIn(DataType::trash, "59-days.json")));
    EXPECT_TRUE(QFileInfo::exists(fileIn(DataType::trash, "fresh.json")));
    // The second file is the one that was an hour short of 60 days; two days later it is past the
    // limit too. fresh.json is then only two days old.
    EXPECT_TRUE(later.contains("Purged 2 trash file(s)"));
}

TEST_F(PackageStoreTest, NamesThatWouldLeaveTheFolderAreRefusedBeforeAnythingIsWritten)
{
    // Run without an environment as well, where save() would otherwise just return false. The
    // throw shows that the name is checked before the environment is.
    for (bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared" : "no environment");
        if (prepared)
            prepare();
        // A store that merely cut the path off a name would turn "../x" into "x" and hit this
        // file, so its content is compared at the end.
        writeRaw(fileIn(DataType::outbox, "x.json"), "keep");
        const std::vector<std::string> before = filesBelow(m_tmp.path());
        for (const char* name : {"../x", "a/b", "", "..", "/etc/passwd", "x y", "..\\x", "ж"}) {
            SCOPED_TRACE(name);
            EXPECT_THROW(packages().save(DataType::outbox, name, Json::object()), std::runtime_error);
            EXPECT_THROW(packages().save(DataType::response, name, Json::object()), std::runtime_error);
            // The lower-level folder class must refuse the name by itself, since it can be used
            // without the package store.
            EXPECT_THROW(CardFolder(uidFolder()).save(DataType::outbox, name, Json::object()), std::runtime_error);
            EXPECT_THROW(packages().move(name, DataType::outbox, DataType::trash), std::runtime_error);
            EXPECT_THROW(packages().move(name, DataType::trash, DataType::outbox), std::runtime_error);
            EXPECT_THROW(packages().hasOutboxPackage(name), std::runtime_error);
        }
        EXPECT_EQ(filesBelow(m_tmp.path()), before);
        EXPECT_EQ(readRaw(fileIn(DataType::outbox, "x.json")), QByteArray("keep"));
    }
}

TEST_F(PackageStoreTest, AWriteThatCannotHappenThrows)
{
    struct Case {
        const char* name;
        // Gets the path of the outbox and puts it in a state where the save has to fail.
        std::function<void(const QString& outbox)> block;
        bool needsPermissions;
    };
    const std::vector<Case> cases = {
        { "read-only folder",
            [](const QString& outbox) {
                // The owner may still list and enter the folder but can create nothing in it.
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
        EXPECT_THROW(packages().save(DataType::outbox, "ABC-ABC-9", package("ABC-ABC-9").toJson()), std::runtime_error);
        // Undone for the next case; the preparation makes the folder again.
        const QString outbox = folder(DataType::outbox);
        // The order matters: write permission has to be back before the contents can be deleted.
        // QFile::remove() then takes away the file that replaced the folder and fails harmlessly
        // on a real folder, which removeRecursively() handles.
        QFile::setPermissions(outbox, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile::remove(outbox);
        QDir(outbox).removeRecursively();
    }
}

// A name without a dash has no counter and gives nullopt, which differs from a counter of 0. A
// dash followed by anything but a plain number is an error and throws.
TEST(PackageStoreNamesTest, InvoiceCounterIsTheNumberAfterTheLastDash)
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
        EXPECT_EQ(PackageStore::invoiceCounterFromName(c.name), c.counter);
    }
    // Only one ".json" comes off, so "12.json" is no number either.
    for (const char* name :
         {"A-x", "A-", "A-.json", "ABC-ABC-12.json.json", "A-12x", "A- 12", "A-+12", "A-99999999999999999999"}) {
        SCOPED_TRACE(name);
        // The whole rest must be digits. The usual C conversions would skip the blank in "A- 12",
        // accept the plus in "A-+12" and stop at the x in "A-12x". The last name has twenty nines,
        // more than a long long holds, and must throw instead of wrapping or saturating.
        EXPECT_THROW(PackageStore::invoiceCounterFromName(name), FormatError);
    }
}

} // namespace
