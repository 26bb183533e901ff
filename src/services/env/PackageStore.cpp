/*
 * Keeps the audit packages of one card as files, where the folder a file lies in is the state of
 * its package and progress is a move from one folder to another. The counts, the outbox listings
 * and the migration go through packageEntries, which hides half-written siblings; purging and
 * crash recovery list the raw files instead. Saving, moving and the lookups check a name before
 * they ask for the card folder, so a bad name fails even when no card is prepared. Migration,
 * recovery, purging and the audit clean-up catch errors per file, so one damaged file is logged
 * and the rest are still handled. No listing is cached: each call reads the disk again.
 */
#include "services/env/PackageStore.h"
#include "services/env/EnvServiceLog.h"
#include "services/env/EnvText.h"

#include "async/Files.h"
#include "base/Errors.h"
#include "fiscal/InvoiceResult.h"
#include "services/storage/FileService.h"

#include <QDir>
#include <QFile>

#include <array>
#include <charconv>
#include <set>
#include <stdexcept>

namespace orvane {

namespace {

using namespace env_log;

// Trash comes last. A conflict found in an earlier folder is put there under a name that already
// ends in ".json", so the later pass over trash skips it.
constexpr std::array<DataType, 5> kMigrationOrder = {DataType::outbox, DataType::sent, DataType::response,
                                                     DataType::bad, DataType::trash};

QString inFolder(const QString& folder, const QString& name)
{
    return folder + QLatin1Char('/') + name;
}

// The file entries of a folder (hidden ones too) in the order the file system gives.
QFileInfoList fileEntries(const QString& folder)
{
    return QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
}

// A writer's temporary sibling (writeFileWhole) left by a crash: not a package, and
// possibly the only complete copy of one, so it is neither renamed nor counted.
bool isWriterTemporary(const QFileInfo& entry)
{
    return entry.fileName().endsWith(QStringLiteral(".tmp"));
}

// Only the ".tmp" ending is filtered out: a package still stored under a bare name, without
// ".json", stays in the list and is counted and read like the others.
QFileInfoList packageEntries(const QString& folder)
{
    QFileInfoList entries = fileEntries(folder);
    entries.removeIf(isWriterTemporary);
    return entries;
}

// QFile::rename does not overwrite: an existing target makes it fail, and the caller gets an
// exception instead of losing a file.
void renameFile(const QString& from, const QString& to)
{
    QFile file(from);
    if (!file.rename(to))
        throw std::runtime_error("Cannot rename to " + to.toStdString() + ": " + file.errorString().toStdString());
}

void removeFile(const QString& path)
{
    QFile file(path);
    if (!file.remove())
        throw std::runtime_error("Cannot delete: " + file.errorString().toStdString());
}

// The files of the folder when it is one; 0 on failure.
int countIn(const QString& folder)
{
    try {
        // A missing folder counts as empty without a log line; only a failed listing reaches the
        // handler below.
        return QFileInfo(folder).isDir() ? static_cast<int>(packageEntries(folder).size()) : 0;
    } catch (const std::exception& e) {
        qCCritical(lcEnv).noquote() << logLine(env_text::kErrorCountingPackages, e.what());
        return 0;
    }
}

} // namespace

PackageStore::PackageStore(std::optional<QString> uidDirectory)
{
    // Without a directory m_folder stays empty, the state each public operation tests for before
    // it touches the disk.
    if (uidDirectory)
        m_folder.emplace(std::move(*uidDirectory));
}

QString PackageStore::folder(DataType type) const
{
    // Callers that should stay quiet without a card test m_folder first; the others rely on this
    // exception.
    if (!m_folder)
        throw std::runtime_error(env_text::kDataDirectoryNotFound);
    return m_folder->folder(type);
}

bool PackageStore::save(DataType type, const std::string& name, const Json& value) const
{
    // Called for its exception alone: the result is dropped, and the folder receives the name as
    // it was given.
    storedFileName(name);
    if (!m_folder)
        return false;
    m_folder->save(type, name, value);
    return true;
}

bool PackageStore::hasPackageOf(const std::string& invoiceNumber) const
{
    const QString name = storedFileName(invoiceNumber);
    if (!m_folder)
        return false;
    // The response folder is left out on purpose: it holds signed records, not packages, so a
    // record there does not mean that a package was made.
    for (DataType type : {DataType::outbox, DataType::sent, DataType::trash, DataType::bad})
        if (QFileInfo::exists(inFolder(m_folder->folder(type), name)))
            return true;
    return false;
}

void PackageStore::move(const std::string& name, DataType from, DataType to) const
{
    // The name is checked ahead of the folder test, so an unsafe one throws here even when there
    // is nothing to move.
    const QString fileName = storedFileName(name);
    if (!m_folder)
        return;
    // The move names no data folder of its own: any FileService moves alike.
    FileService().moveFile(fileName, folder(from), folder(to));
}

bool PackageStore::hasOutboxPackage(const std::string& name) const
{
    const QString fileName = storedFileName(name);
    // isFile, not exists: a directory that happens to bear the name is no package.
    return m_folder && QFileInfo(inFolder(folder(DataType::outbox), fileName)).isFile();
}

std::vector<AuditPackage> PackageStore::outboxPackages() const
{
    if (!m_folder) {
        qCWarning(lcEnv).noquote() << QString::fromUtf8(env_text::kNoUidFolderForOutbox);
        return {};
    }
    std::vector<AuditPackage> packages;
    // Two levels of handling: the inner one drops a single unreadable file and goes on, the outer
    // one covers finding and listing the folder and gives up with an empty result.
    try {
        const QString outbox = folder(DataType::outbox);
        if (!QFileInfo(outbox).isDir()) {
            qCInfo(lcEnv).noquote() << QString::fromUtf8(env_text::kNoOutboxFolder);
            return {};
        }
        for (const QFileInfo& entry : packageEntries(outbox)) {
            try {
                const auto parsed = json::tryParse(readFileWhole(entry.filePath()).toStdString());
                if (!parsed)
                    throw FormatError("not valid JSON");
                packages.push_back(AuditPackage::fromJson(*parsed));
            } catch (const std::exception& e) {
                qCCritical(lcEnv).noquote() << QString::fromUtf8(env_text::kErrorReadingPackage) + entry.filePath()
                        + QStringLiteral(": ") + qs(e.what());
            }
        }
    } catch (const std::exception& e) {
        qCCritical(lcEnv).noquote() << logLine(env_text::kErrorGettingPackages, e.what());
        return {};
    }
    // The number logged is that of the packages parsed, which is lower than countOutbox() when
    // some files were skipped.
    qCInfo(lcEnv).noquote() << QString::fromUtf8(env_text::kFoundPackages) + QString::number(packages.size())
            + QString::fromUtf8(env_text::kFoundPackagesEnd);
    return packages;
}

int PackageStore::countOutbox() const
{
    return m_folder ? countIn(m_folder->folder(DataType::outbox)) : 0;
}

int PackageStore::countBad() const
{
    return m_folder ? countIn(m_folder->folder(DataType::bad)) : 0;
}

std::int64_t PackageStore::outboxSize() const
{
    std::int64_t total = 0;
    try {
        // A failure part way gives 0, not the sum so far, so a partial size is never returned.
        for (const QFileInfo& entry : outboxEntries())
            total += entry.size();
    } catch (const std::exception& e) {
        qCCritical(lcEnv).noquote() << logLine(env_text::kErrorSizingOutbox, e.what());
        return 0;
    }
    return total;
}

QFileInfoList PackageStore::outboxEntries() const
{
    if (!m_folder)
        return {};
    const QString outbox = folder(DataType::outbox);
    return QFileInfo(outbox).isDir() ? packageEntries(outbox) : QFileInfoList{};
}

void PackageStore::purgeTrash(const Clock& clock) const
{
    if (!m_folder)
        return;
    const QString trash = folder(DataType::trash);
    if (!QFileInfo(trash).isDir())
        return;
    // The clock's microseconds are cut to milliseconds to match the file times. 60 days are
    // 5,184,000,000 ms; a file modified exactly at the cutoff is kept, one a millisecond older
    // goes.
    const std::int64_t cutoffMs = clock.nowUtc().epochMicros() / 1000
        - std::chrono::duration_cast<std::chrono::milliseconds>(kTrashRetention).count();
    int purged = 0;
    // The raw listing is used, so writer temporaries that have aged in trash are deleted too. Age
    // is the file's modification time, not the time it reached the trash.
    for (const QFileInfo& entry : fileEntries(trash)) {
        try {
            if (entry.lastModified().toMSecsSinceEpoch() >= cutoffMs)
                continue;
            removeFile(entry.filePath());
            ++purged;
        } catch (const std::exception& e) {
            qCCritical(lcEnv).noquote() << QString::fromUtf8(env_text::kErrorPurgingTrash) + entry.filePath()
                    + QStringLiteral(": ") + qs(e.what());
        }
    }
    if (purged > 0)
        qCInfo(lcEnv).noquote() << QString::fromUtf8(env_text::kPurged) + QString::number(purged)
                + QString::fromUtf8(env_text::kPurgedEnd) + QString::number(kTrashRetention.count())
                + QString::fromUtf8(env_text::kPurgedDays);
}

void PackageStore::migrateLegacyPackageFiles() const
{
    if (!m_folder)
        return;
    for (DataType type : kMigrationOrder) {
        // The list is taken before the first rename, so a file renamed during the loop is not met
        // again under its new name.
        for (const QFileInfo& entry : packageEntries(folder(type))) {
            if (entry.fileName().endsWith(QStringLiteral(".json")))
                continue;
            try {
                migrateLegacyPackageFile(entry.filePath());
            } catch (const std::exception& e) {
                qCCritical(lcEnv).noquote() << QString::fromUtf8(env_text::kFailedToMigrate) + entry.filePath()
                        + QStringLiteral(": ") + qs(e.what());
            }
        }
    }
}

// Settles one file without ".json" in three ways. For "A-7": no "A-7.json" beside it, and it is
// renamed; an identical "A-7.json", and the bare copy is deleted; a different one, and the bare
// copy goes to trash as "A-7.conflict.json" while "A-7.json" stays where it is.
void PackageStore::migrateLegacyPackageFile(const QString& path) const
{
    const QString target = path + QStringLiteral(".json");
    if (!QFileInfo::exists(target)) {
        renameFile(path, target);
        return;
    }
    // The comparison is byte for byte: the same JSON with other spacing counts as different, and
    // both copies are then kept.
    if (readFileWhole(path) == readFileWhole(target)) {
        removeFile(path);
        return;
    }
    const QString conflict = conflictPath(QFileInfo(path).fileName());
    renameFile(path, conflict);
    qCCritical(lcEnv).noquote() << QString::fromUtf8(env_text::kQuarantined) + path
            + QString::fromUtf8(env_text::kQuarantinedTo) + conflict + QStringLiteral(": ") + target
            + QString::fromUtf8(env_text::kQuarantinedEnd);
}

void PackageStore::finishWriterTemporaries() const
{
    if (!m_folder)
        return;
    // Only these two folders have a parser to judge a file by: a package in outbox, a signed
    // record in response.
    for (DataType type : {DataType::outbox, DataType::response}) {
        for (const QFileInfo& entry : fileEntries(folder(type))) {
            // Cuts the four characters of ".tmp", so "A-7.json.tmp" gives "A-7.json". The cut is
            // made before the ending is known; the next test discards it for other files. An
            // existing target wins over the temporary, which is then left alone.
            const QString target = entry.filePath().chopped(4);
            if (!isWriterTemporary(entry) || !target.endsWith(QStringLiteral(".json")) || QFileInfo::exists(target))
                continue;
            try {
                const auto parsed = json::tryParse(readFileWhole(entry.filePath()).toStdString());
                if (!parsed)
                    continue;
                // The parsed objects are thrown away: the call is made because it throws when
                // fields are missing or wrong, and text that is merely valid JSON does not prove a
                // whole package.
                if (type == DataType::outbox)
                    AuditPackage::fromJson(*parsed);
                else
                    SignedInvoiceRecord::fromJson(*parsed);
                renameFile(entry.filePath(), target);
                qCWarning(lcEnv).noquote() << QString::fromUtf8(env_text::kFinishedTemporary) + target;
            } catch (const std::exception& e) {
                qCWarning(lcEnv).noquote() << QString::fromUtf8(env_text::kIncompleteTemporary) + entry.filePath()
                        + QStringLiteral(": ") + qs(e.what());
            }
        }
    }
}

QString PackageStore::conflictPath(const QString& name) const
{
    const QString trash = folder(DataType::trash);
    QString candidate = inFolder(trash, name + QStringLiteral(".conflict.json"));
    // Numbering starts at 2 because the name without a number is the first. The path is only found
    // free, not reserved, so the rename should follow at once; should the name be taken in
    // between, renameFile throws.
    for (int n = 2; QFileInfo::exists(candidate); ++n)
        candidate = inFolder(trash, name + QStringLiteral(".conflict-%1.json").arg(n));
    return candidate;
}

// A package must pass two tests: its file name was copied to the media, and its counter is not
// above the boundary. With boundary "X-120", an exported "X-118.json" moves, an exported
// "X-121.json" stays, and "X-119.json" stays if it was not exported.
int PackageStore::trashUpToBoundary(const std::string& boundary, const std::vector<std::string>& exported) const
{
    std::optional<long long> last;
    try {
        // Both a boundary without a dash, which gives none, and one with a malformed number, which
        // throws, leave `last` empty and end in the same warning.
        last = invoiceCounterFromName(boundary);
    } catch (const std::exception&) {
    }
    if (!last) {
        qCWarning(lcEnv).noquote() << logLine(env_text::kCannotParseBoundary, boundary);
        return 0;
    }
    const std::set<std::string> onMedia(exported.begin(), exported.end());
    int moved = 0;
    // Sent is emptied before outbox. As a move replaces a target of that name, a package found in
    // both ends in trash as the outbox copy.
    for (const DataType from : {DataType::sent, DataType::outbox}) {
        if (!m_folder)
            break;
        const QString source = folder(from);
        if (!QFileInfo(source).isDir())
            continue;
        for (const QFileInfo& entry : QDir(source).entryInfoList(QDir::Files)) {
            const std::string name = entry.fileName().toStdString();
            if (!onMedia.contains(name))
                continue;
            try {
                const auto counter = invoiceCounterFromName(name);
                // A name without a dash is passed over silently; one whose ending is not a number
                // throws above and is logged, and the loop goes on.
                if (!counter || *counter > *last)
                    continue;
                move(name, from, DataType::trash);
                ++moved;
            } catch (const std::exception& e) {
                qCCritical(lcEnv).noquote() << QString::fromUtf8(env_text::kErrorMovingAudited) + entry.filePath()
                        + QString::fromUtf8(env_text::kToTrash) + qs(e.what());
            }
        }
    }
    qCInfo(lcEnv).noquote() << QString::fromStdString(env_text::kMovedAudited + std::to_string(moved)
                                                      + env_text::kMovedAuditedUpTo + boundary
                                                      + env_text::kMovedAuditedEnd);
    return moved;
}

QString PackageStore::quarantine(const QString& source, const std::string& name) const
{
    // This call also guards the next line: it throws without a card folder, before m_folder is
    // dereferenced.
    const QString bad = folder(DataType::bad);
    const QString target = m_folder->fileIn(DataType::bad, name);
    QDir().mkpath(bad);
    // The rename does not overwrite, so a file already quarantined under that name is kept and the
    // caller gets the exception. A folder that could not be created shows up here as well.
    if (!QFile::rename(source, target))
        throw std::runtime_error("Cannot move " + source.toStdString());
    return target;
}

std::optional<long long> PackageStore::invoiceCounterFromName(std::string_view name)
{
    constexpr std::string_view suffix = ".json";
    if (name.ends_with(suffix))
        name.remove_suffix(suffix.size());
    // The last dash decides: "AB-CD-42.json" loses its suffix and yields 42. As no dash can follow
    // it, the result is never negative.
    const auto dash = name.rfind('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const std::string_view digits = name.substr(dash + 1);
    long long counter = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, counter);
    // The whole text must be consumed: "A-" is empty, "A-42x" stops early and a number beyond long
    // long reports a range error, and all three throw.
    if (digits.empty() || error != std::errc() || stop != end)
        throw FormatError(env_text::kCounterNotAnInteger + quotedForLog(std::string(name)));
    return counter;
}

} // namespace orvane
