/*
 * Finds the build id that belongs to the present installation and remembers it. resolveOrThrow
 * compares a key made from the package details with the stored one: a match returns the stored id,
 * anything else stores and returns the running build's id. installedBuildId runs this once and
 * caches the outcome, with callers that arrive meanwhile parked in m_waiters until it is known.
 */
#include "services/update/InstalledBuildService.h"

#include "async/Stream.h"
#include "orvane/BuildSettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QLoggingCategory>

namespace orvane {
namespace {

Q_LOGGING_CATEGORY(lcInstalledBuild, installed_build::kLogName)

// Resumes on a later loop turn.
void resumeLater(std::coroutine_handle<> waiter)
{
    detail::postToLoop([waiter] { waiter.resume(); });
}

} // namespace

InstalledBuildService::InstalledBuildService(PackageInfoReader readPackageInfo, std::string currentBuildId,
                                             ReadValue readValue, WriteValue writeValue)
    : m_readPackageInfo(std::move(readPackageInfo))
    , m_currentBuildId(std::move(currentBuildId))
    , m_readValue(std::move(readValue))
    , m_writeValue(std::move(writeValue))
{
}

// Version 1.4.2, build 17 and update time 1000 give "1.4.2+17@1000". The time lets a
// reinstallation of the same version count as a new one; without a time the "@" part is left out.
std::string InstalledBuildService::installationKey(const PackageInfo& info)
{
    std::string key = info.version + "+" + info.buildNumber;
    if (info.updateTimeMillis)
        key += "@" + std::to_string(*info.updateTimeMillis);
    return key;
}

Task<std::optional<std::string>> InstalledBuildService::installedBuildId()
{
    const auto self = shared_from_this();
    // A second caller suspends here instead of starting its own reads and writes, which could
    // interleave with the first caller's.
    if (!m_cachedBuildId && m_resolving) {
        struct Wait {
            InstalledBuildService* service;
            bool await_ready() const noexcept { return service->m_cachedBuildId.has_value(); }
            void await_suspend(std::coroutine_handle<> waiter) { service->m_waiters.push_back(waiter); }
            void await_resume() const noexcept {}
        };
        Wait wait{this};
        co_await wait;
    }
    if (!m_cachedBuildId) {
        m_resolving = true;
        auto resolving = resolveInstalledBuildId();
        std::optional<std::string> id = co_await resolving;
        // The cache has two levels: the outer one says that resolving has ended, the inner one may
        // still be none. A failure is therefore cached as well and not retried by this object.
        m_cachedBuildId = id;
        m_resolving = false;
        // The cache is filled before this point, so a resumed waiter finds its answer and does not
        // resolve again.
        for (const std::coroutine_handle<> waiter : std::exchange(m_waiters, {}))
            resumeLater(waiter);
    }
    co_return std::optional<std::string>(*m_cachedBuildId);
}

// Turns an exception into none. Were it to escape, installedBuildId would leave m_resolving set
// and its waiters suspended.
Task<std::optional<std::string>> InstalledBuildService::resolveInstalledBuildId()
{
    const auto self = shared_from_this();
    std::optional<std::string> id;
    try {
        auto resolving = resolveOrThrow();
        id = co_await resolving;
    } catch (...) {
        qCWarning(lcInstalledBuild).noquote()
            << QString::fromStdString(installed_build::kResolveFailed + errorText(std::current_exception()));
    }
    co_return id;
}

Task<std::string> InstalledBuildService::resolveOrThrow()
{
    const std::string key = installationKey(m_readPackageInfo());
    auto readingKey = m_readValue(installed_build::kKeyKey);
    const std::optional<std::string> storedKey = co_await readingKey;
    auto readingId = m_readValue(installed_build::kIdKey);
    const std::optional<std::string> storedId = co_await readingId;
    // The stored id is returned even when it differs from m_currentBuildId, as long as the
    // installation key is unchanged and the id is not empty.
    if (storedKey == key && storedId && !storedId->empty())
        co_return std::string(*storedId);
    auto writingKey = m_writeValue(installed_build::kKeyKey, key);
    co_await writingKey;
    auto writingId = m_writeValue(installed_build::kIdKey, m_currentBuildId);
    co_await writingId;
    co_return std::string(m_currentBuildId);
}

PackageInfo programPackageInfo()
{
    PackageInfo info{build::kVersion, build::kBuildNumber, std::nullopt};
    const QFileInfo program(QCoreApplication::applicationFilePath());
    // The program file's modification time stands in for the update time. If the file is missing
    // or has no valid time, the field stays empty and the key has no time part.
    const QDateTime modified = program.exists() ? program.lastModified() : QDateTime();
    if (modified.isValid())
        info.updateTimeMillis = modified.toMSecsSinceEpoch();
    return info;
}

} // namespace orvane
