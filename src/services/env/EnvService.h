#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "base/DateTime.h"
#include "base/Json.h"
#include "base/ResponseCode.h"
#include "fiscal/EnvironmentParameters.h"
#include "fiscal/InvoiceResult.h"
#include "fiscal/StatusInfo.h"
#include "fiscal/TaxRates.h"
#include "secure_element/Records.h"
#include "services/env/EnvironmentContext.h"
#include "services/storage/FileService.h"
#include "taxcore_format/AuditPackage.h"

#include <QFileInfo>
#include <QString>

#include <array>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvane {

// The per-card data files in the card's UID folder, each named uid + extension.
enum class ConfigFileType { config, commands, rates, env, results, arp, key, poa, audit };
// The per-card folders in the card's UID folder, each named by its value.
enum class DataType { outbox, response, sent, trash, bad };

inline constexpr std::array<DataType, 5> kAllDataTypes = {DataType::outbox, DataType::response, DataType::sent,
                                                          DataType::trash, DataType::bad};

std::string_view configFileTypeName(ConfigFileType kind);
// ".config", ".commands", ...
std::string_view configFileExtension(ConfigFileType kind);
std::string_view dataTypeName(DataType type);

namespace env_text {
inline constexpr const char* kDataDirectoryNotFound = "Data directory not found";
inline constexpr const char* kEnvParametersNotFound = "Env parameters not found";
inline constexpr const char* kUseUpdateConfigData = "Use updateConfigData to write the .config file";
inline constexpr const char* kConfigFileNotFound = "Config file not found";
inline constexpr const char* kFailedToPersistResults = "Failed to persist command execution results: ";
inline constexpr const char* kFailedToReadConfig = "Failed to read config data: ";
inline constexpr const char* kFailedToUpdateConfig = "Failed to update config data: ";
inline constexpr const char* kLoadedVerificationUrl = "Loaded verification URL from local config: ";
inline constexpr const char* kNoVerificationUrl = "Verification URL not loaded from local config: ";
inline constexpr const char* kFoldersNotPrepared = "Environment folders not prepared";
inline constexpr const char* kEnvironmentChanged = "Card environment changed while its context was loading";
inline constexpr const char* kNoMrcProvider = "No MRC provider";
inline constexpr const char* kNoSupportedLanguage = "No supported language in the environment parameters";
inline constexpr const char* kConfigChangesNotAMap = "Config changes must be a JSON object";
inline constexpr const char* kUnsafeEnvironmentId = "Refused environment id as folder name: ";
inline constexpr const char* kUnsafeUid = "Refused card uid as folder name: ";
inline constexpr const char* kPreparationFailed = "Failed to prepare environment folders: ";
inline constexpr const char* kLegacyFileKept = "Legacy data file kept, target has content: ";
inline constexpr const char* kUnreadableInvoice = "Stored invoice unreadable: ";
inline constexpr const char* kUnsafeFileName = "Refused name as file name: ";
inline constexpr const char* kNoUidFolderForOutbox = "No card data folder: no outbox packages";
inline constexpr const char* kNoOutboxFolder = "No outbox folder: no outbox packages";
inline constexpr const char* kErrorReadingPackage = "Error reading audit package file ";
inline constexpr const char* kFoundPackages = "Found ";
inline constexpr const char* kFoundPackagesEnd = " audit packages in outbox";
inline constexpr const char* kErrorGettingPackages = "Error getting outbox audit packages: ";
inline constexpr const char* kErrorCountingPackages = "Error counting outbox packages: ";
inline constexpr const char* kErrorSizingOutbox = "Error calculating outbox size: ";
inline constexpr const char* kErrorPurgingTrash = "Error purging trash file ";
inline constexpr const char* kPurged = "Purged ";
inline constexpr const char* kPurgedEnd = " trash file(s) older than ";
inline constexpr const char* kPurgedDays = " days";
inline constexpr const char* kQuarantined = "Quarantined ";
inline constexpr const char* kQuarantinedTo = " to ";
inline constexpr const char* kQuarantinedEnd = " exists with different content";
inline constexpr const char* kFailedToMigrate = "Failed to migrate legacy package file ";
inline constexpr const char* kFinishedTemporary = "Completed a file a crash left unrenamed: ";
inline constexpr const char* kIncompleteTemporary = "Left an incomplete temporary file: ";
inline constexpr const char* kCounterNotAnInteger = "Invoice counter is not an integer: ";
inline constexpr const char* kNoTaxRateGroups = "Tax rates hold no tax-rate group";
inline constexpr const char* kCannotParseBoundary = "Cannot parse audit boundary invoice number: ";
inline constexpr const char* kErrorMovingAudited = "Error moving audited file ";
inline constexpr const char* kToTrash = " to trash: ";
inline constexpr const char* kMovedAudited = "Moved ";
inline constexpr const char* kMovedAuditedUpTo = " audited package(s) up to ";
inline constexpr const char* kMovedAuditedEnd = " to trash";
} // namespace env_text

