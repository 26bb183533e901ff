/*
 * Keeps small secret texts either in the platform keychain or in an owner-only JSON file, and
 * settles which of the two is used. The first operation on the selecting store looks for a
 * recorded choice, probes the keychain if there is none, records the result and builds the
 * backend; later operations go straight to that backend. Keychain jobs become awaitable steps with
 * a time-out, while file work and the choice record go through one shared worker thread. State
 * that must outlive a suspension is held by shared pointers copied into the coroutines and
 * callbacks.
 */
#include "services/storage/SecretStore.h"

#include "async/Files.h"
#include "async/Stream.h"
#include "base/Json.h"

#include <qt6keychain/keychain.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

// ---- keychain jobs -------------------------------------------------------------------

// co_await JobWait(...): starts the job and resumes when it has finished (true) or when
// the time-out has passed (false). A job that finishes late deletes itself.
class JobWait final {
public:
    // Holds the scheduler by plain pointer, so the awaiting coroutine must keep it alive; the
    // keychain methods do so with a local shared pointer.
    JobWait(QKeychain::Job* job, Scheduler& scheduler, std::chrono::milliseconds timeout)
        : m_job(job), m_scheduler(&scheduler), m_timeout(timeout), m_state(std::make_shared<State>())
    {
    }

    bool await_ready() const noexcept { return false; }
    // Returns false to go on at once when the job has already ended, and true to stay suspended
    // until end() resumes the handle.
    bool await_suspend(std::coroutine_handle<> handle)
    {
        // The callbacks get their own reference, because after a time-out the coroutine and this
        // object may be gone while the job still runs.
        const auto state = m_state;
        state->handle = handle;
        QObject::connect(m_job, &QKeychain::Job::finished, m_job, [state](QKeychain::Job*) {
            state->timer.cancel();
            state->end(true);
        });
        // Set before the job starts, so that a job finishing inside start() finds a timer to
        // cancel.
        state->timer = m_scheduler->start(m_timeout, [state] { state->end(false); });
        m_job->start();
        if (state->done) // finished inside start()
            return false;
        // Until this is set, end() only notes the result; from here on it resumes the coroutine.
        // Resuming earlier as well as returning false would run the coroutine twice.
        state->suspended = true;
        return true;
    }
    bool await_resume() const noexcept { return m_state->finished; }

private:
    struct State {
        std::coroutine_handle<> handle;
        TimerHandle timer;
        bool suspended = false;
        bool done = false;
        bool finished = false;
        void end(bool ok)
        {
            // Both the job and the timer can get here and the first one decides: a job that
            // finishes after the time-out leaves finished at false.
            if (done)
                return;
            done = true;
            finished = ok;
            if (suspended)
                handle.resume();
        }
    };
    QKeychain::Job* m_job;
    Scheduler* m_scheduler;
    std::chrono::milliseconds m_timeout;
    std::shared_ptr<State> m_state;
};

std::runtime_error keychainTimeout(std::chrono::milliseconds timeout)
{
    return std::runtime_error("The keychain did not answer within " + std::to_string(timeout.count()) + " ms");
}

std::runtime_error keychainError(const QKeychain::Job& job)
{
    return std::runtime_error("Keychain error " + std::to_string(static_cast<int>(job.error())) + ": "
                              + job.errorString().toStdString());
}

// ---- file store ------------------------------------------------------------------------

// One thread for all file-store work, so that read-modify-write steps run in call order.
QThreadPool* fileStoreThread()
{
    // The pool is made at the first use and shared by all file stores and by the reading and
    // writing of the choice record.
    static QThreadPool* const one = addProgramWorkers(1);
    return one;
}

template <typename Fn>
auto onFileStoreThread(Fn fn) -> Task<std::invoke_result_t<Fn>>
{
    return runOnWorker(fileStoreThread(), std::move(fn));
}

[[noreturn]] void failWithErrno(const std::string& what, const QString& path)
{
    throw std::runtime_error(what + " " + path.toStdString() + ": " + std::strerror(errno));
}

bool fileExists(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        return true;
    // Only "no such file" counts as absent. Another failure, such as a denied permission, throws,
    // so that a store that cannot be inspected is not taken for an empty one.
    if (errno == ENOENT)
        return false;
    failWithErrno("Cannot inspect", path);
}

