#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "base/Json.h"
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
// (LocalAuditStore). It hands those stores out (dataFiles, records, packages, localAudit);
// the store operations it keeps itself are the card's named operations, each a short
// delegation. Used on the main event loop only; always held by shared_ptr (see create),
// because its coroutines keep it alive while they wait.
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

    // An audit is due for the card: set when the card refused an invoice over its limit,
    // cleared when a proof of audit was applied and at every preparation. The readiness
    // refuses signing on it; the status reports it, and an audit too while the card's signed
    // sum is above 0 (the application state's isAuditRequired, a fact, not this flag).
    bool auditRequired() const { return m_auditRequired; }
    void setAuditRequired(bool required) { m_auditRequired = required; }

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

    // --- The local audit under way (LocalAuditStore) and the package folders (PackageStore)
    // of the current card: without a UID folder they do nothing and read as empty; names are
    // checked as PackageStore checks them.
    void deleteAuditBoundary() { localAudit().remove(); }
    // PackageStore::trashUpToBoundary in the current card's folder.
    int trashPackagesUpToBoundary(const std::string& boundary, const std::vector<std::string>& exported)
    {
        return packages().trashUpToBoundary(boundary, exported);
    }
    void moveOutboxToTrash(const std::string& name) { packages().move(name, DataType::outbox, DataType::trash); }
    void moveOutboxToBad(const std::string& name) { packages().move(name, DataType::outbox, DataType::bad); }
    bool hasOutboxPackage(const std::string& name) const { return packages().hasOutboxPackage(name); }
    std::vector<AuditPackage> getOutboxPackages() const { return packages().outboxPackages(); }
    int countOutboxPackages() const { return packages().countOutbox(); }
    std::int64_t getOutboxSize() const { return packages().outboxSize(); }
    // By the scheduler's clock.
    void purgeTrash();

    // --- The stores of the current card's folder (none prepared: they hold nothing).
    PackageStore packages() const { return PackageStore(m_uidDirectory); }
    LocalAuditStore localAudit() const { return LocalAuditStore(dataFile(ConfigFileType::audit), m_files); }
    DataFiles& dataFiles() { return *m_dataFiles; }
    const DataFiles& dataFiles() const { return *m_dataFiles; }
    // The current card's records, through the index kept since its folder was prepared;
    // std::runtime_error "Data directory not found" without a UID folder.
    RecordStore records() const;
    // The records of that UID folder: the current card's through its index, any other's
    // (a card that replaced the one a caller holds the context of) by listing.
    RecordStore records(const QString& uidDirectory) const;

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
    // Moves on at every preparation and reset, so a load that waited can tell that the
    // card it started for is gone.
    std::uint64_t m_generation = 0;

    std::shared_ptr<DataFiles> m_dataFiles;
    // The current card's records, indexed; none without a prepared folder.
    std::optional<RecordStore> m_records;
};

} // namespace orvane
