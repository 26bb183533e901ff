/*
 * Serves the data files of the card folder opened last, keeping what was read for reuse. A read
 * stats the file first and reuses the cached bytes, with their decoded forms, while the stamp
 * matches. Config changes go another way: updateConfig queues them, one coroutine merges them into
 * the file in order, and flushConfigWrites waits until that coroutine has run dry. Other content
 * is written whole through FileService. open must come before prepare, which needs the folder's
 * paths.
 */
#include "services/env/DataFiles.h"
#include "services/env/EnvServiceLog.h"
#include "services/env/EnvText.h"

#include "async/Files.h"
#include "async/Stream.h"
#include "base/Errors.h"
#include "services/errors/ErrorHandler.h"
#include "services/storage/FileService.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace orvane {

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

// Turns invalid JSON, and whatever taxRatesFromJson throws for a list without groups, into an
// empty result, so callers need no catch of their own.
std::optional<TaxRates> parseTaxRates(const QByteArray& bytes)
{
    try {
        const auto parsed = json::tryParse(bytes.toStdString());
        if (!parsed)
            return std::nullopt;
        return DataFiles::taxRatesFromJson(*parsed);
    } catch (...) {
        return std::nullopt;
    }
}

// The config map in the file; an empty map for blank text or a value that is not an
// object, and a logged warning when the file cannot be read or parsed.
Json readConfigAt(const QString& path)
{
    try {
        const QByteArray bytes = readFileWhole(path);
        // Empty text is not valid JSON, yet a newly created file is empty. Testing for blank first
        // keeps a fresh config from logging a warning.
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

// Suspends a flush until the config-write chain has run dry.
struct DataFiles::IdleAwaiter {
    DataFiles* files;
    bool await_ready() const noexcept { return !files->m_configWriting; }
    void await_suspend(std::coroutine_handle<> handle) { files->m_flushWaiters.push_back(handle); }
    void await_resume() const noexcept {}
};

std::shared_ptr<DataFiles> DataFiles::create(std::shared_ptr<FileService> files)
{
    return std::shared_ptr<DataFiles>(new DataFiles(std::move(files)));
}

DataFiles::DataFiles(std::shared_ptr<FileService> files) : m_files(std::move(files))
{
}

// Neither the cache nor the queue is cleared for a new card: a cached entry carries its path and
// no longer matches, and a queued change carries the path it was made for.
void DataFiles::open(CardFolder folder, std::string uid)
{
    m_folder = std::move(folder);
    m_uid = std::move(uid);
}

void DataFiles::close()
{
    m_folder.reset();
    m_uid.clear();
}

std::optional<QString> DataFiles::dataFile(ConfigFileType kind) const
{
    if (!m_folder)
        return std::nullopt;
    return m_folder->dataFile(m_uid, kind);
}

std::optional<QString> DataFiles::createdFile(ConfigFileType kind) const
{
    if (!m_folder)
        return std::nullopt;
    return m_files->getFile(qs(dataFileName(m_uid, kind)), m_folder->path());
}

bool DataFiles::prepare() const
{
    for (ConfigFileType kind : kLegacyFiles) {
        const QString target = *dataFile(kind);
        const QString legacy = target + QStringLiteral(".json");
        if (!QFileInfo(legacy).isFile())
            continue;
        const QFileInfo current(target);
        // An empty current file does not count as data. At 0 bytes the rename below replaces it
        // with the legacy file; at 1 byte or more both files stay and a warning names the legacy
        // one.
        if (current.exists() && current.size() > 0) {
            qCWarning(lcEnv).noquote() << QString::fromUtf8(env_text::kLegacyFileKept) + legacy;
            continue;
        }
        if (std::rename(QFile::encodeName(legacy).constData(), QFile::encodeName(target).constData()) != 0)
            throw std::runtime_error("Cannot rename " + legacy.toStdString());
    }
    // createdFile stands left of the && so that it runs for each kind, even after an earlier one
    // proved not to be a file.
    bool complete = true;
    for (ConfigFileType kind : kPreparedFiles)
        complete = QFileInfo(*createdFile(kind)).isFile() && complete;
    return complete;
}

// --- Reads.

DataFiles::CachedFile* DataFiles::cached(ConfigFileType kind) const
{
    const auto file = dataFile(kind);
    struct stat info {};
    if (!file || ::stat(QFile::encodeName(*file).constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        m_cache.erase(int(kind));
        return nullptr;
    }
    // The stamp is taken before the read. If the file changes in between, the newer bytes are kept
    // under the older stamp and the next call reads again; a stamp taken afterwards could hide the
    // change. Times are joined into nanoseconds: 2 s and 5 ns give 2000000005.
    const FileStamp stamp{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), std::int64_t(info.st_size),
                          std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                          std::int64_t(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
    const auto found = m_cache.find(int(kind));
    if (found != m_cache.end() && found->second.path == *file && found->second.stamp == stamp)
        return &found->second;
    try {
        QByteArray bytes = readFileWhole(*file);
        // Replacing the entry whole also drops the forms decoded from the old bytes. The pointer
        // survives insertions of other kinds, since unordered_map does not move its elements, but
        // a later call for the same kind may overwrite or erase its target.
        return &(m_cache[int(kind)] = CachedFile{*file, stamp, std::move(bytes), {}, {}});
    } catch (const std::exception&) {
        m_cache.erase(int(kind));
        return nullptr;
    }
}

EnvironmentParameters DataFiles::environmentParametersOf(CachedFile* file)
{
    if (!file || file->isBlank())
        throw std::runtime_error(env_text::kEnvParametersNotFound);
    // Only a successful decode is stored; text that fails is parsed again, and throws again, at
    // the next call.
    if (!file->environment) {
        const auto parsed = json::tryParse(file->bytes.toStdString());
        if (!parsed)
            throw FormatError("Env parameters are not valid JSON");
        file->environment = EnvironmentParameters::fromJson(*parsed);
    }
    return *file->environment;
}

std::optional<TaxRates> DataFiles::taxRatesOf(CachedFile* file)
{
    if (!file)
        return std::nullopt;
    // An empty outer optional means not decoded yet, an empty inner one means decoded without
    // usable rates. A broken file is thus parsed once per content.
    if (!file->rates)
        file->rates = parseTaxRates(file->bytes);
    return *file->rates;
}

TaxRates DataFiles::taxRatesFromJson(const Json& value)
{
    // A bare list is wrapped first: [g1, g2] is decoded as {"taxRateGroups": [g1, g2]}.
    TaxRates rates = TaxRates::fromJson(value.is_array() ? Json{{"taxRateGroups", value}} : value);
    if (rates.taxRateGroups.empty())
        throw FormatError(env_text::kNoTaxRateGroups);
    return rates;
}

// --- The config map.

Json DataFiles::readConfig() const
{
    const auto file = dataFile(ConfigFileType::config);
    return file ? readConfigAt(*file) : Json::object();
}

void DataFiles::updateConfig(Json changes)
{
    // The file is fixed now: a change belongs to the card whose folder was open when it
    // was made, even if another card is prepared before it is written.
    m_configQueue.push_back({dataFile(ConfigFileType::config), std::move(changes)});
    if (m_configWriting)
        return;
    // Set before the spawn, so a further change finds the chain running and only joins the queue;
    // two chains would write the same file at once.
    m_configWriting = true;
    spawn(drainConfigWrites(), category::kInternal, "EnvService.updateConfigData");
}

Task<> DataFiles::drainConfigWrites()
{
    auto self = shared_from_this();
    while (!m_configQueue.empty()) {
        ConfigStep step = std::move(m_configQueue.front());
        m_configQueue.pop_front();
        // Caught inside the loop: an exception leaving the coroutine would skip the reset of
        // m_configWriting, and flushes would wait without end.
        try {
            Task<> write = writeConfigData(std::move(step));
            co_await write;
        } catch (...) {
            qCWarning(lcEnv).noquote() << logLine(env_text::kFailedToUpdateConfig, errorText(std::current_exception()));
        }
    }
    // Nothing is awaited between the last look at the queue and this line, so on the single event
    // loop no change can slip in unseen.
    m_configWriting = false;
    // The list is taken out first, so a flush that has to wait again joins a fresh one.
    for (std::coroutine_handle<> waiter : std::exchange(m_flushWaiters, {}))
        detail::postToLoop([waiter] { waiter.resume(); });
}

Task<> DataFiles::writeConfigData(ConfigStep step)
{
    if (!step.path)
        throw std::runtime_error(env_text::kConfigFileNotFound);
    if (!step.changes.is_object())
        throw ArgumentError(env_text::kConfigChangesNotAMap);
    Json merged = readConfigAt(*step.path);
    // The merge is shallow, key by key: {"a":1,"b":{"x":1}} with the change {"b":{"y":2}} becomes
    // {"a":1,"b":{"y":2}}. A null is stored as null and does not remove the key.
    for (const auto& [key, value] : step.changes.items())
        merged[key] = value;
    const QString path = *step.path;
    const QByteArray bytes = QByteArray::fromStdString(json::write(merged));
    // Written to path + ".tmp" and renamed, off the event loop; only this chain writes the
    // config file, so no two writes share the temporary file. The task is named: GCC 12
    // mishandles the lifetime of temporaries inside a co_await expression.
    Task<> write = runOnWorker([path, bytes] { writeFileWhole(path, bytes); });
    co_await write;
}

Task<> DataFiles::flushConfigWrites()
{
    auto self = shared_from_this();
    // Checked again after each wake-up, because a new change may have started another chain
    // between the posting of the resume and its run.
    while (m_configWriting) {
        IdleAwaiter idle{this};
        co_await idle;
    }
}

// --- Whole-file writes.

void DataFiles::write(ConfigFileType kind, const Json& content)
{
    // A direct write could cross a queued merge, which relies on its chain being the sole writer
    // of the config file.
    if (kind == ConfigFileType::config)
        throw ArgumentError(env_text::kUseUpdateConfigData);
    const auto file = dataFile(kind);
    if (!file)
        throw std::runtime_error(env_text::kConfigFileNotFound);
    const bool asText = kind == ConfigFileType::arp || kind == ConfigFileType::key || kind == ConfigFileType::poa
        || kind == ConfigFileType::audit;
    // Before the write: a failed one may still have changed the file.
    ++m_writes;
    // The kind alone does not decide: an arp given as a string is written as that text, an arp
    // given as an object as JSON.
    if (asText && content.is_string())
        m_files->saveText(*file, content.get_ref<const std::string&>());
    else
        m_files->saveJson(*file, content);
}

void DataFiles::saveCommandResults(const Json& results) const
{
    if (!m_folder)
        return;
    try {
        m_files->saveJson(*createdFile(ConfigFileType::results), results);
    } catch (const std::exception& e) {
        qCCritical(lcEnv).noquote() << logLine(env_text::kFailedToPersistResults, e.what());
    }
}

void DataFiles::saveProofOfAuditRequest(const Json& request) const
{
    if (const auto file = createdFile(ConfigFileType::arp))
        m_files->saveJson(*file, request);
}

// Goes through saveText because JSON output would put the payload in quotes and escape it.
void DataFiles::saveProofOfAudit(const std::string& payload) const
{
    if (const auto file = createdFile(ConfigFileType::poa))
        m_files->saveText(*file, payload);
}

} // namespace orvane
