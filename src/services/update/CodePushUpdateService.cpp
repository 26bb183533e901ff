/*
 * Keeps the operator's staging or stable choice in secure storage and answers update checks with
 * false. The track methods go through isStagingTrack, while checkAtStartup stops at isAvailable()
 * before it touches storage.
 */
#include "services/update/CodePushUpdateService.h"

#include "services/storage/SecureStorage.h"

#include <QLoggingCategory>

namespace orvane {
namespace {
Q_LOGGING_CATEGORY(lcCodePush, code_push::kLogName)
} // namespace

CodePushUpdateService::CodePushUpdateService(std::shared_ptr<SecureStorage> storage) : m_storage(std::move(storage))
{
}

Task<bool> CodePushUpdateService::isStagingTrack()
{
    bool staging = false;
    try {
        auto loading = m_storage->loadValue(code_push::kStagingTrackKey);
        const std::optional<std::string> stored = co_await loading;
        // Only the exact text "true" selects staging; a missing value or any other text means
        // stable.
        staging = stored == "true";
    } catch (...) {
        // The wait is inside the try block, so a failure that arrives after suspension is caught
        // too and staging keeps its false.
        qCWarning(lcCodePush).noquote() << QString::fromStdString(code_push::kReadFailed
                                                                  + errorText(std::current_exception()));
    }
    co_return staging;
}

Task<std::string> CodePushUpdateService::currentTrack()
{
    auto asking = isStagingTrack();
    const bool staging = co_await asking;
    co_return std::string(staging ? code_push::kStaging : code_push::kStable);
}

Task<> CodePushUpdateService::setStagingTrack(bool staging)
{
    auto writing = m_storage->writeValue(code_push::kStagingTrackKey, staging ? "true" : "false");
    co_await writing;
    // Logged after the write has finished, so a write that throws leaves no line claiming the
    // change.
    qCInfo(lcCodePush).noquote() << QString::fromStdString(
        code_push::kStagingTrack + std::string(staging ? code_push::kEnabled : code_push::kDisabled));
}

Task<bool> CodePushUpdateService::checkForUpdate()
{
    qCInfo(lcCodePush).noquote() << QString::fromLatin1(code_push::kNotAvailable);
    co_return false;
}

Task<> CodePushUpdateService::checkAtStartup()
{
    // The checks below run in order of dependence: no track is read without an updater, no check
    // is made off the staging track, and nothing is downloaded without a found patch.
    if (!isAvailable()) {
        qCInfo(lcCodePush).noquote() << QString::fromLatin1(code_push::kNoStartupCheck)
                + QString::fromLatin1(code_push::kNotAvailable);
        co_return;
    }
    auto reading = isStagingTrack();
    if (!co_await reading)
        co_return;
    auto checking = checkForUpdate();
    if (!co_await checking)
        co_return;
    auto downloading = downloadUpdate();
    co_await downloading;
}

} // namespace orvane
