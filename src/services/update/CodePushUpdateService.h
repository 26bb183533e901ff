#pragma once

#include "async/Async.h"

#include <memory>
#include <optional>
#include <string>

namespace orvane {

class SecureStorage;

namespace code_push {
inline constexpr const char* kStagingTrackKey = "quillet_staging_track";
inline constexpr const char* kStaging = "staging";
inline constexpr const char* kStable = "stable";
inline constexpr const char* kLogName = "QuilletUpdateService";
inline constexpr const char* kNotAvailable = "Quillet is not available in this build";
inline constexpr const char* kWhyNotAvailable
    = "code-push patches are not available: a native program's code cannot be replaced while it is "
      "installed; updates come as whole packages";
inline constexpr const char* kStagingTrack = "Staging track ";
inline constexpr const char* kEnabled = "enabled";
inline constexpr const char* kDisabled = "disabled";
inline constexpr const char* kReadFailed = "Error reading staging flag: ";
inline constexpr const char* kNoStartupCheck = "No patch check at start-up: ";
} // namespace code_push

// Code-push patches of the program's code between installations. A native program has no
// such patches, so this is the unavailable form: isAvailable() is false, a check answers
// false and says so, a download and the start-up check do nothing. The operator's choice
// of track is still kept under "quillet_staging_track". Main loop only.
class CodePushUpdateService final {
public:
    explicit CodePushUpdateService(std::shared_ptr<SecureStorage> storage);

    bool isAvailable() const { return false; }
    // Why isAvailable() is false.
    static const char* unavailableReason() { return code_push::kWhyNotAvailable; }
    // None: no patch is ever installed.
    std::optional<int> currentPatchNumber() const { return std::nullopt; }
    bool updateAvailable() const { return false; }

    // The stored flag is "true"; a failed read is logged and answered with false.
    Task<bool> isStagingTrack();
    // "staging" or "stable".
    Task<std::string> currentTrack();
    // Stores "true" or "false" and logs the change; a storage failure propagates.
    Task<> setStagingTrack(bool staging);
    // Logs "Quillet is not available in this build" and answers false.
    Task<bool> checkForUpdate();
    Task<> downloadUpdate() { co_return; }
    // On the staging track, a check and, when it finds a patch, its download; without the
    // updater (always, here) only a console line says that no check runs.
    Task<> checkAtStartup();

private:
    std::shared_ptr<SecureStorage> m_storage;
};

} // namespace orvane