// Trash files older than this are purged.
inline constexpr std::chrono::days kTrashRetention{60};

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

// The per-card environment: the inserted card's folders and data files, its config map
// and the current EnvironmentContext. Used on the main event loop only; always held by
// shared_ptr (see create), because its coroutines keep it alive while they wait.
class EnvService final : public std::enable_shared_from_this<EnvService> {
public:
    // The MRC for an environment code (none without a card certificate).
    using MrcProvider = std::function<Task<std::string>(std::optional<std::string> environmentCode)>;

    static std::shared_ptr<EnvService> create(std::shared_ptr<FileService> files, std::shared_ptr<Scheduler> scheduler,
                                              MrcProvider mrcProvider);
    EnvService(const EnvService&) = delete;
    EnvService& operator=(const EnvService&) = delete;

    // --- Folders and data-file names.
    // Turns the environment id into one folder name (safeNameFrom) and checks it and the
    // uid (isSafeName). Then sets the folders and uid, clears the audit flag, moves legacy
    // data files into place, creates the four data files and five folders and migrates
    // legacy package names (migrateLegacyPackageFiles); true when all nine exist. A
    // refused name or a failure is logged and leaves no environment set.
    bool prepareEnvironmentFolders(const std::string& environmentId, const std::string& uid);
    static std::string dataFileName(const std::string& uid, ConfigFileType kind);
    // The data file in the UID folder; none without a UID folder.
    std::optional<QString> dataFile(ConfigFileType kind) const;
    // The folder in the UID folder; std::runtime_error "Data directory not found" without one.
    QString dataFolder(DataType type) const;
    static std::string withJsonSuffix(std::string_view name);

    const std::optional<std::string>& uid() const { return m_uid; }
    const std::optional<QString>& rootDirectory() const { return m_rootDirectory; }
    const std::optional<QString>& uidDirectory() const { return m_uidDirectory; }
    const std::shared_ptr<FileService>& fileService() const { return m_files; }
    const std::shared_ptr<Scheduler>& scheduler() const { return m_scheduler; }

    // --- Environment and readiness.
    // Decoded ".env"; std::runtime_error "Env parameters not found" without a UID folder or
    // content, FormatError when it cannot be read.
    EnvironmentParameters getEnvironmentParameters() const;
    // The ".rates" groups, also put into the current context; an empty TaxRates (and the
    // context untouched) when the file holds none or cannot be read.
    TaxRates loadTaxRateGroups();
    // Builds, stores and returns the context of the prepared folders. Fails when the
    // folders are not prepared, or when they changed (card removed or replaced) while the
    // MRC was awaited.
    Task<std::shared_ptr<EnvironmentContext>> loadEnvironmentContext(RsaPublicKey taxCorePublicKey,
                                                                     std::shared_ptr<SecureElementInfo> info);
    std::shared_ptr<EnvironmentContext> environmentContext() const { return m_context; }
    // The current context; SdcException seIsNotPresent without one.
    std::shared_ptr<EnvironmentContext> requireEnvironmentContext() const;
    // Uid and folders known, ".env" and ".rates" not blank, and a context. A missing or
    // unreadable file counts as not configured.
    bool isConfigured() const;
    bool isEnvironmentComplete() const;
    bool hasVerifiedPin() const;
    // Forgets the context, uid and folders (card removal, reader loss, restart); the audit
    // flag and the queued config writes stay.
    void reset();

