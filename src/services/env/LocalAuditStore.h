#pragma once

#include "base/DateTime.h"
#include "base/Json.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class FileService;

// A local audit: the export that took the card's audit request to removable media. Its
// proof of audit, imported later, covers exactly the packages it copied.
struct LocalAuditRecord {
    std::string boundary;              // the card's last invoice number when the export began
    std::optional<DateTime> startedAt; // local time of the card's audit request
    std::vector<std::string> exported; // the package file names copied to the media
    // {"boundary", "startedAt" (or null), "exported"}.
    Json toJson() const;
    // The JSON object above, or the bare boundary text (the record of no exported package);
    // none when neither gives a boundary.
    static std::optional<LocalAuditRecord> fromText(std::string_view text);
};

// The local audit under way, {uid}.audit in the card's folder: written whole by a finished
// export, deleted once its proof of audit has been applied or when it is abandoned. A value
// over the file of the card at hand; without one (no card prepared) it holds no record.
class LocalAuditStore {
public:
    // The record file, or none; `files` writes it.
    LocalAuditStore(std::optional<QString> file, std::shared_ptr<FileService> files);

    // Written whole; std::runtime_error "Config file not found" without a file.
    void save(const LocalAuditRecord& record) const;
    // None without a file or a boundary. A record without its start time takes the file's
    // modification time.
    std::optional<LocalAuditRecord> read() const;
    // The record's boundary: the invoice number up to which the local audit covers packages.
    std::optional<std::string> boundary() const;
    void remove() const;

private:
    std::optional<QString> m_file;
    std::shared_ptr<FileService> m_files;
};

} // namespace orvane
