#include "services/env/EnvService.h"
#include "services/env/EnvServiceLog.h"

#include "async/Files.h"
#include "async/Stream.h"
#include "base/Errors.h"
#include "base/Text.h"
#include "services/errors/ErrorHandler.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

namespace orvane {

Q_LOGGING_CATEGORY(env_log::lcEnv, "orvane.env")

namespace {

using namespace env_log;

bool isBlank(const QByteArray& bytes)
{
    return bytes.trimmed().isEmpty();
}

// The data files that the folder preparation creates, and those that once carried an
// extra ".json" suffix.
constexpr std::array<ConfigFileType, 4> kPreparedFiles = {ConfigFileType::env, ConfigFileType::commands,
                                                          ConfigFileType::rates, ConfigFileType::config};
constexpr std::array<ConfigFileType, 4> kLegacyFiles = {ConfigFileType::rates, ConfigFileType::commands,
                                                        ConfigFileType::env, ConfigFileType::results};

} // namespace

std::string_view configFileTypeName(ConfigFileType kind)
{
    switch (kind) {
    case ConfigFileType::config:
        return "config";
    case ConfigFileType::commands:
        return "commands";
    case ConfigFileType::rates:
        return "rates";
    case ConfigFileType::env:
        return "env";
    case ConfigFileType::results:
        return "results";
    case ConfigFileType::arp:
        return "arp";
    case ConfigFileType::key:
        return "key";
    case ConfigFileType::poa:
        return "poa";
    case ConfigFileType::audit:
        return "audit";
    }
    return "config";
}

std::string_view configFileExtension(ConfigFileType kind)
{
    switch (kind) {
    case ConfigFileType::config:
        return ".config";
    case ConfigFileType::commands:
        return ".commands";
    case ConfigFileType::rates:
        return ".rates";
    case ConfigFileType::env:
        return ".env";
    case ConfigFileType::results:
        return ".results";
    case ConfigFileType::arp:
        return ".arp";
    case ConfigFileType::key:
        return ".key";
    case ConfigFileType::poa:
        return ".poa";
    case ConfigFileType::audit:
        return ".audit";
    }
    return ".config";
}

std::string_view dataTypeName(DataType type)
{
    switch (type) {
    case DataType::outbox:
        return "outbox";
    case DataType::response:
        return "response";
    case DataType::sent:
        return "sent";
    case DataType::trash:
        return "trash";
    case DataType::bad:
        return "bad";
    }
    return "outbox";
}

// Suspends a flush until the config-write chain has run dry.
struct EnvService::IdleAwaiter {
    EnvService* service;
    bool await_ready() const noexcept { return !service->m_configWriting; }
    void await_suspend(std::coroutine_handle<> handle) { service->m_flushWaiters.push_back(handle); }
    void await_resume() const noexcept {}
};

std::shared_ptr<EnvService> EnvService::create(std::shared_ptr<FileService> files, std::shared_ptr<Scheduler> scheduler,
                                               MrcProvider mrcProvider)
{
    return std::shared_ptr<EnvService>(new EnvService(std::move(files), std::move(scheduler), std::move(mrcProvider)));
}

EnvService::EnvService(std::shared_ptr<FileService> files, std::shared_ptr<Scheduler> scheduler,
                       MrcProvider mrcProvider)
    : m_files(std::move(files)), m_scheduler(std::move(scheduler)), m_mrcProvider(std::move(mrcProvider))
{
}

// --- Folders and names.

std::string EnvService::dataFileName(const std::string& uid, ConfigFileType kind)
{
    return uid + std::string(configFileExtension(kind));
}

std::optional<QString> EnvService::dataFile(ConfigFileType kind) const
{
    if (!m_uidDirectory || !m_uid)
        return std::nullopt;
    return *m_uidDirectory + QLatin1Char('/') + qs(dataFileName(*m_uid, kind));
}

QString EnvService::dataFolder(DataType type) const
{
    if (!m_uidDirectory)
        throw std::runtime_error(env_text::kDataDirectoryNotFound);
    return *m_uidDirectory + QLatin1Char('/') + qs(dataTypeName(type));
}

std::string EnvService::withJsonSuffix(std::string_view name)
{
    constexpr std::string_view suffix = ".json";
    if (name.ends_with(suffix))
        return std::string(name);
    return std::string(name) + std::string(suffix);
}

bool EnvService::prepareEnvironmentFolders(const std::string& environmentId, const std::string& uid)
{
    const std::string folderName = safeNameFrom(environmentId);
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
        if (m_context && m_context->uidDirectory != uidFolder)
            m_context.reset();
        m_rootDirectory = root;
        m_uidDirectory = uidFolder;
        m_uid = uid;
        ++m_generation;
        m_verificationUrlOverride.reset();
        m_auditRequired = false;
        renameLegacyFiles();
        if (!createDataItems())
            throw std::runtime_error("a data file or folder is not of its kind");
        migrateLegacyPackageFiles();
        finishWriterTemporaries();
        buildRecordIndex();
        return true;
    } catch (const std::exception& e) {
        // A half-prepared environment is not used.
        reset();
        qCWarning(lcEnv).noquote() << logLine(env_text::kPreparationFailed, e.what());
        return false;
    }
}

