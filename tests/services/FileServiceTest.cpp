/*
 * Checks the file service on real files in a temporary folder: creating files and folders,
 * replacing, moving and deleting them, and refusing names that lead out of their folder. The
 * fixture's service has its base in a subfolder that does not exist beforehand, and most tests
 * pass a folder of their own beside it. Results are read back from disk rather than taken from the
 * service. The remaining tests cover the helpers that decide which names are safe and where
 * exports go.
 */
#include "services/storage/FileService.h"
#include "async/Files.h"
#include "base/Errors.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

using namespace orvane;

namespace {

using test::writeRaw;

class FileServiceTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works on an empty base
    // path.
    void SetUp() override { ASSERT_TRUE(m_tmp.isValid()); }
    QString base() const { return m_tmp.path() + QStringLiteral("/support"); }
    QString data() const { return base() + QStringLiteral("/ORVD"); }

    // Must stay ahead of m_files, whose initialiser calls base() and so reads m_tmp.
    QTemporaryDir m_tmp;
    FileService m_files{base()};
};

TEST_F(FileServiceTest, DataFolderSitsUnderTheSupportFolderWhichIsCreated)
{
    EXPECT_EQ(m_files.getDataDirectory(), data());
    EXPECT_TRUE(QFileInfo(base()).isDir());
    // Construction creates the support folder but not the data folder, which appears when
    // something is first put in it.
    EXPECT_FALSE(QFileInfo::exists(data()));
}

TEST_F(FileServiceTest, GetFileCreatesMissingFoldersAndAnEmptyFileButKeepsAnExistingOne)
{
    const QString file = m_files.getFile(QStringLiteral("a.txt"), m_tmp.path() + QStringLiteral("/x/y"));
    EXPECT_EQ(file, m_tmp.path() + QStringLiteral("/x/y/a.txt"));
    EXPECT_TRUE(QFileInfo(file).isFile());
    EXPECT_EQ(QFileInfo(file).size(), 0);

    writeRaw(file, "kept");
    // Asking for an existing file again must not truncate it.
    m_files.getFile(QStringLiteral("a.txt"), m_tmp.path() + QStringLiteral("/x/y"));
    EXPECT_EQ(readFileWhole(file), QByteArray("kept"));

    // Without a folder argument the name is placed in the data folder, which is created on this
    // first use.
    EXPECT_EQ(m_files.getFile(QStringLiteral("b")), data() + QStringLiteral("/b"));
    EXPECT_TRUE(QFileInfo(data() + QStringLiteral("/b")).isFile());
}

TEST_F(FileServiceTest, GetDirectoryCreatesTheFolderWithItsParents)
{
    EXPECT_EQ(m_files.getDirectory(QStringLiteral("env")), data() + QStringLiteral("/env"));
    EXPECT_TRUE(QFileInfo(data() + QStringLiteral("/env")).isDir());
    const QString nested = m_files.getDirectory(QStringLiteral("c"), m_tmp.path() + QStringLiteral("/a/b"));
    EXPECT_TRUE(QFileInfo(nested).isDir());
}

TEST_F(FileServiceTest, SavesReplaceTheWholeFileAndLeaveNoTemporaryBehind)
{
    const QString file = m_tmp.path() + QStringLiteral("/new/f.json");
    // The first text is the longest on purpose: if a later save merely wrote over it, its tail
    // would remain. The folder "new" is created by the save.
    m_files.saveText(file, "a much longer text than what follows");
    m_files.saveJson(file, Json{{"a", 1}, {"r", 20.0}});
    // The whole-valued 20.0 keeps its decimal part and is not shortened to 20.
    EXPECT_EQ(readFileWhole(file), QByteArray(R"({"a":1,"r":20.0})"));
    m_files.saveText(file, "xy");
    EXPECT_EQ(readFileWhole(file), QByteArray("xy"));
    EXPECT_FALSE(QFileInfo::exists(file + QStringLiteral(".tmp")));
}

TEST_F(FileServiceTest, SaveFailurePropagates)
{
    // A folder where the file should be: the rename onto it fails.
    const QString blocked = m_tmp.path() + QStringLiteral("/blocked");
    QDir().mkpath(blocked);
    EXPECT_THROW(m_files.saveText(blocked, "x"), std::runtime_error);
}

TEST_F(FileServiceTest, MoveFileReplacesTheTargetAndRemovesTheSource)
{
    const QString from = m_tmp.path() + QStringLiteral("/outbox");
    const QString to = m_tmp.path() + QStringLiteral("/sent");
    writeRaw(from + QStringLiteral("/p.json"), "new");
    // Longer than the new content, so leftovers of the old target would show.
    writeRaw(to + QStringLiteral("/p.json"), "old and longer");
    m_files.moveFile(QStringLiteral("p.json"), from, to);
    EXPECT_EQ(readFileWhole(to + QStringLiteral("/p.json")), QByteArray("new"));
    EXPECT_FALSE(QFileInfo::exists(from + QStringLiteral("/p.json")));

    // A missing source is skipped, not an error.
    EXPECT_NO_THROW(m_files.moveFile(QStringLiteral("gone.json"), from, to));
    // A skipped move must not leave an empty target behind.
    EXPECT_FALSE(QFileInfo::exists(to + QStringLiteral("/gone.json")));
}