    bool auditRequired() const { return m_auditRequired; }
    void setAuditRequired(bool required) { m_auditRequired = required; }

    // The first part of the Accept-Language text (split at ";", trimmed) that the
    // environment supports, else the first supported language; std::runtime_error when
    // the environment lists none.
    std::string journalLanguageFor(const std::optional<std::string>& acceptLanguage) const;

    // The stored signed invoice of the response folder whose file name is id + ".json"
    // (compared without regard to case); none when the id is not a safe name, nothing
    // matches or the file cannot be read.
    std::optional<SignedInvoiceRecord> findSignedInvoice(const std::string& id) const;

    // --- The index of the response folder: its record names, compared without regard to
    // case, and the newest record. Built with one listing when the folders are prepared
    // and kept by every record written through recordStored, so no invoice lists the folder.
    // Whether the given UID folder's response folder holds a record of that name (".json"
    // added); the index serves the current card's folder, a listing any other.
    bool hasRecordNamed(const QString& uidDirectory, const std::string& name) const;
    // A record was written whole under that name into the given UID folder.
    void recordStored(const QString& uidDirectory, const std::string& name);
    // The path of the newest record of the current card; none when there is none.
    std::optional<QString> newestRecordPath() const;

    // Set while signed invoices wait in memory because their files could not be written:
    // the code of the failure, which the status carries.
    void setStorageFault(std::optional<ResponseCode> fault) { m_storageFault = fault; }
    std::optional<ResponseCode> storageFault() const { return m_storageFault; }

    // --- Status record of the E-SDC.
    // Where the status record's card answers come from (the card layer lies above this one).
    struct StatusSources {
        // uid + "-" + uid + "-" + the card's last total counter; none without one. Known from
        // the card operations, so it waits for the card only while nothing is known yet.
        std::function<Task<std::optional<std::string>>(std::optional<std::string> uid)> lastInvoiceNumber;
        const Clock* clock = &Clock::system();
    };
    // The status codes and the record the status routes answer; reads only. The card's
    // amount status is the one in the context's card record, kept by the card operations.
    Task<StatusInfo> getStatus(StatusSources sources);
    // What the status record is made of in this service besides the data files' contents,
    // the free space and the clock: while the key stays equal and those stay as they were,
    // getStatus gives the same record (apart from its time). Data files written through
    // this service move it on.
    struct StatusKey {
        const void* context = nullptr;
        const void* card = nullptr;
        const void* certificate = nullptr;
        bool pin = false;
        double amountSum = 0;
        bool auditRequired = false;
        std::optional<ResponseCode> storageFault;
        std::uint64_t generation = 0;
        std::uint64_t dataFileWrites = 0;
        bool operator==(const StatusKey&) const = default;
    };
    StatusKey statusKey() const;

    // --- Config map and data files.
    // The ".config" map; an empty object without a UID folder, for blank text or a value
    // that is not an object; a failed read logs a warning.
    Json readConfigData() const;
    // Queues a merge of the changes into the ".config" file of the current UID folder and
    // returns at once. Merges run strictly one after another, each reading the result of
    // the one before; a failed merge is logged and the next one still runs.
    void updateConfigData(Json changes);
    // Completes when every queued config merge has ended (shutdown waits for it).
    Task<> flushConfigWrites();
    bool hasPendingConfigWrite() const { return m_configWriting; }
    // Writes the data file whole before returning: JSON text for commands, rates, env and
    // results, the text itself for arp and key. ArgumentError for config; std::runtime_error
    // "Config file not found" without a UID folder.
    void writeDataFile(ConfigFileType kind, const Json& content);
    // Writes the ".results" list; failures are logged and swallowed.
    void saveCommandResults(const Json& results);
    // Writes the ".arp" request; failures propagate. Both do nothing without a UID folder.
    void saveProofOfAuditRequest(const Json& request);
    // Writes the proof-of-audit payload text whole as ".poa"; nothing without a UID folder;
    // failures propagate.
    void saveProofOfAudit(const std::string& payload);

