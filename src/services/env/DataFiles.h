#pragma once

#include "async/Async.h"
#include "base/Json.h"
#include "fiscal/EnvironmentParameters.h"
#include "fiscal/TaxRates.h"
#include "services/env/CardFolder.h"

#include <QByteArray>
#include <QString>

#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane {

class FileService;

// The data files of the card whose folder is open ({uid}.env, .rates, .config, ...): their
// names, their reads through a cache that stats before it reads again, the queued merges
// into the config map and the whole-file writes of everything else. Main event loop only;
// held by shared_ptr, because the config merges keep it alive while they wait.
class DataFiles final : public std::enable_shared_from_this<DataFiles> {
public:
    // What a data file held when last read, and the file it was read from: read again
    // only when the file on disk is another one or has changed.
    struct FileStamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        bool operator==(const FileStamp&) const = default;
    };
    struct CachedFile {
        QString path;
        FileStamp stamp;
        QByteArray bytes;
        // Parsed once per content: the status asks for both on every request.
        std::optional<EnvironmentParameters> environment;
        std::optional<std::optional<TaxRates>> rates;
        bool isBlank() const { return bytes.trimmed().isEmpty(); }
    };

    static std::shared_ptr<DataFiles> create(std::shared_ptr<FileService> files);
    DataFiles(const DataFiles&) = delete;
    DataFiles& operator=(const DataFiles&) = delete;

    // The card whose files these are; queued config merges keep the file they were queued for.
    void open(CardFolder folder, std::string uid);
    void close();
    // Data files of older versions carried a ".json" suffix: each is moved into place unless
    // the current file already has content, which older data never overwrites. Then the
    // four data files of a prepared folder are created where missing; true when each is a
    // file. Needs an open folder; a failed rename throws.
    bool prepare() const;

    // The data file of the open folder; none without one.
    std::optional<QString> dataFile(ConfigFileType kind) const;

    // The cache entry of the data file, read again when the file changed; none when it
    // does not exist or cannot be read. Entries of other kinds stay valid across the call.
    CachedFile* cached(ConfigFileType kind) const;
    // Decoded ".env"; std::runtime_error "Env parameters not found" without a file or
    // content, FormatError when it cannot be read.
    static EnvironmentParameters environmentParametersOf(CachedFile* file);
    // The ".rates" groups; none without a file or when they do not read.
    static std::optional<TaxRates> taxRatesOf(CachedFile* file);
    EnvironmentParameters environmentParameters() const { return environmentParametersOf(cached(ConfigFileType::env)); }
    std::optional<TaxRates> taxRates() const { return taxRatesOf(cached(ConfigFileType::rates)); }
    // The stored forms of ".rates": a list of groups, or {"taxRateGroups": [...]}; at least
    // one group. FormatError otherwise.
    static TaxRates taxRatesFromJson(const Json& value);

    // The ".config" map; an empty object without an open folder, for blank text or a value
    // that is not an object; a failed read logs a warning.
    Json readConfig() const;
    // Queues a merge of the changes into the ".config" file of the open folder and returns
    // at once. Merges run strictly one after another, each reading the result of the one
    // before; a failed merge is logged and the next one still runs.
    void updateConfig(Json changes);
    // Completes when every queued config merge has ended.
    Task<> flushConfigWrites();
    bool hasPendingConfigWrite() const { return m_configWriting; }

    // Writes the data file whole: JSON text, or the text itself for arp, key, poa and audit
    // when the content is a string. ArgumentError for config; std::runtime_error "Config
    // file not found" without an open folder. Counted in writes().
    void write(ConfigFileType kind, const Json& content);
    // Written whole, without the count; nothing without an open folder. A failed write of
    // the results is logged and swallowed, the others propagate.
    void saveCommandResults(const Json& results) const;
    void saveProofOfAuditRequest(const Json& request) const;
    void saveProofOfAudit(const std::string& payload) const;
    // The writes through write() so far, failed ones too (a failed write may still have
    // changed the file).
    std::uint64_t writes() const { return m_writes; }

private:
    explicit DataFiles(std::shared_ptr<FileService> files);

    struct ConfigStep {
        std::optional<QString> path; // the config file when the change was queued
        Json changes;
    };
    struct IdleAwaiter;

    // The data file, created empty where missing; none without an open folder.
    std::optional<QString> createdFile(ConfigFileType kind) const;
    Task<> drainConfigWrites();
    Task<> writeConfigData(ConfigStep step);

    std::shared_ptr<FileService> m_files;
    std::optional<CardFolder> m_folder;
    std::string m_uid;
    std::uint64_t m_writes = 0;
    mutable std::unordered_map<int, CachedFile> m_cache; // by ConfigFileType
    std::deque<ConfigStep> m_configQueue;
    bool m_configWriting = false;
    std::vector<std::coroutine_handle<>> m_flushWaiters;
};

} // namespace orvane
