/*
 * Keeps the record of a local audit in one file: its boundary, its start time and the names
 * already exported. save writes the record as JSON, and read turns the file back into a record
 * through fromText, which also accepts a file holding nothing but the boundary. A store without a
 * path reads as empty and refuses to save.
 */
#include "services/env/LocalAuditStore.h"
#include "services/env/EnvText.h"

#include "async/Files.h"
#include "base/Text.h"
#include "services/storage/FileService.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace orvane {

// A missing start time is written as null, which fromText reads back as missing.
Json LocalAuditRecord::toJson() const
{
    Json names = Json::array();
    for (const std::string& name : exported)
        names.push_back(name);
    Json out = Json::object();
    out["boundary"] = boundary;
    out["startedAt"] = startedAt ? Json(startedAt->toLocal().toIsoString()) : Json(nullptr);
    out["exported"] = std::move(names);
    return out;
}

// Text that is not a JSON object is taken whole as the boundary, even if it parses, as a bare 123
// does. An object needs a non-blank boundary string, or there is no record; other fields may be
// absent.
std::optional<LocalAuditRecord> LocalAuditRecord::fromText(std::string_view text)
{
    const std::string content = trimmed(std::string(text));
    if (content.empty())
        return std::nullopt;
    LocalAuditRecord record;
    const auto parsed = json::tryParse(content);
    if (!parsed || !parsed->is_object()) {
        record.boundary = content;
        return record;
    }
    const auto boundary = parsed->find("boundary");
    if (boundary == parsed->end() || !boundary->is_string() || trimmed(boundary->get<std::string>()).empty())
        return std::nullopt;
    record.boundary = trimmed(boundary->get<std::string>());
    if (const auto started = parsed->find("startedAt"); started != parsed->end() && started->is_string())
        record.startedAt = DateTime::parse(started->get<std::string>());
    if (const auto names = parsed->find("exported"); names != parsed->end() && names->is_array())
        for (const Json& name : *names)
            if (name.is_string())
                record.exported.push_back(name.get<std::string>());
    return record;
}

LocalAuditStore::LocalAuditStore(std::optional<QString> file, std::shared_ptr<FileService> files)
    : m_file(std::move(file)), m_files(std::move(files))
{
}

void LocalAuditStore::save(const LocalAuditRecord& record) const
{
    if (!m_file)
        throw std::runtime_error(env_text::kConfigFileNotFound);
    const QFileInfo file(*m_file);
    m_files->saveJson(m_files->getFile(file.fileName(), file.path()), record.toJson());
}

std::optional<LocalAuditRecord> LocalAuditStore::read() const
{
    if (!m_file || !QFileInfo(*m_file).isFile())
        return std::nullopt;
    auto record = LocalAuditRecord::fromText(readFileWhole(*m_file).toStdString());
    // Without a start time the file's modification time stands in, milliseconds times 1000 giving
    // microseconds.
    if (record && !record->startedAt) {
        const QDateTime modified = QFileInfo(*m_file).lastModified();
        record->startedAt = DateTime::utcFromMicros(modified.toMSecsSinceEpoch() * 1000).toLocal();
    }
    return record;
}

std::optional<std::string> LocalAuditStore::boundary() const
{
    auto record = read();
    if (!record)
        return std::nullopt;
    return std::move(record->boundary);
}

// With no path or no file there is nothing to do.
void LocalAuditStore::remove() const
{
    if (m_file && QFileInfo::exists(*m_file))
        QFile::remove(*m_file);
}

} // namespace orvane