    // --- What TaxCore's commands change. Each is checked as its reader reads it before
    // anything is written, and written whole, so a refused value leaves the old file.
    // Tax rates (a list of groups or {"taxRateGroups": [...]}, at least one group) into
    // ".rates"; FormatError when they do not read, "Config file not found" without a UID
    // folder.
    void saveTaxRates(const Json& rates);
    // Environment parameters (EnvironmentParameters::fromJson) into ".env"; as above.
    void saveEnvironmentParameters(const Json& parameters);
    // The verification address of the current context; it stays over reloads of the
    // context (reloadEnvironmentData) until the environment is prepared anew or reset.
    // SdcException seIsNotPresent without a context.
    void setVerificationUrl(std::string url);
    // Puts the ".rates" groups and the verification address (the one TaxCore set, else the
    // ".env" one) into the current context, for signings from now on. False without a context.
    bool reloadEnvironmentData();

    // --- The local audit under way, {uid}.audit (LocalAuditRecord): written by a finished
    // export, deleted once its proof of audit has been applied or when it is abandoned.
    // Written whole.
    void saveLocalAudit(const LocalAuditRecord& record);
    // None without a UID folder, a file or a boundary. A record without its start time
    // takes the file's modification time.
    std::optional<LocalAuditRecord> readLocalAudit() const;
    // The record's boundary: the invoice number up to which the local audit covers packages.
    std::optional<std::string> readAuditBoundary() const;
    void deleteAuditBoundary();
    // Moves to trash the packages of sent and outbox that were exported (their file name is
    // in `exported`) and whose counter is at most the boundary's; the number moved. A
    // package signed while the export ran is not on the media and stays. A boundary
    // without a counter moves nothing.
    int trashPackagesUpToBoundary(const std::string& boundary, const std::vector<std::string>& exported);

    // --- Package folders. A name is outside text (invoice number, request id): it gets
    // ".json" unless it ends so, and both it and the result must be one safe file name
    // (isSafeName), else std::runtime_error before the disk is touched, with or without a
    // UID folder. Without a UID folder the operations do nothing and read as empty.

