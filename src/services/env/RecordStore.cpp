/*
 * Answers whether a signed invoice is already stored, which one is newest and what it holds, from
 * the response folder of one card. A store made by indexed() lists the folder once and then
 * answers from hashes and a remembered name, going to the disk to confirm a hit; a store without
 * an index lists or probes the folder each time. The index stays right only if recordStored
 * follows each finished save. Copies of a store point to one index, so what one learns or forgets
 * holds for all.
 */
#include "services/env/RecordStore.h"
#include "services/env/EnvServiceLog.h"
#include "services/env/EnvText.h"

#include "async/Files.h"
#include "base/Errors.h"
#include "services/storage/FileService.h"

#include <QDir>
#include <QFileInfo>

#include <functional>
#include <string_view>
#include <vector>

namespace orvane {

using namespace env_log;

// Lower-casing first gives "A-7.json" and "a-7.JSON" one key. Two different names may share a
// hash, so a match is only a hint to look on disk, and std::hash values must not be kept beyond
// the running process.
std::uint64_t RecordStore::recordKey(const QString& fileName)
{
    const QByteArray lower = fileName.toLower().toUtf8();
    return std::hash<std::string_view>{}(std::string_view(lower.constData(), std::size_t(lower.size())));
}

RecordStore RecordStore::indexed(const QString& uidDirectory)
{
    RecordStore store{CardFolder(uidDirectory)};
    Index index;
    // One listing, newest first: the first name is the newest record.
    const QFileInfoList entries = QDir(store.m_folder.folder(DataType::response))
                                      .entryInfoList({QStringLiteral("*.json")}, QDir::Files, QDir::Time);
    index.names.reserve(std::size_t(entries.size()));
    for (const QFileInfo& entry : entries)
        index.names.insert(recordKey(entry.fileName()));
    // The time order is needed just for this line; the set of names has no order.
    if (!entries.isEmpty())
        index.newest = entries.front().fileName();
    store.m_index = std::make_shared<Index>(std::move(index));
    return store;
}

bool RecordStore::hasRecordNamed(const std::string& name) const
{
    if (!m_index)
        return m_folder.holdsFile(DataType::response, name);
    const QString path = m_folder.fileIn(DataType::response, name);
    // A file of that very name put there by hand is never written over.
    if (QFileInfo::exists(path))
        return true;
    const auto found = m_index->names.find(recordKey(QFileInfo(path).fileName()));
    if (found == m_index->names.end())
        return false;
    // The hash matched but the exact path did not exist: the record is there in another case, or
    // it was deleted, or another name has the same hash. The folder decides.
    if (m_folder.holdsFile(DataType::response, name))
        return true;
    // A name whose file is gone no longer counts.
    m_index->names.erase(found);
    return false;
}

// Call it after the write has succeeded: from here on newestRecordPath returns this file without
// checking that it exists.
void RecordStore::recordStored(const std::string& name)
{
    if (!m_index)
        return;
    const QString fileName = storedFileName(name);
    m_index->names.insert(recordKey(fileName));
    m_index->newest = fileName;
}

std::optional<QString> RecordStore::newestRecordPath() const
{
    const QString folder = m_folder.folder(DataType::response);
    if (m_index) {
        if (m_index->newest.isEmpty())
            return std::nullopt;
        return folder + QLatin1Char('/') + m_index->newest;
    }
    // Without an index all files of the folder take part, not just those ending in ".json".
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files, QDir::Time);
    if (files.isEmpty())
        return std::nullopt;
    return files.front().filePath();
}

std::optional<SignedInvoiceRecord> RecordStore::findSignedInvoice(const std::string& id) const
{
    if (!isSafeName(id))
        return std::nullopt;
    const QString folder = m_folder.folder(DataType::response);
    std::vector<QString> candidates;
    const QString wanted = qs(id) + QStringLiteral(".json");
    const QString exact = folder + QLatin1Char('/') + wanted;
    // With the index, the folder is listed only for a name it holds in another case.
    if (m_index && QFileInfo(exact).isFile()) {
        candidates.push_back(exact);
    } else if (!m_index || m_index->names.contains(recordKey(wanted))) {
        // On a file system that tells case apart, several files may match. Sorting by name makes
        // the order repeatable, and the first one that can be read is returned.
        for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::Files, QDir::Name))
            if (entry.fileName().compare(wanted, Qt::CaseInsensitive) == 0)
                candidates.push_back(entry.filePath());
    }
    for (const QString& path : candidates) {
        try {
            const auto parsed = json::tryParse(readFileWhole(path).toStdString());
            if (!parsed)
                throw FormatError("not valid JSON");
            return SignedInvoiceRecord::fromJson(*parsed);
        } catch (const std::exception& e) {
            qCWarning(lcEnv).noquote() << QString::fromUtf8(env_text::kUnreadableInvoice) + path + QStringLiteral(": ")
                    + qs(e.what());
        }
    }
    return std::nullopt;
}

// For request "R" and counter 15 it accepts "R.json" whose result.totalCounter is 15, or else the
// mere presence of "R-15.json", whose content is not read. A counter stored as text does not
// match.
bool RecordStore::hasStoredRecordOf(const std::string& requestId, long long totalCounter) const
{
    const QString own = m_folder.fileIn(DataType::response, requestId);
    if (QFileInfo::exists(own)) {
        const auto parsed = json::tryParse(readFileWhole(own).toStdString());
        if (parsed && parsed->is_object()) {
            // A record may lack "result" or its counter: looked up, never indexed.
            const auto result = parsed->find("result");
            if (result != parsed->end() && result->is_object()) {
                const auto counter = result->find("totalCounter");
                if (counter != result->end() && counter->is_number_integer()
                    && counter->get<long long>() == totalCounter)
                    return true;
            }
        }
    }
    return QFileInfo::exists(m_folder.fileIn(DataType::response, requestId + "-" + std::to_string(totalCounter)));
}

} // namespace orvane