// Data files of older versions carried a ".json" suffix. One is moved into place unless
// the current file already has content, which is never overwritten by older data.
void EnvService::renameLegacyFiles() const
{
    for (ConfigFileType kind : kLegacyFiles) {
        const QString target = *dataFile(kind);
        const QString legacy = target + QStringLiteral(".json");
        if (!QFileInfo(legacy).isFile())
            continue;
        const QFileInfo current(target);
        if (current.exists() && current.size() > 0) {
            qCWarning(lcEnv).noquote() << QString::fromUtf8(env_text::kLegacyFileKept) + legacy;
            continue;
        }
        if (std::rename(QFile::encodeName(legacy).constData(), QFile::encodeName(target).constData()) != 0)
            throw std::runtime_error("Cannot rename " + legacy.toStdString());
    }
}

bool EnvService::createDataItems() const
{
    bool complete = true;
    for (ConfigFileType kind : kPreparedFiles)
        complete = QFileInfo(m_files->getFile(qs(dataFileName(*m_uid, kind)), *m_uidDirectory)).isFile() && complete;
    for (DataType type : kAllDataTypes)
        complete = QFileInfo(m_files->getDirectory(qs(dataTypeName(type)), *m_uidDirectory)).isDir() && complete;
    return complete;
}

void EnvService::reset()
{
    m_records.reset();
    m_context.reset();
    m_uid.reset();
    m_rootDirectory.reset();
    m_uidDirectory.reset();
    m_verificationUrlOverride.reset();
    ++m_generation;
}

// --- Environment and readiness.