    // Writes the compact JSON text whole to folder + "/" + name. True when written, false
    // without a UID folder; std::runtime_error when the write fails.
    bool saveToDataFolder(DataType type, const std::string& name, const Json& value);
    bool saveToOutbox(const std::string& invoiceNumber, const Json& package);
    bool saveSignedInvoiceResponse(const std::string& requestId, const Json& record);
    // The same write into the folder of the given UID folder, for a caller that holds the
    // card's context and must not write into a card that replaced it meanwhile.
    static void saveToDataFolderOf(const QString& uidDirectory, DataType type, const std::string& name,
                                   const Json& value);
    // Whether the folder holds a file of that name (".json" added), compared without
    // regard to case, as the look-ups compare.
    static bool hasDataFileOf(const QString& uidDirectory, DataType type, const std::string& name);
    // Whether the response folder holds the record of that request with that total
    // counter: under the id itself, or under the id and the counter (a repeated id).
    static bool hasStoredRecordOf(const QString& uidDirectory, const std::string& requestId, long long totalCounter);
    // Whether the invoice's audit package is in the outbox, or already sent, accepted or
    // rejected: a package TaxCore has filed is never written again.
    static bool hasAuditPackageOf(const QString& uidDirectory, const std::string& invoiceNumber);
    // Moves the file between the folders, replacing a target of that name; a missing
    // source only warns; a failed move throws.
    void movePackage(const std::string& name, DataType from, DataType to);
    void moveOutboxToTrash(const std::string& name);
    void moveOutboxToBad(const std::string& name);
    bool hasOutboxPackage(const std::string& name) const;
    // The readable packages of the outbox in file-system order; an unreadable file is
    // logged and skipped. Never throws.
    std::vector<AuditPackage> getOutboxPackages() const;
    // The files of the outbox; 0 on failure. Never throws.
    int countOutboxPackages() const;
    // The bytes of the outbox's files; 0 without a UID folder or outbox, and on failure.
    // Never throws.
    std::int64_t getOutboxSize() const;
    // The outbox's package files in file-system order (writer temporaries left out); empty
    // without a UID folder or outbox. Never throws.
    QFileInfoList outboxEntries() const;
    // The packages TaxCore rejected (the bad folder's files), which are never sent again;
    // 0 without a UID folder and on failure. Never throws.
    int countBadPackages() const;
    // Deletes the trash files last modified before the scheduler's now minus
    // kTrashRetention. Never throws.
    void purgeTrash();
    // In outbox, sent, response, bad and trash: a file whose name lacks ".json" takes it,
    // is deleted when an identical ".json" file exists, and goes to conflictPath when a
    // different one does. Failures are logged per file. Writer temporaries ("*.tmp")
    // are left alone.
    void migrateLegacyPackageFiles();
    // In outbox and response: a writer's temporary ("name.json.tmp") that a crash left
    // complete (it reads as a whole package or record) while "name.json" is missing is
    // renamed onto it, so the package is sent; an incomplete one is left as it is.
    void finishWriterTemporaries();
    // The first of trash/name.conflict.json, trash/name.conflict-2.json, ... that does
    // not exist. Needs a UID folder.
    QString conflictPath(const QString& name) const;
    // The number after the last "-" of the name without one trailing ".json"; none
    // without a "-"; FormatError when that text is not a decimal integer.
    static std::optional<long long> invoiceCounterFromName(std::string_view name);

private:
    EnvService(std::shared_ptr<FileService> files, std::shared_ptr<Scheduler> scheduler, MrcProvider mrcProvider);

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
    };
    // The record names as hashes of their lower-case form: about 40 bytes a record, where
    // the names themselves cost some 230 and grow with every day's invoices. A hit is
    // confirmed on disk: the exact name, else one listing (the name stored in another case,
    // or two names of one hash).
    struct RecordIndex {
        QString uidDirectory;
        std::unordered_set<std::uint64_t> names;
        QString newest; // file name; empty when none
    };
    static std::uint64_t recordKey(const QString& fileName);

    // The content of the data file; none when it does not exist or cannot be read.
    std::optional<QByteArray> readDataFile(ConfigFileType kind) const;
    // The cache entry of the data file, read again when the file changed; none as above.
    // Entries of other kinds stay valid across the call.
    CachedFile* cachedDataFile(ConfigFileType kind) const;
    static EnvironmentParameters environmentParametersOf(CachedFile* file);
    static std::optional<TaxRates> taxRatesOf(CachedFile* file);
    bool isConfiguredWith(const CachedFile* environment, const CachedFile* rates) const;
    void buildRecordIndex();

    struct ConfigStep {
        std::optional<QString> path; // the config file when the change was queued
        Json changes;
    };
    struct IdleAwaiter;

    void renameLegacyFiles() const;
    bool createDataItems() const;
    std::optional<TaxRates> readTaxRates() const;
    std::string loadVerificationUrl() const;
    bool hasContent(ConfigFileType kind) const;
    Task<> drainConfigWrites();
    Task<> writeConfigData(ConfigStep step);
    void migrateLegacyPackageFile(const QString& path) const;

    std::shared_ptr<FileService> m_files;
    std::shared_ptr<Scheduler> m_scheduler;
    MrcProvider m_mrcProvider;

    std::optional<std::string> m_uid;
    std::optional<QString> m_rootDirectory;
    std::optional<QString> m_uidDirectory;
    std::shared_ptr<EnvironmentContext> m_context;
    // The verification address TaxCore set for the prepared environment.
    std::optional<std::string> m_verificationUrlOverride;
    bool m_auditRequired = false;
    std::optional<ResponseCode> m_storageFault;
    // Moves on at every preparation and reset, so a load that waited can tell that the
    // card it started for is gone.
    std::uint64_t m_generation = 0;
    std::uint64_t m_dataFileWrites = 0;

    mutable std::unordered_map<int, CachedFile> m_fileCache; // by ConfigFileType
    mutable std::optional<RecordIndex> m_records;

    std::deque<ConfigStep> m_configQueue;
    bool m_configWriting = false;
    std::vector<std::coroutine_handle<>> m_flushWaiters;
};

} // namespace orvane