void ensurePrivateFolder(const QString& folder)
{
    if (!QDir().mkpath(folder))
        throw std::runtime_error("Cannot create folder " + folder.toStdString());
    const QByteArray name = QFile::encodeName(folder);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        failWithErrno("Cannot inspect", folder);
    // Only the last folder of the path is tightened, not the parents that mkpath may have created.
    // A folder with mode 0755 is changed to 0700; one already at 0700 is left alone.
    if ((info.st_mode & 0777) != 0700 && ::chmod(name.constData(), 0700) != 0)
        failWithErrno("Cannot make private", folder);
}

// The entries of the file; an absent file holds none. A file that is there but does not
// hold a JSON object of texts fails the read, so that it is never taken for an empty
// store and overwritten. The message never quotes the content.
Json loadEntries(const QString& path)
{
    if (!fileExists(path))
        return Json::object();
    const QByteArray bytes = readFileWhole(path);
    const auto doc = json::tryParse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!doc || !doc->is_object() || !json::isTextMap(*doc))
        throw std::runtime_error("The secure store file " + path.toStdString() + " is not readable");
    return *doc;
}

void saveEntries(const QString& path, const Json& entries)
{
    ensurePrivateFolder(QFileInfo(path).absolutePath());
    // The sibling is created owner-only before anything is written into it; a leftover
    // of a crash is truncated and made owner-only too.
    const QString tmp = path + QStringLiteral(".tmp");
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, so the truncation cannot
    // hit a file elsewhere.
    const int fd = ::open(QFile::encodeName(tmp).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0)
        failWithErrno("Cannot create", tmp);
    // The mode given to open() counts only for a newly created file and is narrowed by the umask;
    // this call sets 0600 on a leftover too.
    const bool privateMode = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!privateMode)
        failWithErrno("Cannot make private", tmp);
    writeFileWhole(path, QByteArray::fromStdString(json::write(entries)));
}

std::optional<std::string> readEntry(const QString& path, const std::string& key)
{
    const Json entries = loadEntries(path);
    const auto it = entries.find(key);
    if (it == entries.end())
        return std::nullopt;
    // The conversion to text cannot meet another type, because loadEntries has refused files with
    // values that are not texts.
    return it->get<std::string>();
}

// These words are also the content of the record file, so changing one makes existing records
// unrecognised.
const char* kindName(SecretStoreKind kind)
{
    return kind == SecretStoreKind::keychain ? "keychain" : "file";
}

} // namespace

// ---- KeychainSecretStore -------------------------------------------------------------------

KeychainSecretStore::KeychainSecretStore(std::shared_ptr<Scheduler> scheduler, std::chrono::milliseconds timeout,
                                         QString service)
    : m_scheduler(std::move(scheduler)), m_timeout(timeout), m_service(std::move(service))
{
}

Task<std::optional<std::string>> KeychainSecretStore::read(std::string key)
{
    // Copied into the coroutine frame: the waiter has only a plain pointer to the scheduler, and
    // this store may be destroyed during the wait.
    const auto scheduler = m_scheduler;
    const auto timeout = m_timeout;
    auto* job = new QKeychain::ReadPasswordJob(m_service);
    job->setAutoDelete(true);
    job->setKey(QString::fromStdString(key));
    // The job deletes itself only after the loop has run again: it is still there below.
    JobWait finished(job, *scheduler, timeout);
    if (!co_await finished)
        throw keychainTimeout(timeout);
    // Tested before the general error check, since an absent entry is an ordinary result here and
    // not a failure.
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw keychainError(*job);
    co_return job->textData().toStdString();
}

Task<> KeychainSecretStore::write(std::string key, std::string value)
{
    const auto scheduler = m_scheduler;
    const auto timeout = m_timeout;
    auto* job = new QKeychain::WritePasswordJob(m_service);
    job->setAutoDelete(true);
    job->setKey(QString::fromStdString(key));
    job->setTextData(QString::fromStdString(value));
    JobWait finished(job, *scheduler, timeout);
    // The time-out ends the wait, not the job: the keychain may still store the value after the
    // caller has received the error.
    if (!co_await finished)
        throw keychainTimeout(timeout);
    if (job->error() != QKeychain::NoError)
        throw keychainError(*job);
}

Task<> KeychainSecretStore::remove(std::string key)
{
    const auto scheduler = m_scheduler;
    const auto timeout = m_timeout;
    auto* job = new QKeychain::DeletePasswordJob(m_service);
    job->setAutoDelete(true);
    job->setKey(QString::fromStdString(key));
    JobWait finished(job, *scheduler, timeout);
    if (!co_await finished)
        throw keychainTimeout(timeout);
    // An absent entry counts as removed, as the interface promises.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw keychainError(*job);
}