EnvService::CachedFile* EnvService::cachedDataFile(ConfigFileType kind) const
{
    const auto file = dataFile(kind);
    struct stat info {};
    if (!file || ::stat(QFile::encodeName(*file).constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        m_fileCache.erase(int(kind));
        return nullptr;
    }
    const FileStamp stamp{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), std::int64_t(info.st_size),
                          std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                          std::int64_t(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
    const auto cached = m_fileCache.find(int(kind));
    if (cached != m_fileCache.end() && cached->second.path == *file && cached->second.stamp == stamp)
        return &cached->second;
    try {
        QByteArray bytes = readFileWhole(*file);
        return &(m_fileCache[int(kind)] = CachedFile{*file, stamp, std::move(bytes), {}, {}});
    } catch (const std::exception&) {
        m_fileCache.erase(int(kind));
        return nullptr;
    }
}

std::optional<QByteArray> EnvService::readDataFile(ConfigFileType kind) const
{
    const CachedFile* file = cachedDataFile(kind);
    return file ? std::optional(file->bytes) : std::nullopt;
}

EnvironmentParameters EnvService::getEnvironmentParameters() const
{
    return environmentParametersOf(cachedDataFile(ConfigFileType::env));
}

EnvironmentParameters EnvService::environmentParametersOf(CachedFile* file)
{
    if (!file || isBlank(file->bytes))
        throw std::runtime_error(env_text::kEnvParametersNotFound);
    if (!file->environment) {
        const auto parsed = json::tryParse(file->bytes.toStdString());
        if (!parsed)
            throw FormatError("Env parameters are not valid JSON");
        file->environment = EnvironmentParameters::fromJson(*parsed);
    }
    return *file->environment;
}

namespace {

// The stored forms of ".rates": a list of groups, or {"taxRateGroups": [...]}; at least one
// group. FormatError otherwise.
TaxRates readTaxRatesValue(const Json& value)
{
    TaxRates rates = TaxRates::fromJson(value.is_array() ? Json{{"taxRateGroups", value}} : value);
    if (rates.taxRateGroups.empty())
        throw FormatError(env_text::kNoTaxRateGroups);
    return rates;
}

std::optional<TaxRates> parseTaxRates(const QByteArray& bytes)
{
    try {
        const auto parsed = json::tryParse(bytes.toStdString());
        if (!parsed)
            return std::nullopt;
        return readTaxRatesValue(*parsed);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

std::optional<TaxRates> EnvService::readTaxRates() const
{
    return taxRatesOf(cachedDataFile(ConfigFileType::rates));
}

std::optional<TaxRates> EnvService::taxRatesOf(CachedFile* file)
{
    if (!file)
        return std::nullopt;
    if (!file->rates)
        file->rates = parseTaxRates(file->bytes);
    return *file->rates;
}

TaxRates EnvService::loadTaxRateGroups()
{
    auto rates = readTaxRates();
    if (!rates)
        return {};
    if (m_context)
        m_context->taxRates = *rates;
    return *rates;
}

std::string EnvService::loadVerificationUrl() const
{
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
    if (!m_uid || !m_rootDirectory || !m_uidDirectory)
        throw std::runtime_error(env_text::kFoldersNotPrepared);
    auto context = std::make_shared<EnvironmentContext>(
        EnvironmentContext{*m_uid, *m_rootDirectory, *m_uidDirectory, std::move(taxCorePublicKey), std::move(mrc),
                           std::move(verificationUrl), readTaxRates().value_or(TaxRates{}), std::move(info)});
    m_context = context;
    co_return context;
}

std::shared_ptr<EnvironmentContext> EnvService::requireEnvironmentContext() const
{
    if (!m_context)
        throw SdcException(ResponseCode::seIsNotPresent);
    return m_context;
}

bool EnvService::hasContent(ConfigFileType kind) const
{
    const CachedFile* file = cachedDataFile(kind);
    return file && !isBlank(file->bytes);
}

bool EnvService::isConfigured() const
{
    return isConfiguredWith(cachedDataFile(ConfigFileType::env), cachedDataFile(ConfigFileType::rates));
}

bool EnvService::isConfiguredWith(const CachedFile* environment, const CachedFile* rates) const
{
    return m_uid && m_rootDirectory && m_uidDirectory && m_context && environment && !isBlank(environment->bytes)
        && rates && !isBlank(rates->bytes);
}

bool EnvService::isEnvironmentComplete() const
{
    return isConfigured() && m_context->isComplete();
}

bool EnvService::hasVerifiedPin() const
{
    return isEnvironmentComplete() && m_context->hasPin();
}

std::string EnvService::journalLanguageFor(const std::optional<std::string>& acceptLanguage) const
{
    std::vector<std::string> languages;
    try {
        languages = getEnvironmentParameters().supportedLanguages;
    } catch (...) {
        // Unreadable parameters list no language.
    }
    const std::optional<std::string> language = journalLanguageAmong(languages, acceptLanguage);
    if (!language)
        throw std::runtime_error(env_text::kNoSupportedLanguage);
    return *language;
}

std::optional<SignedInvoiceRecord> EnvService::findSignedInvoice(const std::string& id) const
{
    if (!isSafeName(id) || !m_uidDirectory)
        return std::nullopt;
    const QString folder = dataFolder(DataType::response);
    std::vector<QString> candidates;
    const QString wanted = qs(id) + QStringLiteral(".json");
    const QString exact = folder + QLatin1Char('/') + wanted;
    const bool indexed = m_records && m_records->uidDirectory == *m_uidDirectory;
    // With the index, the folder is listed only for a name it holds in another case.
    if (indexed && QFileInfo(exact).isFile()) {
        candidates.push_back(exact);
    } else if (!indexed || m_records->names.contains(recordKey(wanted))) {
        for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::Files, QDir::Name))
            if (entry.fileName().compare(wanted, Qt::CaseInsensitive) == 0)
                candidates.push_back(entry.filePath());
    }
    for (const QString& path : candidates) {
        try {
            const auto parsed = json::tryParse(readFileWhole(path).toStdString());
            if (!parsed)
                throw FormatError("not valid JSON");
            return SignedInvoiceRecord::fromJson(*parsed);
        } catch (const std::exception& e) {
            qCWarning(lcEnv).noquote() << QString::fromUtf8(env_text::kUnreadableInvoice) + path + QStringLiteral(": ")
                    + qs(e.what());
        }
    }
    return std::nullopt;
}

// --- Config map and data files.

namespace {

// The config map in the file; an empty map for blank text or a value that is not an
// object, and a logged warning when the file cannot be read or parsed.
Json readConfigAt(const QString& path)
{
    try {
        const QByteArray bytes = readFileWhole(path);
        if (isBlank(bytes))
            return Json::object();
        auto parsed = json::tryParse(bytes.toStdString());
        if (!parsed)
            throw FormatError("not valid JSON");
        return parsed->is_object() ? std::move(*parsed) : Json::object();
    } catch (const std::exception& e) {
        qCWarning(lcEnv).noquote() << logLine(env_text::kFailedToReadConfig, e.what());
        return Json::object();
    }
}

} // namespace

Json EnvService::readConfigData() const
{
    const auto file = dataFile(ConfigFileType::config);
    return file ? readConfigAt(*file) : Json::object();
}

void EnvService::updateConfigData(Json changes)
{
    // The file is fixed now: a change belongs to the card whose environment was current
    // when it was made, even if another card is prepared before it is written.
    m_configQueue.push_back({dataFile(ConfigFileType::config), std::move(changes)});
    if (m_configWriting)
        return;
    m_configWriting = true;
    spawn(drainConfigWrites(), category::kInternal, "EnvService.updateConfigData");
}

Task<> EnvService::drainConfigWrites()
{
    auto self = shared_from_this();
    while (!m_configQueue.empty()) {
        ConfigStep step = std::move(m_configQueue.front());
        m_configQueue.pop_front();
        try {
            Task<> write = writeConfigData(std::move(step));
            co_await write;
        } catch (...) {
            qCWarning(lcEnv).noquote() << logLine(env_text::kFailedToUpdateConfig, errorText(std::current_exception()));
        }
    }
    m_configWriting = false;
    for (std::coroutine_handle<> waiter : std::exchange(m_flushWaiters, {}))
        detail::postToLoop([waiter] { waiter.resume(); });
}

Task<> EnvService::writeConfigData(ConfigStep step)
{
    if (!step.path)
        throw std::runtime_error(env_text::kConfigFileNotFound);
    if (!step.changes.is_object())
        throw ArgumentError(env_text::kConfigChangesNotAMap);
    Json merged = readConfigAt(*step.path);
    for (const auto& [key, value] : step.changes.items())
        merged[key] = value;
    const QString path = *step.path;
    const QByteArray bytes = QByteArray::fromStdString(json::write(merged));
    // Written to path + ".tmp" and renamed, off the event loop; only this chain writes the
    // config file, so no two writes share the temporary file. The task is named for the
    // reason given in loadEnvironmentContext.
    Task<> write = runOnWorker([path, bytes] { writeFileWhole(path, bytes); });
    co_await write;
}

Task<> EnvService::flushConfigWrites()
{
    auto self = shared_from_this();
    while (m_configWriting) {
        IdleAwaiter idle{this};
        co_await idle;
    }
}

void EnvService::writeDataFile(ConfigFileType kind, const Json& content)
{
    if (kind == ConfigFileType::config)
        throw ArgumentError(env_text::kUseUpdateConfigData);
    const auto file = dataFile(kind);
    if (!file)
        throw std::runtime_error(env_text::kConfigFileNotFound);
    const bool asText = kind == ConfigFileType::arp || kind == ConfigFileType::key || kind == ConfigFileType::poa
        || kind == ConfigFileType::audit;
    // Before the write: a failed one may still have changed the file.
    ++m_dataFileWrites;
    if (asText && content.is_string())
        m_files->saveText(*file, content.get_ref<const std::string&>());
    else
        m_files->saveJson(*file, content);
}

void EnvService::saveCommandResults(const Json& results)
{
    if (!m_uidDirectory || !m_uid)
        return;
    try {
        const QString file = m_files->getFile(qs(dataFileName(*m_uid, ConfigFileType::results)), *m_uidDirectory);
        m_files->saveJson(file, results);
    } catch (const std::exception& e) {
        qCCritical(lcEnv).noquote() << logLine(env_text::kFailedToPersistResults, e.what());
    }
}

void EnvService::saveProofOfAuditRequest(const Json& request)
{
    if (!m_uidDirectory || !m_uid)
        return;
    const QString file = m_files->getFile(qs(dataFileName(*m_uid, ConfigFileType::arp)), *m_uidDirectory);
    m_files->saveJson(file, request);
}

void EnvService::saveProofOfAudit(const std::string& payload)
{
    if (!m_uidDirectory || !m_uid)
        return;
    const QString file = m_files->getFile(qs(dataFileName(*m_uid, ConfigFileType::poa)), *m_uidDirectory);
    m_files->saveText(file, payload);
}

void EnvService::saveTaxRates(const Json& rates)
{
    readTaxRatesValue(rates);
    writeDataFile(ConfigFileType::rates, rates);
}

void EnvService::saveEnvironmentParameters(const Json& parameters)
{
    EnvironmentParameters::fromJson(parameters);
    writeDataFile(ConfigFileType::env, parameters);
}

void EnvService::setVerificationUrl(std::string url)
{
    const auto context = requireEnvironmentContext();
    context->verificationUrl = url;
    m_verificationUrlOverride = std::move(url);
}

bool EnvService::reloadEnvironmentData()
{
    if (!m_context)
        return false;
    if (auto rates = readTaxRates())
        m_context->taxRates = std::move(*rates);
    m_context->verificationUrl = m_verificationUrlOverride.value_or(loadVerificationUrl());
    return true;
}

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

void EnvService::saveLocalAudit(const LocalAuditRecord& record)
{
    if (!m_uidDirectory || !m_uid)
        throw std::runtime_error(env_text::kConfigFileNotFound);
    const QString file = m_files->getFile(qs(dataFileName(*m_uid, ConfigFileType::audit)), *m_uidDirectory);
    m_files->saveJson(file, record.toJson());
}

std::optional<LocalAuditRecord> EnvService::readLocalAudit() const
{
    const auto file = dataFile(ConfigFileType::audit);
    if (!file || !QFileInfo(*file).isFile())
        return std::nullopt;
    auto record = LocalAuditRecord::fromText(readFileWhole(*file).toStdString());
    if (record && !record->startedAt) {
        const QDateTime modified = QFileInfo(*file).lastModified();
        record->startedAt = DateTime::utcFromMicros(modified.toMSecsSinceEpoch() * 1000).toLocal();
    }
    return record;
}

std::optional<std::string> EnvService::readAuditBoundary() const
{
    auto record = readLocalAudit();
    if (!record)
        return std::nullopt;
    return std::move(record->boundary);
}

void EnvService::deleteAuditBoundary()
{
    if (const auto file = dataFile(ConfigFileType::audit); file && QFileInfo::exists(*file))
        QFile::remove(*file);
}

int EnvService::trashPackagesUpToBoundary(const std::string& boundary, const std::vector<std::string>& exported)
{
    std::optional<long long> last;
    try {
        last = invoiceCounterFromName(boundary);
    } catch (const std::exception&) {
    }
    if (!last) {
        qCWarning(lcEnv).noquote() << logLine(env_text::kCannotParseBoundary, boundary);
        return 0;
    }
    const std::set<std::string> onMedia(exported.begin(), exported.end());
    int moved = 0;
    for (const DataType from : {DataType::sent, DataType::outbox}) {
        if (!m_uidDirectory)
            break;
        const QString folder = dataFolder(from);
        if (!QFileInfo(folder).isDir())
            continue;
        for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::Files)) {
            const std::string name = entry.fileName().toStdString();
            if (!onMedia.contains(name))
                continue;
            try {
                const auto counter = invoiceCounterFromName(name);
                if (!counter || *counter > *last)
                    continue;
                movePackage(name, from, DataType::trash);
                ++moved;
            } catch (const std::exception& e) {
                qCCritical(lcEnv).noquote() << QString::fromUtf8(env_text::kErrorMovingAudited) + entry.filePath()
                        + QString::fromUtf8(env_text::kToTrash) + qs(e.what());
            }
        }
    }
    qCInfo(lcEnv).noquote() << QString::fromStdString(env_text::kMovedAudited + std::to_string(moved)
                                                      + env_text::kMovedAuditedUpTo + boundary
                                                      + env_text::kMovedAuditedEnd);
    return moved;
}

} // namespace orvane
