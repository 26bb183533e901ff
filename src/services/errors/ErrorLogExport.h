#pragma once

#include "base/DateTime.h"
#include "base/Json.h"
#include "services/errors/ErrorLogEntry.h"

#include <QFile>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

namespace error_log_export {
inline constexpr const char* kNoLogsFound = "No logs found in selected date range";
inline constexpr const char* kMrcFailed = "Failed to get MRC for export filename: ";
inline constexpr const char* kUnknownMrc = "unknown";
inline constexpr const char* kPrefix = "esdc_errors_";
inline constexpr const char* kRangeJoin = "_to_";
inline constexpr const char* kTextSuffix = ".txt";
inline constexpr const char* kJsonSuffix = ".json";
inline constexpr const char* kArchiveSuffix = ".zip";

// "esdc_errors_" + MRC + "_" + the export day's local date + ".zip".
QString archiveFileName(const std::string& mrc, const DateTime& exportMoment);
// "esdc_errors_" + the range start's local date + "_to_" + the end's; the members add
// ".txt" and ".json".
std::string memberBaseName(const DateTime& rangeStart, const DateTime& rangeEnd);
// The JSON member's keys before "logs", in their order: the moments in local time
// without zone.
Json exportHeader(const DateTime& exportMoment, const DateTime& rangeStart, const DateTime& rangeEnd,
                  std::uint64_t logsCount);
} // namespace error_log_export

// The entries of a range, in time order, read back from their log files one at a time.
// index() reads every file once and keeps, per entry of the range, only where its line
// is and when it was reported; forEach() reads each line again, in time order, and hands
// the entry on. So an export holds one entry at a time, never the range's texts.
// Blocking file work: run it on a worker.
class ErrorLogExportReader final {
public:
    // The files in date and index order; the queued entries not yet written; the range as
    // local dates yyyy-MM-dd, both included.
    ErrorLogExportReader(QStringList files, std::vector<ErrorLogEntry> queued, std::string firstDate,
                         std::string lastDate);

    // Finds the range's readable entries (lines that are not JSON or not an entry are
    // skipped) and sorts them by time: equal times keep file, line, then queue order.
    // Throws when a file cannot be read. Returns how many there are.
    std::size_t index();
    std::size_t count() const { return m_items.size(); }
    // Whether the range holds a readable entry: the queued ones, then the files line by
    // line, stopping at the first one. Throws when a file it gets to cannot be read.
    bool holdsAny() const;
    // Each entry of the index in its order; throws when a file cannot be read again.
    void forEach(const std::function<void(const ErrorLogEntry&)>& visit) const;

    // Where one entry is: a line of a file (offset and length) or a queued entry (its
    // position). Holds no text, so the index stays small however large the entries are.
    struct Item {
        std::int64_t micros;
        std::uint64_t offset;
        std::uint32_t source;
        std::uint32_t length;
    };

private:
    bool inRange(const ErrorLogEntry& entry) const;
    void indexFile(std::uint32_t source);

    QStringList m_files;
    std::vector<ErrorLogEntry> m_queued;
    std::string m_firstDate;
    std::string m_lastDate;
    std::vector<Item> m_items;
};

// Whether the device's lines hold an entry whose local date lies in the range (dates
// yyyy-MM-dd, both included). Reads one line at a time and stops at the first such entry,
// so it holds one line however large the device is. Throws when the device fails.
bool holdsEntryOfRange(QIODevice& lines, const std::string& firstDate, const std::string& lastDate);

// Writes the export ZIP: a text member of the entries' export blocks and a JSON member
// {"exportDate", "rangeStart", "rangeEnd", "logsCount", "logs": [...]}, both Deflate.
// Each added entry goes straight to a temporary file per member (in a hidden folder of
// the target folder, removed at the end), and finish() has libzip compress the two files
// into the archive, reading them in pieces; so memory does not grow with the range.
class ErrorLogArchiveWriter final {
public:
    // The header gives the JSON member's keys before "logs". Throws when the temporary
    // files cannot be made in the folder.
    ErrorLogArchiveWriter(QString folder, std::string memberBase, const Json& header);
    ~ErrorLogArchiveWriter();
    ErrorLogArchiveWriter(const ErrorLogArchiveWriter&) = delete;
    ErrorLogArchiveWriter& operator=(const ErrorLogArchiveWriter&) = delete;

    // Appends the entry's block to the text member and its JSON to the JSON member.
    void add(const ErrorLogEntry& entry);
    // Closes the members and writes folder + "/" + fileName, replacing a file of that
    // name; returns its path. Throws with libzip's reason when the archive cannot be written.
    QString finish(const QString& fileName);

    std::uint64_t entriesAdded() const { return m_added; }
    // What each member holds on disk so far.
    std::int64_t textBytesWritten() const { return m_text.size(); }
    std::int64_t jsonBytesWritten() const { return m_json.size(); }

private:
    void put(QFile& file, const std::string& bytes);

    QString m_folder;
    std::string m_memberBase;
    QTemporaryDir m_work;
    QFile m_text;
    QFile m_json;
    std::uint64_t m_added = 0;
};

// The whole export on a worker: index, the empty check ("No logs found in selected date
// range"), then every entry through the writer. Returns the archive's path.
QString writeErrorLogExport(ErrorLogExportReader& reader, const QString& folder, const QString& fileName,
                            const DateTime& exportMoment, const DateTime& rangeStart, const DateTime& rangeEnd);

} // namespace orvane
