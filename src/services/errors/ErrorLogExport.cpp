/*
 * Turns the logged errors of a date range into one ZIP archive with a text and a JSON member. The
 * reader first notes where each matching entry lies and when it happened, sorts those notes, and
 * then parses the entries again in that order; the writer appends what it is handed to two
 * temporary files and packs both at the end. writeErrorLogExport joins the two: index() has to run
 * before forEach(), and the count it returns goes into the JSON header ahead of the first entry.
 * Failures leave as std::runtime_error.
 */
#include "services/errors/ErrorLogExport.h"

#include <QDir>

#include <zip.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace orvane {
namespace {

// Marks an index item that lies in the queued vector instead of a file. File numbers count up from
// 0, so the largest value stays free for this.
constexpr std::uint32_t kQueuedSource = std::numeric_limits<std::uint32_t>::max();

// Cuts the ISO text to its yyyy-MM-dd part. Text of this form sorts in calendar order, which lets
// the range checks compare plain strings.
std::string localDateText(const DateTime& moment)
{
    return moment.toLocal().toIsoString().substr(0, 10);
}

// Needed for zip_open, which on failure gives back a bare code and no archive to ask. The text is
// copied into a std::string before zip_error_fini can release what it points to.
std::string zipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

void openForWriting(QFile& file)
{
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("Cannot write " + file.fileName().toStdString() + ": "
                                 + file.errorString().toStdString());
}

void closeWritten(QFile& file)
{
    // QFile buffers its writes, so a full disk may show up only at this flush; close() returns
    // nothing that could be checked.
    if (!file.flush())
        throw std::runtime_error("Cannot write " + file.fileName().toStdString() + ": "
                                 + file.errorString().toStdString());
    file.close();
}

// Registers the file under its member name without reading it yet. libzip reads the content during
// zip_close, so the file has to stay in place until then.
void addMember(zip_t* archive, const QFile& file, const std::string& name)
{
    const QByteArray path = QFile::encodeName(file.fileName());
    // Start 0 with length 0 means the whole file.
    zip_source_t* source = zip_source_file(archive, path.constData(), 0, 0);
    if (!source)
        throw std::runtime_error(zip_strerror(archive));
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        // The archive takes over the source only when zip_file_add succeeds; after a failure it
        // still belongs to this function.
        zip_source_free(source);
        throw std::runtime_error(zip_strerror(archive));
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
        throw std::runtime_error(zip_strerror(archive));
}

} // namespace

namespace error_log_export {

QString archiveFileName(const std::string& mrc, const DateTime& exportMoment)
{
    return QString::fromStdString(kPrefix + mrc + "_" + localDateText(exportMoment) + kArchiveSuffix);
}

std::string memberBaseName(const DateTime& rangeStart, const DateTime& rangeEnd)
{
    return kPrefix + localDateText(rangeStart) + kRangeJoin + localDateText(rangeEnd);
}

// The count is fixed here, before an entry is written. It matches the array because forEach()
// throws on an entry it cannot read again instead of passing over it.
Json exportHeader(const DateTime& exportMoment, const DateTime& rangeStart, const DateTime& rangeEnd,
                  std::uint64_t logsCount)
{
    Json header = Json::object();
    header["exportDate"] = exportMoment.toLocal().toIsoString();
    header["rangeStart"] = rangeStart.toLocal().toIsoString();
    header["rangeEnd"] = rangeEnd.toLocal().toIsoString();
    header["logsCount"] = logsCount;
    return header;
}

} // namespace error_log_export

// ---- reading ----

ErrorLogExportReader::ErrorLogExportReader(QStringList files, std::vector<ErrorLogEntry> queued, std::string firstDate,
                                           std::string lastDate)
    : m_files(std::move(files))
    , m_queued(std::move(queued))
    , m_firstDate(std::move(firstDate))
    , m_lastDate(std::move(lastDate))
{
}

bool ErrorLogExportReader::inRange(const ErrorLogEntry& entry) const
{
    const std::string date = localDateText(entry.timestamp);
    return date >= m_firstDate && date <= m_lastDate;
}