TEST_F(FileServiceTest, MoveFailureNamesTheFile)
{
    const QString from = m_tmp.path() + QStringLiteral("/outbox");
    writeRaw(from + QStringLiteral("/p.json"), "x");
    const QString blockedTarget = m_tmp.path() + QStringLiteral("/sent");
    // A folder already bears the target's name, so the file cannot be renamed onto it.
    QDir().mkpath(blockedTarget + QStringLiteral("/p.json"));
    try {
        m_files.moveFile(QStringLiteral("p.json"), from, blockedTarget);
        // Needed because a move that did not throw would otherwise let the test pass.
        FAIL() << "move onto a folder succeeded";
    } catch (const std::runtime_error& e) {
        // Only the start is compared; what follows the file name is the cause, whose wording is
        // left open.
        EXPECT_TRUE(std::string(e.what()).starts_with(std::string(file_text::kFailedToMoveFile) + "p.json: "));
    }
    // After a failed move the source is still in place, so the move can be tried again.
    EXPECT_TRUE(QFileInfo(from + QStringLiteral("/p.json")).isFile());
}

TEST_F(FileServiceTest, DeleteFileInFolderRemovesOnlyAnExistingFile)
{
    writeRaw(m_tmp.path() + QStringLiteral("/t/a"), "x");
    m_files.deleteFileInFolder(QStringLiteral("a"), m_tmp.path() + QStringLiteral("/t"));
    EXPECT_FALSE(QFileInfo::exists(m_tmp.path() + QStringLiteral("/t/a")));
    EXPECT_NO_THROW(m_files.deleteFileInFolder(QStringLiteral("a"), m_tmp.path() + QStringLiteral("/t")));
}

TEST_F(FileServiceTest, NamesThatLeaveTheirFolderAreRefusedEverywhere)
{
    const QString folder = m_tmp.path() + QStringLiteral("/in");
    writeRaw(m_tmp.path() + QStringLiteral("/victim"), "x");
    // From "in", the third name goes down to "in/a" and up twice, which ends at the same victim as
    // the first. The empty name would mean the folder itself.
    for (const char* name : {"../victim", "/etc/passwd", "a/../../victim", ""}) {
        SCOPED_TRACE(name);
        const QString n = QString::fromUtf8(name);
        EXPECT_THROW(m_files.getFile(n, folder), ArgumentError);
        EXPECT_THROW(m_files.getDirectory(n, folder), ArgumentError);
        EXPECT_THROW(m_files.moveFile(n, folder, folder), ArgumentError);
        EXPECT_THROW(m_files.deleteFileInFolder(n, folder), ArgumentError);
    }
    EXPECT_TRUE(QFileInfo(m_tmp.path() + QStringLiteral("/victim")).isFile());
}

TEST(SafeNameTest, OnlyOnePlainComponentIsSafe)
{
    struct Case {
        std::string name;
        bool safe;
    };
    // "..." is an ordinary name, unlike "." and "..". The name with a NUL byte needs its explicit
    // length 3, as the literal would otherwise end after "a". The last two rows sit on either side
    // of the length limit.
    const Case cases[] = {
        {"AB12cd34", true},
        {"api.sandbox.example.rs", true},
        {"a_b-c.d", true},
        {"...", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"a\\b", false},
        {"a b", false},
        {"host:8443", false},
        {"ä", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {std::string(kMaxSafeNameLength, 'x'), true},
        {std::string(kMaxSafeNameLength + 1, 'x'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSafeName(c.name), c.safe);
    }
}

TEST(SafeNameTest, AnyTextBecomesOneComponent)
{
    struct Case {
        std::string text;
        std::string name;
        bool safe;
    };
    // Each byte outside the allowed set becomes one underscore, so "ž", two bytes in UTF-8, gives
    // two. Dots stay, which is why ".." and the empty text come back unchanged and unsafe: callers
    // still have to check the result with isSafeName().
    const Case cases[] = {
        {"n/a", "n_a", true},
        {"host:8443/x", "host_8443_x", true},
        {"api.example.rs", "api.example.rs", true},
        {"a/../../b", "a_.._.._b", true},
        {"../", ".._", true},
        {"..", "..", false},
        {"", "", false},
        {"ž", "__", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string name = safeNameFrom(c.text);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(isSafeName(name), c.safe);
        EXPECT_EQ(name.find('/'), std::string::npos);
    }
}

} // namespace

TEST_F(FileServiceTest, ExportsGoToDownloadsWhenItExistsElseToTheDocumentsFolder)
{
    const QString documents = m_tmp.path() + QStringLiteral("/Documents");
    const QString downloads = m_tmp.path() + QStringLiteral("/Downloads");
    // The documents folder is returned although it does not exist on disk either; only the
    // downloads folder is checked.
    EXPECT_EQ(chooseExportDirectory(downloads, documents), documents); // named, not on disk
    EXPECT_EQ(chooseExportDirectory(QString(), documents), documents); // not named
    writeRaw(downloads, "a file, not a folder");
    EXPECT_EQ(chooseExportDirectory(downloads, documents), documents);
    // The plain file has to go before a folder of the same name can be made.
    ASSERT_TRUE(QFile::remove(downloads));
    ASSERT_TRUE(QDir().mkpath(downloads));
    // The trailing slash is dropped from the result.
    EXPECT_EQ(chooseExportDirectory(downloads + QStringLiteral("/"), documents), downloads);
}
