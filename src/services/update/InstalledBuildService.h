#pragma once

#include "async/Async.h"

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

namespace installed_build {
inline constexpr const char* kKeyKey = "installed_build_key";
inline constexpr const char* kIdKey = "installed_build_id";
inline constexpr const char* kResolveFailed = "Failed to resolve installed build ID: ";
inline constexpr const char* kLogName = "InstalledBuildService";
} // namespace installed_build

// What the platform says of the running program.
struct PackageInfo {
    std::string version;
    std::string buildNumber;
    // Milliseconds since the epoch of the program's last installation or update; none
    // when the platform does not say.
    std::optional<std::int64_t> updateTimeMillis;
};

// The build id of the installed program: the id of the code that first ran on this
// installation (version, build number and update time), kept in secure storage under
// "installed_build_key" and "installed_build_id" and reported for as long as that
// installation stays. Resolved once per service; callers that overlap share the one
// resolution. Never fails: a failure is logged and answered with none. Main loop only.
class InstalledBuildService final : public std::enable_shared_from_this<InstalledBuildService> {
public:
    using PackageInfoReader = std::function<PackageInfo()>;
    using ReadValue = std::function<Task<std::optional<std::string>>(std::string key)>;
    using WriteValue = std::function<Task<>(std::string key, std::string value)>;

    InstalledBuildService(PackageInfoReader readPackageInfo, std::string currentBuildId, ReadValue readValue,
                          WriteValue writeValue);

    // version + "+" + build number, and "@" + the update time when it is known.
    static std::string installationKey(const PackageInfo& info);

    // The first call resolves; every call gets that same result.
    Task<std::optional<std::string>> installedBuildId();
    Task<std::optional<std::string>> resolveInstalledBuildId();

    const std::string& currentBuildId() const { return m_currentBuildId; }

private:
    Task<std::string> resolveOrThrow();

    PackageInfoReader m_readPackageInfo;
    std::string m_currentBuildId;
    ReadValue m_readValue;
    WriteValue m_writeValue;
    bool m_resolving = false;
    std::optional<std::optional<std::string>> m_cachedBuildId;
    std::vector<std::coroutine_handle<>> m_waiters;
};

// The running program's package information on this system: the build's version and
// build number, and the modification time of the program file (set when an installation
// or an update puts a new file in place).
PackageInfo programPackageInfo();

} // namespace orvane
