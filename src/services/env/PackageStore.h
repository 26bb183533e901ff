#pragma once

#include "base/DateTime.h"
#include "base/Json.h"
#include "services/env/CardFolder.h"
#include "taxcore_format/AuditPackage.h"

#include <QFileInfo>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Trash files older than this are purged.
inline constexpr std::chrono::days kTrashRetention{60};

// The audit packages of one card folder: outbox (waiting), sent, trash (accepted by
// TaxCore) and bad (rejected), and the moves between them. A name is outside text (invoice
// number, request id): it gets ".json" unless it ends so, and both it and the result must
// be one safe file name (isSafeName), else std::runtime_error before the disk is touched,
// with or without a folder. A store of no folder (no card prepared) holds nothing: its
// operations do nothing and read as empty. A value, made for the folder at hand; what
// takes no `this` state beyond the folder runs on any thread.
class PackageStore {
public:
    explicit PackageStore(std::optional<QString> uidDirectory);
    // The packages of that UID folder, for a caller that holds a card's context and must
    // not write into a card that replaced it meanwhile.
    static PackageStore at(const QString& uidDirectory) { return PackageStore(std::optional(uidDirectory)); }

    // Writes the compact JSON text whole into the folder (CardFolder::save). True when
    // written, false without a folder; std::runtime_error when the write fails.
    bool save(DataType type, const std::string& name, const Json& value) const;
    // Whether the invoice's package is in the outbox, or already sent, accepted or
    // rejected: a package TaxCore has filed is never written again.
    bool hasPackageOf(const std::string& invoiceNumber) const;
    // Moves the file between the folders, replacing a target of that name; a missing
    // source only warns; a failed move throws.
    void move(const std::string& name, DataType from, DataType to) const;
    bool hasOutboxPackage(const std::string& name) const;
    // The readable packages of the outbox in file-system order; an unreadable file is
    // logged and skipped. Never throws.
    std::vector<AuditPackage> outboxPackages() const;
    // The files of the outbox; 0 on failure. Never throws.
    int countOutbox() const;
    // The bytes of the outbox's files; 0 without an outbox and on failure. Never throws.
    std::int64_t outboxSize() const;
    // The outbox's package files in file-system order (writer temporaries left out).
    QFileInfoList outboxEntries() const;
    // The packages TaxCore rejected (the bad folder's files); 0 on failure. Never throws.
    int countBad() const;
    // Deletes the trash files last modified before now minus kTrashRetention. Never throws.
    void purgeTrash(const Clock& clock) const;
    // In outbox, sent, response, bad and trash: a file whose name lacks ".json" takes it,
    // is deleted when an identical ".json" file exists, and goes to conflictPath when a
    // different one does. Failures are logged per file. Writer temporaries ("*.tmp")
    // are left alone.
    void migrateLegacyPackageFiles() const;
    // In outbox and response: a writer's temporary ("name.json.tmp") that a crash left
    // complete (it reads as a whole package or record) while "name.json" is missing is
    // renamed onto it, so the package is sent; an incomplete one is left as it is.
    void finishWriterTemporaries() const;
    // The first of trash/name.conflict.json, trash/name.conflict-2.json, ... that does
    // not exist. std::runtime_error "Data directory not found" without a folder.
    QString conflictPath(const QString& name) const;
    // Moves to trash the packages of sent and outbox that were exported (their file name is
    // in `exported`) and whose counter is at most the boundary's; the number moved. A
    // boundary without a counter moves nothing.
    int trashUpToBoundary(const std::string& boundary, const std::vector<std::string>& exported) const;
    // Moves a file that cannot be resolved into bad/ as name + ".json", kept for the
    // auditor (the folder is created where missing); the path it now has.
    // std::runtime_error "Cannot move <source>" when it cannot be moved.
    QString quarantine(const QString& source, const std::string& name) const;

    // The number after the last "-" of the name without one trailing ".json"; none
    // without a "-"; FormatError when that text is not a decimal integer.
    static std::optional<long long> invoiceCounterFromName(std::string_view name);

private:
    // The folder of that type; std::runtime_error "Data directory not found" without a card folder.
    QString folder(DataType type) const;
    void migrateLegacyPackageFile(const QString& path) const;

    std::optional<CardFolder> m_folder;
};

} // namespace orvane