std::size_t ErrorLogExportReader::index()
{
    // Cleared so that a second call starts afresh instead of listing entries twice.
    m_items.clear();
    for (qsizetype i = 0; i < m_files.size(); ++i)
        indexFile(static_cast<std::uint32_t>(i));
    // For a queued entry the offset is its position in the vector and the length is unused. The
    // queue is added after the files, and the stable sort keeps that order for equal times.
    for (std::size_t i = 0; i < m_queued.size(); ++i)
        if (inRange(m_queued[i]))
            m_items.push_back({m_queued[i].timestamp.epochMicros(), i, kQueuedSource, 0});
    std::stable_sort(m_items.begin(), m_items.end(), [](const Item& a, const Item& b) { return a.micros < b.micros; });
    return m_items.size();
}

void ErrorLogExportReader::indexFile(std::uint32_t source)
{
    QFile file(m_files[source]);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot read " + file.fileName().toStdString() + ": "
                                 + file.errorString().toStdString());
    while (!file.atEnd()) {
        // Taken before readLine() moves on, so it points at the line's first byte. The stored size
        // includes the newline, and forEach() gets the same bytes back with one seek and one read.
        const qint64 offset = file.pos();
        const QByteArray line = file.readLine();
        if (line.isEmpty() && file.error() != QFileDevice::NoError)
            throw std::runtime_error("Cannot read " + file.fileName().toStdString() + ": "
                                     + file.errorString().toStdString());
        // Item keeps the length in 32 bits, so a line it could not describe is passed over.
        if (line.size() > std::numeric_limits<std::uint32_t>::max())
            continue;
        const auto json = json::tryParse(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
        if (!json)
            continue;
        const auto entry = ErrorLogEntry::tryFromJson(*json);
        if (entry && inRange(*entry))
            m_items.push_back({entry->timestamp.epochMicros(), static_cast<std::uint64_t>(offset), source,
                               static_cast<std::uint32_t>(line.size())});
    }
}