Task<bool> secretServiceReachable(std::shared_ptr<Scheduler> scheduler, std::chrono::milliseconds timeout)
{
    // A local of the coroutine, so it lives until the awaited read has ended.
    KeychainSecretStore probe(std::move(scheduler), timeout);
    try {
        // The value read is dropped. Finding no entry returns normally and so proves that a
        // service answered; only an exception leads to false.
        co_await probe.read(secret_store::kProbeKey);
        co_return true;
    } catch (const std::exception& e) {
        qInfo().noquote() << QStringLiteral("No Secret Service answered:") << QString::fromStdString(e.what());
    }
    co_return false;
}

// ---- FileSecretStore --------------------------------------------------------------------------

FileSecretStore::FileSecretStore(QString path) : m_path(std::move(path))
{
}

// The work is a named local, never a temporary in the co_await expression: GCC 12
// destroys such a temporary's captures twice.
Task<std::optional<std::string>> FileSecretStore::read(std::string key)
{
    auto work = [path = m_path, key = std::move(key)] { return readEntry(path, key); };
    co_return co_await onFileStoreThread(std::move(work));
}

Task<> FileSecretStore::write(std::string key, std::string value)
{
    // Loading, changing and saving form one job on the single thread. With writes of "a" and "b"
    // queued together, the second loads a file that already holds "a", so neither is lost. An
    // unreadable file throws in loadEntries, before anything is saved.
    auto work = [path = m_path, key = std::move(key), value = std::move(value)] {
        Json entries = loadEntries(path);
        entries[key] = value;
        saveEntries(path, entries);
    };
    co_await onFileStoreThread(std::move(work));
}

Task<> FileSecretStore::remove(std::string key)
{
    auto work = [path = m_path, key = std::move(key)] {
        Json entries = loadEntries(path);
        // Removing an absent key leaves the disk untouched, so it does not create a store file
        // where there was none.
        if (entries.erase(key) > 0)
            saveEntries(path, entries);
    };
    co_await onFileStoreThread(std::move(work));
}

