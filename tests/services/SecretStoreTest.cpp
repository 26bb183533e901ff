#include "services/storage/SecretStore.h"

#include "async/Stream.h"
#include "support/RunTask.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

using namespace orvane;

namespace {

// Masking with 0777 drops the file type bits, leaving a value that compares directly with 0600 or
// 0700. If stat fails, the test is marked failed and the zeroed struct gives 0.
int modeOf(const QString& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return static_cast<int>(info.st_mode & 0777);
}

// Writes the file and gives it the permission bits.
void writeWithMode(const QString& path, const QByteArray& bytes, int mode = 0644)
{
    QFile file(path);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
}

// Reads the bytes past the store, so a test can prove that a refused operation left the file as it
// was.
QByteArray readRaw(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// The members are initialised in the order of declaration: folder is built from dir, and path from
// folder, so this order must stay. The temporary directory and everything in it go away with the
// fixture.
class FileSecretStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // A folder the store has to create itself.
    QString folder = dir.path() + QStringLiteral("/data/orvane");
    QString path = folder + QStringLiteral("/secure-store.json");

    std::optional<std::string> read(FileSecretStore& store, const std::string& key)
    {
        return test::runTask(store.read(key));
    }
};

TEST_F(FileSecretStoreTest, KeepsRemovesAndAnswersNoneForAbsentKeys)
{
    FileSecretStore store(path);
    EXPECT_EQ(read(store, "a"), std::nullopt) << "no file yet";
    test::runTask(store.write("a", "1"));
    test::runTask(store.write("b", "zwei"));
    // Writing a stored key again replaces its value and must leave "b" alone, as must the removal
    // below.
    test::runTask(store.write("a", "one"));
    EXPECT_EQ(read(store, "a"), "one");
    EXPECT_EQ(read(store, "b"), "zwei");
    test::runTask(store.remove("a"));
    EXPECT_EQ(read(store, "a"), std::nullopt);
    EXPECT_EQ(read(store, "b"), "zwei");
    EXPECT_NO_THROW(test::runTask(store.remove("never-stored")));
}

TEST_F(FileSecretStoreTest, FileAndFolderAreOwnerOnly)
{
    FileSecretStore store(path);
    test::runTask(store.write("k", "v"));
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(modeOf(folder), 0700);

    // A folder that already exists with wider rights is narrowed at the next write.
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    test::runTask(store.write("k", "w"));
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(path), 0600);
}

TEST_F(FileSecretStoreTest, InstancesOnOnePathSeeEachOthersWrites)
{
    FileSecretStore first(path);
    FileSecretStore second(path);
    test::runTask(first.write("a", "from first"));
    EXPECT_EQ(read(second, "a"), "from first");
    test::runTask(second.write("b", "from second"));
    // The first one's next change keeps what the second wrote.
    test::runTask(first.write("c", "again first"));
    // A third store starts from the file alone, so it shows what was really written and not what
    // an earlier object might remember.
    FileSecretStore later(path);
    EXPECT_EQ(read(later, "a"), "from first");
    EXPECT_EQ(read(later, "b"), "from second");
    EXPECT_EQ(read(later, "c"), "again first");
}

TEST_F(FileSecretStoreTest, LeftoverTemporaryFileOfACrashDoesNoHarm)
{
    FileSecretStore store(path);
    test::runTask(store.write("k", "kept"));
    // Half a JSON text with wide permissions: reading it as the store would fail, and carrying its
    // mode over to the real file would show up as 0644 in the check below.
    writeWithMode(path + QStringLiteral(".tmp"), "{\"half\": \"writ", 0644);

    EXPECT_EQ(read(store, "k"), "kept");
    test::runTask(store.write("n", "new"));
    EXPECT_EQ(read(store, "k"), "kept");
    EXPECT_EQ(read(store, "n"), "new");
    EXPECT_EQ(modeOf(path), 0600);
    // The write has to consume or delete the leftover, otherwise old bytes would stay beside the
    // store.
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".tmp")));
}

