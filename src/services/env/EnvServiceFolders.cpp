// EnvService's package folders, apart from the rest for size: the writes, moves, listing,
// purge and legacy-name migration of outbox, sent, response, bad and trash.
#include "services/env/EnvService.h"
#include "services/env/EnvServiceLog.h"

#include "async/Files.h"
#include "base/Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <charconv>
#include <stdexcept>

namespace orvane {

namespace {

using namespace env_log;

// Trash comes last: what the earlier folders quarantine there already ends in .json (see
// conflictPath), so the pass over trash skips it.
constexpr std::array<DataType, 5> kMigrationOrder = {DataType::outbox, DataType::sent, DataType::response,
                                                     DataType::bad, DataType::trash};

// The file name for an outside name, refused unless the name and the file name are each
// one plain name (so "" and ".." are refused although ".json" and "...json" would stay in
// the folder).
QString packageFileName(const std::string& name)
{
    const std::string fileName = EnvService::withJsonSuffix(name);
    if (!isSafeName(name) || !isSafeName(fileName))
        throw std::runtime_error(env_text::kUnsafeFileName + quotedForLog(name));
    return qs(fileName);
}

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

// Whatever is not a temporary counts as a package, with or without the .json ending, so a file
// under a legacy name is listed and counted even before migration renames it.
QFileInfoList packageEntries(const QString& folder)
{
    QFileInfoList entries = fileEntries(folder);
    entries.removeIf(isWriterTemporary);
    return entries;
}

// QFile::rename does not write over an existing file but returns false, so a target name already
// taken becomes an exception here and its file stays as it was.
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

} // namespace

// The name is checked before the folder is made, so a refused name leaves nothing on disk. mkpath
// also succeeds when the folder is already there.
void EnvService::saveToDataFolderOf(const QString& uidDirectory, DataType type, const std::string& name,
                                    const Json& value)
{
    const QString folder = inFolder(uidDirectory, qs(dataTypeName(type)));
    const QString path = inFolder(folder, packageFileName(name));
    if (!QDir().mkpath(folder))
        throw std::runtime_error("Cannot create folder " + folder.toStdString());
    writeFileWhole(path, QByteArray::fromStdString(json::write(value)));
    qCDebug(lcEnv).noquote() << QString::fromUtf8(file_text::kFileSaved) + path;
}

// Compares without regard to case, so a file "ab-1.JSON" matches a wanted "AB-1.json" on a
// case-sensitive file system too. A missing folder lists as empty and gives false; an unsafe name
// throws.
bool EnvService::hasDataFileOf(const QString& uidDirectory, DataType type, const std::string& name)
{
    const QString wanted = packageFileName(name);
    const QDir folder(inFolder(uidDirectory, qs(dataTypeName(type))));
    for (const QString& entry : folder.entryList(QDir::Files))
        if (entry.compare(wanted, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Lower-cases before hashing so that names differing only in case share a key, the rule
// hasDataFileOf also follows. Different names can still hash alike, so a key that is found means
// "perhaps" and hasRecordNamed confirms it on disk. std::hash values may differ between runs of
// the program: keep them in memory, not in a file.
std::uint64_t EnvService::recordKey(const QString& fileName)
{
    const QByteArray lower = fileName.toLower().toUtf8();
    return std::hash<std::string_view>{}(std::string_view(lower.constData(), std::size_t(lower.size())));
}

// Call it only with m_uidDirectory set, since it is dereferenced here.
void EnvService::buildRecordIndex()
{
    // The old index goes first and the new one is put in place when complete. If the listing
    // throws, there is no index and the lookups below go to the disk instead of using stale names.
    m_records.reset();
    RecordIndex index{*m_uidDirectory, {}, {}};
    // One listing, newest first: the first name is the newest record.
    const QFileInfoList entries
        = QDir(dataFolder(DataType::response)).entryInfoList({QStringLiteral("*.json")}, QDir::Files, QDir::Time);
    index.names.reserve(std::size_t(entries.size()));
    for (const QFileInfo& entry : entries)
        index.names.insert(recordKey(entry.fileName()));
    if (!entries.isEmpty())
        index.newest = entries.front().fileName();
    m_records = std::move(index);
}

// The index speaks just for the folder it was built from; for another folder the listing is
// searched. With an index the order is: the exact file on disk, then the key, then, on a key hit,
// the case-insensitive listing.
bool EnvService::hasRecordNamed(const QString& uidDirectory, const std::string& name) const
{
    if (!m_records || m_records->uidDirectory != uidDirectory)
        return hasDataFileOf(uidDirectory, DataType::response, name);
    const QString fileName = packageFileName(name);
    const QString folder = inFolder(uidDirectory, qs(dataTypeName(DataType::response)));
    // A file of that very name put there by hand is never written over.
    if (QFileInfo::exists(inFolder(folder, fileName)))
        return true;
    // A missing key settles the answer without listing the folder, which is the work the index
    // saves.
    const auto found = m_records->names.find(recordKey(fileName));
    if (found == m_records->names.end())
        return false;
    if (hasDataFileOf(uidDirectory, DataType::response, name))
        return true;
    // A name whose file is gone no longer counts.
    m_records->names.erase(found);
    return false;
}

// Keeps the index in step with a record just written, without a new listing, and makes that record
// the newest. With no index, or one for another folder, there is nothing to update: lookups in
// this folder read the disk.
void EnvService::recordStored(const QString& uidDirectory, const std::string& name)
{
    if (!m_records || m_records->uidDirectory != uidDirectory)
        return;
    const QString fileName = packageFileName(name);
    m_records->names.insert(recordKey(fileName));
    m_records->newest = fileName;
}

// Answers from the index if it belongs to the current folder, otherwise from a listing by
// modification time, newest first. No record yet gives nullopt, while having no card folder at all
// is an error and throws.
std::optional<QString> EnvService::newestRecordPath() const
{
    if (!m_uidDirectory)
        throw std::runtime_error(env_text::kDataDirectoryNotFound);
    if (m_records && m_records->uidDirectory == *m_uidDirectory) {
        // An empty name is how buildRecordIndex leaves a folder without records.
        if (m_records->newest.isEmpty())
            return std::nullopt;
        return inFolder(dataFolder(DataType::response), m_records->newest);
    }
    const QFileInfoList files = QDir(dataFolder(DataType::response)).entryInfoList(QDir::Files, QDir::Time);
    if (files.isEmpty())
        return std::nullopt;
    return files.front().filePath();
}

bool EnvService::hasStoredRecordOf(const QString& uidDirectory, const std::string& requestId, long long totalCounter)
{
    const QString folder = inFolder(uidDirectory, qs(dataTypeName(DataType::response)));
    const QString own = inFolder(folder, packageFileName(requestId));
    if (QFileInfo::exists(own)) {
        const auto parsed = json::tryParse(readFileWhole(own).toStdString());
        if (parsed && parsed->is_object()) {
            // A record may lack "result" or its counter: looked up, never indexed.
            const auto result = parsed->find("result");
            if (result != parsed->end() && result->is_object()) {
                const auto counter = result->find("totalCounter");
                // The type is tested before get, so a counter written as "42" or 42.0 is no match
                // and is not converted.
                if (counter != result->end() && counter->is_number_integer()
                    && counter->get<long long>() == totalCounter)
                    return true;
            }
        }
    }
    return QFileInfo::exists(inFolder(folder, packageFileName(requestId + "-" + std::to_string(totalCounter))));
}

// A package that was sent, rejected to bad or moved to trash still counts, not just one waiting in
// outbox. The response folder is left out because its files are named by request id, not by
// invoice number.
bool EnvService::hasAuditPackageOf(const QString& uidDirectory, const std::string& invoiceNumber)
{
    const QString name = packageFileName(invoiceNumber);
    for (DataType type : {DataType::outbox, DataType::sent, DataType::trash, DataType::bad})
        if (QFileInfo::exists(inFolder(inFolder(uidDirectory, qs(dataTypeName(type))), name)))
            return true;
    return false;
}

// False means one thing, that there is no card folder; a failed write arrives as an exception.
bool EnvService::saveToDataFolder(DataType type, const std::string& name, const Json& value)
{
    // Called for its exception alone: an unsafe name is refused even when there is no card folder
    // and nothing would be written.
    packageFileName(name);
    if (!m_uidDirectory)
        return false;
    saveToDataFolderOf(*m_uidDirectory, type, name, value);
    return true;
}

bool EnvService::saveToOutbox(const std::string& invoiceNumber, const Json& package)
{
    return saveToDataFolder(DataType::outbox, invoiceNumber, package);
}

bool EnvService::saveSignedInvoiceResponse(const std::string& requestId, const Json& record)
{
    return saveToDataFolder(DataType::response, requestId, record);
}

// An unsafe name throws first; after that, a missing card folder makes the move a silent no-op.
void EnvService::movePackage(const std::string& name, DataType from, DataType to)
{
    const QString fileName = packageFileName(name);
    if (!m_uidDirectory)
        return;
    m_files->moveFile(fileName, dataFolder(from), dataFolder(to));
}

void EnvService::moveOutboxToTrash(const std::string& name)
{
    movePackage(name, DataType::outbox, DataType::trash);
}

void EnvService::moveOutboxToBad(const std::string& name)
{
    movePackage(name, DataType::outbox, DataType::bad);
}

// isFile, not exists: a directory of that name is no package.
bool EnvService::hasOutboxPackage(const std::string& name) const
{
    const QString fileName = packageFileName(name);
    return m_uidDirectory && QFileInfo(inFolder(dataFolder(DataType::outbox), fileName)).isFile();
}

// One unreadable file costs only itself: it is logged and skipped, and the rest are returned. The
// result can therefore be shorter than countOutboxPackages, which counts entries without opening
// them. The order is the file system's, not that of the invoice numbers.
std::vector<AuditPackage> EnvService::getOutboxPackages() const
{
    if (!m_uidDirectory) {
        qCWarning(lcEnv).noquote() << QString::fromUtf8(env_text::kNoUidFolderForOutbox);
        return {};
    }
    std::vector<AuditPackage> packages;
    try {
        const QString outbox = dataFolder(DataType::outbox);
        if (!QFileInfo(outbox).isDir()) {
            qCInfo(lcEnv).noquote() << QString::fromUtf8(env_text::kNoOutboxFolder);
            return {};
        }
        for (const QFileInfo& entry : packageEntries(outbox)) {
            try {
                const auto parsed = json::tryParse(readFileWhole(entry.filePath()).toStdString());
                // Thrown to reach the handler just below, so that broken JSON is logged with its
                // path like a package of the wrong shape.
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
    qCInfo(lcEnv).noquote() << QString::fromUtf8(env_text::kFoundPackages) + QString::number(packages.size())
            + QString::fromUtf8(env_text::kFoundPackagesEnd);
    return packages;
}

// Zero stands alike for no card folder, no outbox, an empty outbox and a failed listing; of these
// only the failure is logged.
int EnvService::countOutboxPackages() const
{
    if (!m_uidDirectory)
        return 0;
    try {
        const QString outbox = dataFolder(DataType::outbox);
        return QFileInfo(outbox).isDir() ? static_cast<int>(packageEntries(outbox).size()) : 0;
    } catch (const std::exception& e) {
        qCCritical(lcEnv).noquote() << logLine(env_text::kErrorCountingPackages, e.what());
        return 0;
    }
}

// Adds up file sizes in bytes: packages of 1200 and 800 give 2000. An error gives 0, not the part
// summed so far.
std::int64_t EnvService::getOutboxSize() const
{
    std::int64_t total = 0;
    try {
        for (const QFileInfo& entry : outboxEntries())
            total += entry.size();
    } catch (const std::exception& e) {
        qCCritical(lcEnv).noquote() << logLine(env_text::kErrorSizingOutbox, e.what());
        return 0;
    }
    return total;
}

// Catches nothing itself; getOutboxSize does. A missing card folder or outbox gives an empty list,
// which sums to 0.
QFileInfoList EnvService::outboxEntries() const
{
    if (!m_uidDirectory)
        return {};
    const QString outbox = dataFolder(DataType::outbox);
    return QFileInfo(outbox).isDir() ? packageEntries(outbox) : QFileInfoList{};
}

int EnvService::countBadPackages() const
{
    if (!m_uidDirectory)
        return 0;
    try {
        const QString bad = dataFolder(DataType::bad);
        return QFileInfo(bad).isDir() ? static_cast<int>(packageEntries(bad).size()) : 0;
    } catch (const std::exception& e) {
        qCCritical(lcEnv).noquote() << logLine(env_text::kErrorCountingPackages, e.what());
        return 0;
    }
}

// Goes through fileEntries, not packageEntries, so writer temporaries in trash are deleted as well
// once old enough. A file that cannot be deleted is logged, not counted, and does not stop the
// others.
void EnvService::purgeTrash()
{
    if (!m_uidDirectory)
        return;
    const QString trash = dataFolder(DataType::trash);
    if (!QFileInfo(trash).isDir())
        return;
    const Clock& clock = m_scheduler ? m_scheduler->clock() : Clock::system();
    // Both sides of the comparison below are milliseconds since the epoch: a clock reading of
    // 1700000000123456 microseconds becomes 1700000000123, and the retention is taken from that.
    const std::int64_t cutoffMs = clock.nowUtc().epochMicros() / 1000
        - std::chrono::duration_cast<std::chrono::milliseconds>(kTrashRetention).count();
    int purged = 0;
    for (const QFileInfo& entry : fileEntries(trash)) {
        try {
            // Age runs from the last modification. A file exactly at the cutoff is kept.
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

// Can be run again: names already ending in .json are skipped. Each folder is listed in full
// before its files are renamed, so the renames do not disturb the loop, and a file that fails is
// logged while the rest go on.
void EnvService::migrateLegacyPackageFiles()
{
    if (!m_uidDirectory)
        return;
    for (DataType type : kMigrationOrder) {
        for (const QFileInfo& entry : packageEntries(dataFolder(type))) {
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

// Gives "INV-7.json.tmp" its final name "INV-7.json" if no file has that name yet, the content
// parses and it builds the type its folder holds. Otherwise the temporary stays where it is.
void EnvService::finishWriterTemporaries()
{
    if (!m_uidDirectory)
        return;
    for (DataType type : {DataType::outbox, DataType::response}) {
        for (const QFileInfo& entry : fileEntries(dataFolder(type))) {
            // Four is the length of ".tmp", so target means something only once isWriterTemporary
            // has agreed.
            const QString target = entry.filePath().chopped(4);
            if (!isWriterTemporary(entry) || !target.endsWith(QStringLiteral(".json")) || QFileInfo::exists(target))
                continue;
            try {
                const auto parsed = json::tryParse(readFileWhole(entry.filePath()).toStdString());
                if (!parsed)
                    continue;
                // The built object is dropped: building it is the test that the JSON is a whole
                // package or record, and a throw skips the rename.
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

// Ends in one of three ways: the file gets its .json name, it is deleted as a duplicate, or it
// moves to trash because the target holds something else. The target itself is not changed in the
// last two.
void EnvService::migrateLegacyPackageFile(const QString& path) const
{
    const QString target = path + QStringLiteral(".json");
    if (!QFileInfo::exists(target)) {
        renameFile(path, target);
        return;
    }
    // Deleting is allowed only after the full contents compare equal, as the target then holds the
    // same bytes.
    if (readFileWhole(path) == readFileWhole(target)) {
        removeFile(path);
        return;
    }
    // Both versions survive: the target keeps its place and the legacy file goes to trash, where
    // purgeTrash treats it by age like the rest.
    const QString conflict = conflictPath(QFileInfo(path).fileName());
    renameFile(path, conflict);
    qCCritical(lcEnv).noquote() << QString::fromUtf8(env_text::kQuarantined) + path
            + QString::fromUtf8(env_text::kQuarantinedTo) + conflict + QStringLiteral(": ") + target
            + QString::fromUtf8(env_text::kQuarantinedEnd);
}

// Takes the first free name: for "INV-7" that is INV-7.conflict.json, then INV-7.conflict-2.json,
// then INV-7.conflict-3.json. Each ends in .json, so a later migration leaves it alone.
QString EnvService::conflictPath(const QString& name) const
{
    const QString trash = dataFolder(DataType::trash);
    QString candidate = inFolder(trash, name + QStringLiteral(".conflict.json"));
    // arg works on the literal before the name is joined to it, so a "%1" inside a file name is
    // not replaced.
    for (int n = 2; QFileInfo::exists(candidate); ++n)
        candidate = inFolder(trash, name + QStringLiteral(".conflict-%1.json").arg(n));
    return candidate;
}

// Reads the number after the last dash: "AB-CD-123.json" loses its suffix, leaves "123" and gives
// 123. A name without a dash gives nullopt, while a dash followed by something else, as in
// "AB-12x" or "AB-", throws.
std::optional<long long> EnvService::invoiceCounterFromName(std::string_view name)
{
    constexpr std::string_view suffix = ".json";
    if (name.ends_with(suffix))
        name.remove_suffix(suffix.size());
    const auto dash = name.rfind('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const std::string_view digits = name.substr(dash + 1);
    long long counter = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, counter);
    // from_chars stops at the first character that is no digit, so "12x" yields 12 without an
    // error; comparing stop with end catches that. A number too large for long long sets error.
    if (digits.empty() || error != std::errc() || stop != end)
        throw FormatError(env_text::kCounterNotAnInteger + quotedForLog(std::string(name)));
    return counter;
}

} // namespace orvane
