#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "base/Json.h"
#include "base/ResponseCode.h"
#include "fiscal/EnvironmentParameters.h"
#include "fiscal/InvoiceResult.h"
#include "fiscal/TaxRates.h"
#include "secure_element/Records.h"
#include "services/env/CardFolder.h"
#include "services/env/DataFiles.h"
#include "services/env/EnvText.h"
#include "services/env/EnvironmentContext.h"
#include "services/env/LocalAuditStore.h"
#include "services/env/PackageStore.h"
#include "services/env/RecordStore.h"
#include "services/storage/FileService.h"
#include "taxcore_format/AuditPackage.h"

#include <QFileInfo>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The per-card environment: the inserted card's folders and the current
// EnvironmentContext, with the card's store behind it: its data files (DataFiles), stored
// records (RecordStore), audit packages (PackageStore) and local-audit record
// (LocalAuditStore). Every store operation here is a delegation to those classes, kept
// under its own name for the callers. Used on the main event loop only; always held by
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
    static std::string dataFileName(const std::string& uid, ConfigFileType kind)
    {
        return orvane::dataFileName(uid, kind);
    }
    // The data file in the UID folder; none without a UID folder.
    std::optional<QString> dataFile(ConfigFileType kind) const { return m_dataFiles->dataFile(kind); }
    // The folder in the UID folder; std::runtime_error "Data directory not found" without one.
    QString dataFolder(DataType type) const;
    static std::string withJsonSuffix(std::string_view name) { return orvane::withJsonSuffix(name); }

    const std::optional<std::string>& uid() const { return m_uid; }
    const std::optional<QString>& rootDirectory() const { return m_rootDirectory; }
    const std::optional<QString>& uidDirectory() const { return m_uidDirectory; }
    const std::shared_ptr<FileService>& fileService() const { return m_files; }
    const std::shared_ptr<Scheduler>& scheduler() const { return m_scheduler; }

    // --- Environment and readiness.
    // Decoded ".env"; std::runtime_error "Env parameters not found" without a UID folder or
    // content, FormatError when it cannot be read.
    EnvironmentParameters getEnvironmentParameters() const { return m_dataFiles->environmentParameters(); }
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

    // Set while signed invoices wait in memory because their files could not be written:
    // the code of the failure, which the status carries.
    void setStorageFault(std::optional<ResponseCode> fault) { m_storageFault = fault; }
    std::optional<ResponseCode> storageFault() const { return m_storageFault; }

    // --- What the status record reads here (the record itself is collected above this
    // layer, where the card is known).
    // The data files, each looked at once: the status is polled all day.
    struct DataFileFacts {
        bool configured = false;                     // as isConfigured
        std::vector<std::string> supportedLanguages; // of ".env"; none when it does not read
        std::optional<TaxRates> taxRates;            // of ".rates"; none when they do not read
    };
    DataFileFacts dataFileFacts() const;
    // The MRC through the provider; empty without one.
    Task<std::string> mrcFor(std::optional<std::string> environmentCode);
    // Moves on at every preparation and reset.
    std::uint64_t generation() const { return m_generation; }
    // The data files written through writeDataFile so far (failed writes too).
    std::uint64_t dataFileWrites() const { return m_dataFiles->writes(); }

    // --- Stored records (RecordStore): the index of the current card's response folder.
    // The stored signed invoice of the response folder whose file name is id + ".json"
    // (compared without regard to case); none when the id is not a safe name, nothing
    // matches or the file cannot be read.
    std::optional<SignedInvoiceRecord> findSignedInvoice(const std::string& id) const;
    // Whether the given UID folder's response folder holds a record of that name (".json"
    // added); the index serves the current card's folder, a listing any other.
    bool hasRecordNamed(const QString& uidDirectory, const std::string& name) const;
    // A record was written whole under that name into the given UID folder.
    void recordStored(const QString& uidDirectory, const std::string& name);
    // The path of the newest record of the current card; none when there is none;
    // std::runtime_error "Data directory not found" without a UID folder.
    std::optional<QString> newestRecordPath() const;
    // Whether the response folder holds the record of that request with that total
    // counter: under the id itself, or under the id and the counter (a repeated id).
    static bool hasStoredRecordOf(const QString& uidDirectory, const std::string& requestId, long long totalCounter)
    {
        return RecordStore::at(uidDirectory).hasStoredRecordOf(requestId, totalCounter);
    }

    // --- Config map and data files (DataFiles).
    // The ".config" map; an empty object without a UID folder, for blank text or a value
    // that is not an object; a failed read logs a warning.
    Json readConfigData() const { return m_dataFiles->readConfig(); }
    // Queues a merge of the changes into the ".config" file of the current UID folder and
    // returns at once. Merges run strictly one after another, each reading the result of
    // the one before; a failed merge is logged and the next one still runs.
    void updateConfigData(Json changes) { m_dataFiles->updateConfig(std::move(changes)); }
    // Completes when every queued config merge has ended (shutdown waits for it).
    Task<> flushConfigWrites() { return m_dataFiles->flushConfigWrites(); }
    bool hasPendingConfigWrite() const { return m_dataFiles->hasPendingConfigWrite(); }
    // Writes the data file whole before returning: JSON text for commands, rates, env and
    // results, the text itself for arp and key. ArgumentError for config; std::runtime_error
    // "Config file not found" without a UID folder.
    void writeDataFile(ConfigFileType kind, const Json& content) { m_dataFiles->write(kind, content); }
    // Writes the ".results" list; failures are logged and swallowed.
    void saveCommandResults(const Json& results) { m_dataFiles->saveCommandResults(results); }
    // Writes the ".arp" request; failures propagate. Both do nothing without a UID folder.
    void saveProofOfAuditRequest(const Json& request) { m_dataFiles->saveProofOfAuditRequest(request); }
    // Writes the proof-of-audit payload text whole as ".poa"; nothing without a UID folder;
    // failures propagate.
    void saveProofOfAudit(const std::string& payload) { m_dataFiles->saveProofOfAudit(payload); }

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

    // --- The local audit under way (LocalAuditStore).
    void saveLocalAudit(const LocalAuditRecord& record) { localAudit().save(record); }
    std::optional<LocalAuditRecord> readLocalAudit() const { return localAudit().read(); }
    std::optional<std::string> readAuditBoundary() const { return localAudit().boundary(); }
    void deleteAuditBoundary() { localAudit().remove(); }
    // PackageStore::trashUpToBoundary in the current card's folder.
    int trashPackagesUpToBoundary(const std::string& boundary, const std::vector<std::string>& exported)
    {
        return packages().trashUpToBoundary(boundary, exported);
    }

    // --- Package folders (PackageStore) of the current card: without a UID folder the
    // operations do nothing and read as empty; names are checked as PackageStore checks them.
    bool saveToDataFolder(DataType type, const std::string& name, const Json& value)
    {
        return packages().save(type, name, value);
    }
    bool saveToOutbox(const std::string& invoiceNumber, const Json& package)
    {
        return saveToDataFolder(DataType::outbox, invoiceNumber, package);
    }
    bool saveSignedInvoiceResponse(const std::string& requestId, const Json& record)
    {
        return saveToDataFolder(DataType::response, requestId, record);
    }
    // The same write into the folder of the given UID folder, for a caller that holds the
    // card's context and must not write into a card that replaced it meanwhile.
    static void saveToDataFolderOf(const QString& uidDirectory, DataType type, const std::string& name,
                                   const Json& value)
    {
        CardFolder(uidDirectory).save(type, name, value);
    }
    // Whether the folder holds a file of that name (".json" added), compared without
    // regard to case, as the look-ups compare.
    static bool hasDataFileOf(const QString& uidDirectory, DataType type, const std::string& name)
    {
        return CardFolder(uidDirectory).holdsFile(type, name);
    }
    // Whether the invoice's audit package is in the outbox, or already sent, accepted or
    // rejected: a package TaxCore has filed is never written again.
    static bool hasAuditPackageOf(const QString& uidDirectory, const std::string& invoiceNumber)
    {
        return PackageStore::at(uidDirectory).hasPackageOf(invoiceNumber);
    }
    void movePackage(const std::string& name, DataType from, DataType to) { packages().move(name, from, to); }
    void moveOutboxToTrash(const std::string& name) { movePackage(name, DataType::outbox, DataType::trash); }
    void moveOutboxToBad(const std::string& name) { movePackage(name, DataType::outbox, DataType::bad); }
    bool hasOutboxPackage(const std::string& name) const { return packages().hasOutboxPackage(name); }
    std::vector<AuditPackage> getOutboxPackages() const { return packages().outboxPackages(); }
    int countOutboxPackages() const { return packages().countOutbox(); }
    std::int64_t getOutboxSize() const { return packages().outboxSize(); }
    QFileInfoList outboxEntries() const { return packages().outboxEntries(); }
    int countBadPackages() const { return packages().countBad(); }
    // By the scheduler's clock.
    void purgeTrash();
    void migrateLegacyPackageFiles() { packages().migrateLegacyPackageFiles(); }
    void finishWriterTemporaries() { packages().finishWriterTemporaries(); }
    QString conflictPath(const QString& name) const { return packages().conflictPath(name); }
    static std::optional<long long> invoiceCounterFromName(std::string_view name)
    {
        return PackageStore::invoiceCounterFromName(name);
    }

    // The stores of the current card's folder (none prepared: they hold nothing).
    PackageStore packages() const { return PackageStore(m_uidDirectory); }
    LocalAuditStore localAudit() const { return LocalAuditStore(dataFile(ConfigFileType::audit), m_files); }

private:
    EnvService(std::shared_ptr<FileService> files, std::shared_ptr<Scheduler> scheduler, MrcProvider mrcProvider);

    std::string loadVerificationUrl() const;
    bool isConfiguredWith(const DataFiles::CachedFile* environment, const DataFiles::CachedFile* rates) const;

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

    std::shared_ptr<DataFiles> m_dataFiles;
    // The current card's records, indexed; none without a prepared folder.
    std::optional<RecordStore> m_records;
};

} // namespace orvane