bool holdsEntryOfRange(QIODevice& lines, const std::string& firstDate, const std::string& lastDate)
{
    while (!lines.atEnd()) {
        const QByteArray line = lines.readLine();
        // A blank line still yields its newline. An empty result while the device is not at its
        // end therefore means a failed read, and going on could loop without progress.
        if (line.isEmpty())
            throw std::runtime_error("Cannot read the log: " + lines.errorString().toStdString());
        const auto json = json::tryParse(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
        if (!json)
            continue;
        const auto entry = ErrorLogEntry::tryFromJson(*json);
        if (!entry)
            continue;
        const std::string date = localDateText(entry->timestamp);
        if (date >= firstDate && date <= lastDate)
            return true;
    }
    return false;
}

bool ErrorLogExportReader::holdsAny() const
{
    // The queue is in memory, so a match there saves opening a file. This check needs no earlier
    // index().
    for (const ErrorLogEntry& entry : m_queued)
        if (inRange(entry))
            return true;
    for (const QString& path : m_files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("Cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
        if (holdsEntryOfRange(file, m_firstDate, m_lastDate))
            return true;
    }
    return false;
}

void ErrorLogExportReader::forEach(const std::function<void(const ErrorLogEntry&)>& visit) const
{
    QFile file;
    // No file item carries this value, so the first one met opens its file.
    std::uint32_t openSource = kQueuedSource;
    for (const Item& item : m_items) {
        if (item.source == kQueuedSource) {
            visit(m_queued[item.offset]);
            continue;
        }
        // One handle serves the whole walk and is reopened when the source changes. Time order may
        // return to an earlier file, which is then simply opened again.
        if (item.source != openSource) {
            file.close();
            file.setFileName(m_files[item.source]);
            if (!file.open(QIODevice::ReadOnly))
                throw std::runtime_error("Cannot read " + file.fileName().toStdString() + ": "
                                         + file.errorString().toStdString());
            openSource = item.source;
        }
        QByteArray line;
        // After a failed seek the line stays empty, does not parse, and ends in the exception
        // below.
        if (file.seek(static_cast<qint64>(item.offset)))
            line = file.read(item.length);
        const auto json = json::tryParse(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
        const auto entry = json ? ErrorLogEntry::tryFromJson(*json) : std::nullopt;
        if (!entry)
            throw std::runtime_error("The log file " + file.fileName().toStdString() + " changed during the export");
        visit(*entry);
    }
}

// ---- writing ----

ErrorLogArchiveWriter::ErrorLogArchiveWriter(QString folder, std::string memberBase, const Json& header)
    : m_folder(std::move(folder))
    , m_memberBase(std::move(memberBase))
    // In the target folder: the members can be as large as the export, which a
    // memory-backed /tmp should not have to hold.
    , m_work(QDir(m_folder).filePath(QStringLiteral(".esdc_export_XXXXXX")))
{
    if (!m_work.isValid())
        throw std::runtime_error("Cannot write into " + m_folder.toStdString() + ": "
                                 + m_work.errorString().toStdString());
    m_text.setFileName(m_work.filePath(QStringLiteral("text")));
    m_json.setFileName(m_work.filePath(QStringLiteral("json")));
    openForWriting(m_text);
    openForWriting(m_json);
    // The header's closing brace is dropped so that the array can follow: {"logsCount":2} becomes
    // {"logsCount":2,"logs":[ and finish() adds the closing ]}. The comma requires a header with
    // at least one key.
    std::string opening = json::write(header);
    opening.pop_back();
    put(m_json, opening + ",\"logs\":[");
}

ErrorLogArchiveWriter::~ErrorLogArchiveWriter() = default;

void ErrorLogArchiveWriter::put(QFile& file, const std::string& bytes)
{
    // A short write counts as a failure just like the -1 of an error, since a half-written entry
    // would spoil the member.
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
        throw std::runtime_error("Cannot write " + file.fileName().toStdString() + ": "
                                 + file.errorString().toStdString());
}

void ErrorLogArchiveWriter::add(const ErrorLogEntry& entry)
{
    put(m_text, entry.formatForExport());
    // The comma goes in front of an entry instead of behind it, so the array ends correctly
    // whichever entry is the last: A, then ,B.
    put(m_json, (m_added == 0 ? "" : ",") + json::write(entry.toJson()));
    ++m_added;
}

// Call it once, after the last add(), because it ends the JSON text. Both files are flushed and
// closed before libzip opens them by name through a handle of its own.
QString ErrorLogArchiveWriter::finish(const QString& fileName)
{
    put(m_json, "]}");
    closeWritten(m_text);
    closeWritten(m_json);
    const QString path = QDir(m_folder).filePath(fileName);
    int code = 0;
    // libzip writes a temporary sibling and renames it onto the path at zip_close, so a
    // failed export leaves an earlier archive of that name as it was.
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive)
        throw std::runtime_error("Cannot write " + path.toStdString() + ": " + zipErrorText(code));
    try {
        addMember(archive, m_text, m_memberBase + error_log_export::kTextSuffix);
        addMember(archive, m_json, m_memberBase + error_log_export::kJsonSuffix);
    } catch (const std::exception& e) {
        zip_discard(archive);
        throw std::runtime_error("Cannot write " + path.toStdString() + ": " + e.what());
    }
    // The compressing happens here. A failed zip_close leaves the archive allocated, so its reason
    // is copied first and zip_discard then frees it.
    if (zip_close(archive) != 0) {
        const std::string reason = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("Cannot write " + path.toStdString() + ": " + reason);
    }
    return path;
}

QString writeErrorLogExport(ErrorLogExportReader& reader, const QString& folder, const QString& fileName,
                            const DateTime& exportMoment, const DateTime& rangeStart, const DateTime& rangeEnd)
{
    const std::size_t count = reader.index();
    // Checked before the writer exists, so an empty range creates no temporary folder.
    if (count == 0)
        throw std::runtime_error(error_log_export::kNoLogsFound);
    ErrorLogArchiveWriter writer(folder, error_log_export::memberBaseName(rangeStart, rangeEnd),
                                 error_log_export::exportHeader(exportMoment, rangeStart, rangeEnd, count));
    reader.forEach([&writer](const ErrorLogEntry& entry) { writer.add(entry); });
    return writer.finish(fileName);
}

} // namespace orvane