QString defaultSecretStoreFolder()
{
    // Qt builds this path from the organisation and application names, so they must be set before
    // the first call; a later change would lead to another folder.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// ---- selection -----------------------------------------------------------------------------------

SecretStoreKind chooseSecretStore(std::optional<SecretStoreKind> recorded, bool secretServiceReachable)
{
    // A recorded keychain is kept even if no service answers now: operations then fail with an
    // error instead of finding an empty file store.
    if (recorded)
        return *recorded;
    return secretServiceReachable ? SecretStoreKind::keychain : SecretStoreKind::file;
}

std::optional<SecretStoreKind> recordedSecretStore(const QString& folder)
{
    try {
        const QString record = folder + QLatin1Char('/') + QString::fromLatin1(secret_store::kBackendRecordName);
        if (fileExists(record)) {
            // Trimmed so that a record ending in a line break still matches. Unknown text matches
            // neither kind and falls through to the check for the store file.
            const QByteArray text = readFileWhole(record).trimmed();
            for (const auto kind : {SecretStoreKind::keychain, SecretStoreKind::file})
                if (text == kindName(kind))
                    return kind;
        }
        if (fileExists(folder + QLatin1Char('/') + QString::fromLatin1(secret_store::kFileName)))
            return SecretStoreKind::file;
    } catch (const std::exception& e) {
        // A failure while looking, even at the record alone, ends the search with no choice; the
        // caller then probes.
        qWarning().noquote() << QStringLiteral("Cannot read the secure store record:")
                             << QString::fromStdString(e.what());
    }
    return std::nullopt;
}

void recordSecretStore(const QString& folder, SecretStoreKind kind)
{
    // The folder may not exist yet, as this can run before the first entry is saved.
    ensurePrivateFolder(folder);
    writeFileWhole(folder + QLatin1Char('/') + QString::fromLatin1(secret_store::kBackendRecordName),
                   QByteArray(kindName(kind)));
}

void SingleFlight::finish()
{
    // Cleared before the waiters run, so that they see the load as ended. The list is swapped out
    // first, so a waiter that has to wait again joins a fresh list. Posting to the loop keeps
    // waiters from running inside the guard's destructor.
    m_running = false;
    for (const auto waiter : std::exchange(m_waiters, {}))
        detail::postToLoop([waiter] { waiter.resume(); });
}

// Shared by the store and its running coroutines, so a selection under way survives the
// destruction of the store. A set backend marks the selection as complete.
struct SelectingSecretStore::State {
    QString folder;
    Probe probe;
    Factory factory;
    std::optional<SecretStoreKind> kind;
    std::shared_ptr<SecretStore> backend;
    SingleFlight flight;
};

SelectingSecretStore::SelectingSecretStore(QString folder, Probe probe, Factory factory)
    : m_state(std::make_shared<State>())
{
    m_state->folder = std::move(folder);
    m_state->probe = std::move(probe);
    m_state->factory = std::move(factory);
}

std::optional<SecretStoreKind> SelectingSecretStore::chosen() const
{
    return m_state->kind;
}

// co_return of a member copies explicitly: QCoro moves from a non-const lvalue.
Task<std::shared_ptr<SecretStore>> SelectingSecretStore::backend(std::shared_ptr<State> state)
{
    // Checked again after each wake-up, because the load waited for may have failed. The first
    // waiter to resume then finds no backend and no running load and starts its own; the others
    // wait for that one.
    while (!state->backend && state->flight.running())
        co_await state->flight.wait();
    if (state->backend)
        co_return std::shared_ptr<SecretStore>(state->backend);

    // No suspension lies between the check above and this line, so two callers cannot both start.
    // The guard also goes on an exception, which releases the waiters.
    const auto guard = state->flight.begin();
    const QString folder = state->folder;
    auto readRecord = [folder] { return recordedSecretStore(folder); };
    const auto recorded = co_await onFileStoreThread(std::move(readRecord));
    bool reachable = false;
    // The probe can cost its whole time-out, so it runs only when nothing is recorded. A probe
    // that throws counts as unreachable.
    if (!recorded) {
        try {
            reachable = co_await state->probe();
        } catch (...) {
            reachable = false;
        }
    }
    const SecretStoreKind kind = chooseSecretStore(recorded, reachable);
    // The record is written before the backend takes its first entry. If that fails, the choice
    // still holds for this store and a later start chooses again. A choice inferred from the store
    // file alone counts as recorded and gets no record file.
    if (!recorded) {
        try {
            auto writeRecord = [folder, kind] { recordSecretStore(folder, kind); };
            co_await onFileStoreThread(std::move(writeRecord));
        } catch (const std::exception& e) {
            qWarning().noquote() << QStringLiteral("Cannot record the secure store backend:")
                                 << QString::fromStdString(e.what());
        }
    }
    qInfo().noquote() << QStringLiteral("Secure store backend:") << QString::fromLatin1(kindName(kind));
    state->kind = kind;
    state->backend = state->factory(kind);
    co_return std::shared_ptr<SecretStore>(state->backend);
}

Task<std::optional<std::string>> SelectingSecretStore::read(std::string key)
{
    // The local pointer keeps the backend alive during the operation, and this object is not used
    // after the first suspension.
    const auto store = co_await backend(m_state);
    co_return co_await store->read(std::move(key));
}

Task<> SelectingSecretStore::write(std::string key, std::string value)
{
    const auto store = co_await backend(m_state);
    co_await store->write(std::move(key), std::move(value));
}

Task<> SelectingSecretStore::remove(std::string key)
{
    const auto store = co_await backend(m_state);
    co_await store->remove(std::move(key));
}

std::shared_ptr<SecretStore> defaultSecretStore(std::shared_ptr<Scheduler> scheduler)
{
    const QString folder = defaultSecretStoreFolder();
    // Nothing is probed or opened here; that waits for the first operation. The probe uses its own
    // short time-out of 2 s, while the keychain backend allows 15 s for each operation.
    return std::make_shared<SelectingSecretStore>(
        folder, [scheduler]() -> Task<bool> { return secretServiceReachable(scheduler); },
        [scheduler, folder](SecretStoreKind kind) -> std::shared_ptr<SecretStore> {
            if (kind == SecretStoreKind::keychain)
                return std::make_shared<KeychainSecretStore>(scheduler);
            return std::make_shared<FileSecretStore>(folder + QLatin1Char('/')
                                                     + QString::fromLatin1(secret_store::kFileName));
        });
}

} // namespace orvane