TEST_F(FileSecretStoreTest, UnreadableFileFailsInsteadOfCountingAsEmpty)
{
    // Each content either does not parse or has the wrong shape. The empty file belongs here too:
    // only a missing file counts as a store without entries.
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {
        {"not JSON", "{\"app_encryption_key\": \"SECRET-KEY-TEXT\""},
        {"a JSON list", "[\"SECRET-KEY-TEXT\"]"},
        {"a value that is no text", "{\"app_encryption_key\": 42, \"x\": \"SECRET-KEY-TEXT\"}"},
        {"an empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir().mkpath(folder);
        writeWithMode(path, c.content, 0600);
        // A new store for each case, so nothing learned from the previous content can influence
        // the result.
        FileSecretStore store(path);
        try {
            read(store, "app_encryption_key");
            ADD_FAILURE() << "read did not fail";
        } catch (const std::exception& e) {
            // The error may describe the problem but must not quote the file, since such messages
            // can end up in logs.
            EXPECT_EQ(std::string(e.what()).find("SECRET-KEY-TEXT"), std::string::npos) << e.what();
        }
        // A write would otherwise replace every entry with just its own.
        EXPECT_ANY_THROW(test::runTask(store.write("k", "v")));
        EXPECT_ANY_THROW(test::runTask(store.remove("k")));
        // Byte equality shows that neither the refused write nor the refused removal touched the
        // file.
        EXPECT_EQ(readRaw(path), c.content);
    }
}

TEST(SecretStoreChoiceTest, RecordedChoiceWinsOverTheProbe)
{
    using K = SecretStoreKind;
    // Without a record the probe decides. With one the probe is ignored, even where it contradicts
    // the record: a recorded keychain stays the choice while unreachable, because switching would
    // hide the entries already stored there.
    const struct {
        std::optional<K> recorded;
        bool reachable;
        K expected;
    } cases[] = {
        {std::nullopt, true, K::keychain},
        {std::nullopt, false, K::file},
        {K::keychain, false, K::keychain},
        {K::file, true, K::file},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseSecretStore(c.recorded, c.reachable), c.expected)
            << "recorded " << (c.recorded ? static_cast<int>(*c.recorded) : -1) << ", reachable " << c.reachable;
}

TEST(SecretStoreChoiceTest, RecordIsReadFromTheFolder)
{
    // A record outranks an existing store file, and a store file alone counts as a choice of the
    // file backend. The record may end in a newline or not. An unknown word without a store file
    // gives no choice at all.
    const struct {
        const char* name;
        std::optional<QByteArray> record;
        bool fileStoreExists;
        std::optional<SecretStoreKind> expected;
    } cases[] = {
        {"empty folder", std::nullopt, false, std::nullopt},
        {"keychain recorded", QByteArray("keychain\n"), false, SecretStoreKind::keychain},
        {"file recorded", QByteArray("file"), false, SecretStoreKind::file},
        {"keychain recorded beside a file store", QByteArray("keychain"), true, SecretStoreKind::keychain},
        {"only a file store", std::nullopt, true, SecretStoreKind::file},
        {"unknown record", QByteArray("vault"), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        // An absent record means no file is created, which is a different case from an empty
        // record file.
        if (c.record)
            writeWithMode(dir.filePath(QString::fromLatin1(secret_store::kBackendRecordName)), *c.record);
        if (c.fileStoreExists)
            writeWithMode(dir.filePath(QString::fromLatin1(secret_store::kFileName)), "{}");
        EXPECT_EQ(recordedSecretStore(dir.path()), c.expected);
    }
}

// A store that answers at once and names itself.
class NamedStore final : public SecretStore {
public:
    // The answer to a read is the name and the key, so reading "k" from the store named "file"
    // gives "file:k" and shows which backend was asked.
    explicit NamedStore(std::string name) : m_name(std::move(name)) {}
    // The key is taken by value because a coroutine copies such parameters into its frame, while a
    // reference could dangle after a suspension.
    Task<std::optional<std::string>> read(std::string key) override { co_return m_name + ":" + key; }
    Task<> write(std::string, std::string) override { co_return; }
    Task<> remove(std::string) override { co_return; }

private:
    std::string m_name;
};

// Resumes the awaiting coroutine on the next pass of the event loop.
auto nextLoopPass()
{
    // Never ready, so the coroutine is suspended each time and its handle is queued on the event
    // loop. The coroutine frame must still exist when the loop reaches the queued call.
    struct Awaiter {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h)
        {
            detail::postToLoop([h] { h.resume(); });
        }
        void await_resume() const noexcept {}
    };
    return Awaiter{};
}

class SelectingSecretStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    int probes = 0;
    std::map<SecretStoreKind, int> made;

    std::shared_ptr<SelectingSecretStore> make(std::function<bool()> probeAnswer)
    {
        return make(dir.path(), probeAnswer);
    }
    // Builds the store with a counting probe and a counting backend factory. Both lambdas capture
    // the fixture, so the store must not outlive it. The probe is a coroutine lambda whose
    // captures live in the closure and not in the frame, so the closure has to last until the
    // probe ends.
    std::shared_ptr<SelectingSecretStore> make(const QString& folder, std::function<bool()> probeAnswer)
    {
        return std::make_shared<SelectingSecretStore>(
            folder,
            [this, probeAnswer]() -> Task<bool> {
                // Counted before the suspension, so a second overlapping probe would be seen. The
                // loop pass that follows keeps the answer open while other calls arrive.
                ++probes;
                co_await nextLoopPass();
                // An exception from probeAnswer becomes the failure of the probe task, which is
                // how the failing probe case works.
                co_return probeAnswer();
            },
            [this](SecretStoreKind kind) -> std::shared_ptr<SecretStore> {
                ++made[kind];
                return std::make_shared<NamedStore>(kind == SecretStoreKind::keychain ? "keychain" : "file");
            });
    }
};

