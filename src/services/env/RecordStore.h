#pragma once

#include "base/Json.h"
#include "fiscal/InvoiceResult.h"
#include "services/env/CardFolder.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace orvane {

// The stored signed invoices of one card folder (response/), one file per record named by
// its request id. The card whose folder is prepared has an index: its record names as
// 64-bit hashes of their lower-case form (about 40 bytes a record, where the names
// themselves cost some 230 and grow with every day's invoices) and the newest record, built
// with one listing and kept by recordStored, so no invoice lists the folder. A hit is
// confirmed on disk: the exact name, else one listing (the name stored in another case, or
// two names of one hash). A store opened with at() has no index and lists the folder: it
// serves a caller that holds a card's context, which another card may have replaced since.
// Copies share the index.
class RecordStore {
public:
    // The records of that UID folder, without an index. Any thread.
    static RecordStore at(const QString& uidDirectory) { return RecordStore(CardFolder(uidDirectory)); }
    // The records of that UID folder, with the index built from one listing. Main loop only.
    static RecordStore indexed(const QString& uidDirectory);

    const CardFolder& folder() const { return m_folder; }

    // Whether a record of that name (".json" added) is stored, compared without regard to case.
    bool hasRecordNamed(const std::string& name) const;
    // A record was written whole under that name.
    void recordStored(const std::string& name);
    // The path of the newest record (by modification time); none when there is none.
    std::optional<QString> newestRecordPath() const;
    // The record whose file name is id + ".json" (compared without regard to case); none
    // when the id is not a safe name, nothing matches or the file cannot be read.
    std::optional<SignedInvoiceRecord> findSignedInvoice(const std::string& id) const;
    // Writes the record whole under that name (CardFolder::save); the index is told
    // separately (recordStored), on the main loop.
    void save(const std::string& name, const Json& record) const { m_folder.save(DataType::response, name, record); }
    // Whether the record of that request with that total counter is stored: under the id
    // itself, or under the id and the counter (a repeated id).
    bool hasStoredRecordOf(const std::string& requestId, long long totalCounter) const;

private:
    explicit RecordStore(CardFolder folder) : m_folder(std::move(folder)) {}

    struct Index {
        std::unordered_set<std::uint64_t> names;
        QString newest; // file name; empty when none
    };
    static std::uint64_t recordKey(const QString& fileName);

    CardFolder m_folder;
    std::shared_ptr<Index> m_index;
};

} // namespace orvane
