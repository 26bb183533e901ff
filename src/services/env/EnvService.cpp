/*
 * Sets up the folders of the inserted card and holds the context that later work reads.
 * prepareEnvironmentFolders comes first: it fixes uid and folders, opens the data files and
 * indexes the records. loadEnvironmentContext then waits for the MRC and builds the context from
 * that state, and the readiness checks look at both. Preparation and reset advance a generation
 * counter, by which a load that was waiting notices that its card is gone.
 */
#include "services/env/EnvService.h"
#include "services/env/EnvServiceLog.h"

#include "base/Errors.h"
#include "base/Text.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orvane {

Q_LOGGING_CATEGORY(env_log::lcEnv, "orvane.env")

using namespace env_log;

std::shared_ptr<EnvService> EnvService::create(std::shared_ptr<FileService> files, std::shared_ptr<Scheduler> scheduler,
                                               MrcProvider mrcProvider)
{
    return std::shared_ptr<EnvService>(new EnvService(std::move(files), std::move(scheduler), std::move(mrcProvider)));
}

// m_dataFiles is built from the member m_files, since the parameter has been moved from by then;
// m_files must therefore stay declared before it.
EnvService::EnvService(std::shared_ptr<FileService> files, std::shared_ptr<Scheduler> scheduler,
                       MrcProvider mrcProvider)
    : m_files(std::move(files))
    , m_scheduler(std::move(scheduler))
    , m_mrcProvider(std::move(mrcProvider))
    , m_dataFiles(DataFiles::create(m_files))
{
}

// --- Folders.

QString EnvService::dataFolder(DataType type) const
{
    if (!m_uidDirectory)
        throw std::runtime_error(env_text::kDataDirectoryNotFound);
    return CardFolder(*m_uidDirectory).folder(type);
}

bool EnvService::prepareEnvironmentFolders(const std::string& environmentId, const std::string& uid)
{
    const std::string folderName = safeNameFrom(environmentId);
    // Kept apart from the uid check to pick the log text: when both names are refused, the
    // environment id is the one reported.
    const bool idSafe = isSafeName(folderName);
    if (!idSafe || !isSafeName(uid)) {
        // The previous card's environment must not stay in use for this one.
        reset();
        qCWarning(lcEnv).noquote() << logLine(idSafe ? env_text::kUnsafeUid : env_text::kUnsafeEnvironmentId,
                                              quotedForLog(idSafe ? uid : environmentId));
        return false;
    }
    try {
        const QString root = m_files->getDirectory(qs(folderName));
        const QString uidFolder = m_files->getDirectory(qs(uid), root);
        // Preparing the same folder again keeps its context; a context of another folder is
        // dropped.
        if (m_context && m_context->uidDirectory != uidFolder)
            m_context.reset();
        m_records.reset();
        m_rootDirectory = root;
        m_uidDirectory = uidFolder;
        m_uid = uid;
        m_dataFiles->open(CardFolder(uidFolder), uid);
        ++m_generation;
        m_verificationUrlOverride.reset();
        m_auditRequired = false;
        // The result is held back rather than thrown on at once, so that the folders below are
        // still created when a data file is not in order. The files must have been opened for this
        // card by now.
        const bool filesMade = m_dataFiles->prepare();
        if (!CardFolder(uidFolder).createFolders(*m_files) || !filesMade)
            throw std::runtime_error("a data file or folder is not of its kind");
        const PackageStore store = packages();
        store.migrateLegacyPackageFiles();
        store.finishWriterTemporaries();
        // Indexed last, after the package steps have succeeded. Until then records() falls back to
        // listing the folder.
        m_records = RecordStore::indexed(uidFolder);
        return true;
    } catch (const std::exception& e) {
        // A half-prepared environment is not used.
        reset();
        qCWarning(lcEnv).noquote() << logLine(env_text::kPreparationFailed, e.what());
        return false;
    }
}

// Only this object's reference to the context is dropped; a caller that holds the shared pointer
// keeps a usable context of the old card. The new generation makes a load still waiting for its
// MRC fail.
void EnvService::reset()
{
    m_records.reset();
    m_context.reset();
    m_uid.reset();
    m_rootDirectory.reset();
    m_uidDirectory.reset();
    m_dataFiles->close();
    m_verificationUrlOverride.reset();
    ++m_generation;
}

// --- Environment and readiness.

TaxRates EnvService::loadTaxRateGroups()
{
    auto rates = m_dataFiles->taxRates();
    if (!rates)
        return {};
    // The context is changed in place, so whoever already holds it sees the new rates too.
    if (m_context)
        m_context->taxRates = *rates;
    return *rates;
}

std::string EnvService::loadVerificationUrl() const
{
    // A missing or blank env file gives an empty address instead of an exception, so a context can
    // still be built without one.
    try {
        std::string url = getEnvironmentParameters().endpoints.root;
        qCInfo(lcEnv).noquote() << logLine(env_text::kLoadedVerificationUrl, url);
        return url;
    } catch (const std::exception& e) {
        qCWarning(lcEnv).noquote() << logLine(env_text::kNoVerificationUrl, e.what());
        return {};
    }
}