TEST_F(SelectingSecretStoreTest, OverlappingFirstCallsProbeOnceAndShareTheBackend)
{
    auto store = make([] { return true; });
    // All three calls are made before any is awaited, so they meet a store that has not chosen
    // yet.
    auto a = store->read("a");
    auto b = store->read("b");
    auto c = store->read("c");
    const auto results = test::runTask([&]() -> Task<std::vector<std::optional<std::string>>> {
        std::vector<std::optional<std::string>> all;
        all.push_back(co_await a);
        all.push_back(co_await b);
        all.push_back(co_await c);
        co_return all;
    }());
    EXPECT_EQ(results, (std::vector<std::optional<std::string>>{"keychain:a", "keychain:b", "keychain:c"}));
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(made[SecretStoreKind::keychain], 1);
    EXPECT_EQ(store->chosen(), SecretStoreKind::keychain);
}

TEST_F(SelectingSecretStoreTest, ChoiceIsRecordedAndHoldsAtTheNextStart)
{
    // The temporary store lives until the end of this statement, which covers the whole run of the
    // read.
    test::runTask(make([] { return true; })->read("k"));
    EXPECT_EQ(recordedSecretStore(dir.path()), SecretStoreKind::keychain);

    // The Secret Service is slow on the next start: the entries stay where they are.
    probes = 0;
    // This probe would lead to the file backend if it were asked; "keychain:k" and a probe count
    // of 0 show that the record decided.
    auto next = make([] { return false; });
    EXPECT_EQ(test::runTask(next->read("k")), "keychain:k");
    EXPECT_EQ(probes, 0);
}

TEST_F(SelectingSecretStoreTest, FileStoreWithoutSecretService)
{
    const struct {
        const char* name;
        std::function<bool()> probe;
    } cases[] = {
        {"probe answers no", [] { return false; }},
        {"probe fails", []() -> bool { throw std::runtime_error("no session bus"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own folder: the choice recorded by the first would keep the second
        // from probing.
        QTemporaryDir folder;
        auto store = make(folder.path(), c.probe);
        EXPECT_EQ(test::runTask(store->read("k")), "file:k");
        EXPECT_EQ(recordedSecretStore(folder.path()), SecretStoreKind::file);
    }
}

} // namespace