Task<std::shared_ptr<EnvironmentContext>> EnvService::loadEnvironmentContext(RsaPublicKey taxCorePublicKey,
                                                                             std::shared_ptr<SecureElementInfo> info)
{
    auto self = shared_from_this();
    // Copied before the wait and compared after it. A load begun at generation 4 finds 5 once
    // another card was prepared, and throws instead of mixing this card's key with the other's
    // folders.
    const std::uint64_t generation = m_generation;
    if (!m_mrcProvider)
        throw std::runtime_error(env_text::kNoMrcProvider);
    std::optional<std::string> environmentCode;
    if (info && info->certificateInfo)
        environmentCode = environmentCodeFromCertificate(*info->certificateInfo);
    // Each awaited task is held in a named variable: GCC 12 mishandles the lifetime of
    // temporaries inside a co_await expression.
    Task<std::string> pendingMrc = m_mrcProvider(environmentCode);
    std::string mrc = co_await pendingMrc;
    if (generation != m_generation)
        throw std::runtime_error(env_text::kEnvironmentChanged);

    std::string verificationUrl = m_verificationUrlOverride.value_or(loadVerificationUrl());
    // The generation check does not cover a load started with nothing prepared; this one does.
    if (!m_uid || !m_rootDirectory || !m_uidDirectory)
        throw std::runtime_error(env_text::kFoldersNotPrepared);
    auto context = std::make_shared<EnvironmentContext>(
        EnvironmentContext{*m_uid, *m_rootDirectory, *m_uidDirectory, std::move(taxCorePublicKey), std::move(mrc),
                           std::move(verificationUrl), m_dataFiles->taxRates().value_or(TaxRates{}), std::move(info)});
    m_context = context;
    co_return context;
}

std::shared_ptr<EnvironmentContext> EnvService::requireEnvironmentContext() const
{
    if (!m_context)
        throw SdcException(ResponseCode::seIsNotPresent);
    return m_context;
}

bool EnvService::isConfigured() const
{
    return isConfiguredWith(m_dataFiles->cached(ConfigFileType::env), m_dataFiles->cached(ConfigFileType::rates));
}

bool EnvService::isConfiguredWith(const DataFiles::CachedFile* environment, const DataFiles::CachedFile* rates) const
{
    // Only blankness is tested, not the content: an env file holding {} passes here even if it
    // does not decode.
    return m_uid && m_rootDirectory && m_uidDirectory && m_context && environment && !environment->isBlank() && rates
        && !rates->isBlank();
}

EnvService::DataFileFacts EnvService::dataFileFacts() const
{
    // Both entries are looked up once and used together below. That works because fetching one
    // kind leaves the pointer to another kind valid.
    DataFiles::CachedFile* environment = m_dataFiles->cached(ConfigFileType::env);
    DataFiles::CachedFile* rates = m_dataFiles->cached(ConfigFileType::rates);
    DataFileFacts facts;
    facts.configured = isConfiguredWith(environment, rates);
    try {
        facts.supportedLanguages = DataFiles::environmentParametersOf(environment).supportedLanguages;
    } catch (const std::exception&) {
    }
    facts.taxRates = DataFiles::taxRatesOf(rates);
    return facts;
}

bool EnvService::isEnvironmentComplete() const
{
    // isConfigured is false without a context, so the && guards the dereference.
    return isConfigured() && m_context->isComplete();
}

bool EnvService::hasVerifiedPin() const
{
    return isEnvironmentComplete() && m_context->hasPin();
}

Task<std::string> EnvService::mrcFor(std::optional<std::string> environmentCode)
{
    auto self = shared_from_this();
    if (!m_mrcProvider)
        co_return std::string();
    auto asking = m_mrcProvider(std::move(environmentCode));
    co_return co_await asking;
}

void EnvService::saveTaxRates(const Json& rates)
{
    // Called for its exception alone. What gets stored is the value as given, so a bare list stays
    // a bare list.
    DataFiles::taxRatesFromJson(rates);
    writeDataFile(ConfigFileType::rates, rates);
}

void EnvService::saveEnvironmentParameters(const Json& parameters)
{
    EnvironmentParameters::fromJson(parameters);
    writeDataFile(ConfigFileType::env, parameters);
}

void EnvService::setVerificationUrl(std::string url)
{
    // Throws before anything changes, so without a context no override is left behind for a later
    // one.
    const auto context = requireEnvironmentContext();
    context->verificationUrl = url;
    m_verificationUrlOverride = std::move(url);
}

bool EnvService::reloadEnvironmentData()
{
    if (!m_context)
        return false;
    // Rates that cannot be read leave the context's earlier ones in force.
    if (auto rates = m_dataFiles->taxRates())
        m_context->taxRates = std::move(*rates);
    // The argument of value_or is evaluated either way, so the env file is consulted and a line
    // logged even when the override wins.
    m_context->verificationUrl = m_verificationUrlOverride.value_or(loadVerificationUrl());
    return true;
}

// --- Stored records: the index serves the current card's folder, a listing any other.

RecordStore EnvService::records() const
{
    if (!m_uidDirectory)
        throw std::runtime_error(env_text::kDataDirectoryNotFound);
    return records(*m_uidDirectory);
}

RecordStore EnvService::records(const QString& uidDirectory) const
{
    // The index answers only for its own folder; for another path a listing store is made anew at
    // each call.
    if (m_records && m_records->folder().path() == uidDirectory)
        return *m_records;
    return RecordStore::at(uidDirectory);
}

// --- Package folders.

void EnvService::purgeTrash()
{
    // Without a scheduler the system clock decides.
    packages().purgeTrash(m_scheduler ? m_scheduler->clock() : Clock::system());
}

} // namespace orvane
