#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "async/Stream.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane {

namespace update_text {
inline constexpr const char* kDisabled = "update service disabled";
inline constexpr const char* kInitialized = "UpdateService: initialized with feed ";
inline constexpr const char* kCheckFailed = "UpdateService: update check failed: ";
inline constexpr const char* kMandatoryStart = "Mandatory update ";
inline constexpr const char* kMandatoryArrow = " -> ";
inline constexpr const char* kMandatoryAutoInstall = " (autoInstall: ";
inline constexpr const char* kBackgroundContext = "UpdateService.checkMandatoryUpdate";
inline constexpr const char* kInstallByPackageManager
    = "Updates of this program are installed by the system's package manager (apt or the like); it "
      "cannot install them itself";
inline constexpr const char* kFeedTimedOut = "the update feed did not answer within ";
inline constexpr const char* kFeedFailed = "the update feed could not be fetched: ";
// How long one fetch of the feed may take in all, unless the build setting says otherwise.
inline constexpr std::chrono::milliseconds kDefaultFetchTimeout{15000};
} // namespace update_text

// An available update: the running version + "+" + build number, and the newest item's
// display version.
struct PendingUpdate {
    std::string currentVersion;
    std::string newVersion;
    bool operator==(const PendingUpdate&) const = default;
};

// The update feed's text, fetched with one HTTP(S) GET.
class FeedFetcher {
public:
    virtual ~FeedFetcher() = default;
    // The body (empty without one); fails on a network error, an error status or time-out.
    virtual Task<std::string> fetch(QString url) = 0;
};

// A GET through a QNetworkAccessManager made for the call and closed after it. The whole
// fetch is bounded on the scheduler: past the limit the request is aborted and the call
// fails, so a feed that never answers costs at most the limit.
class HttpFeedFetcher final : public FeedFetcher {
public:
    HttpFeedFetcher(std::shared_ptr<Scheduler> scheduler, std::chrono::milliseconds timeout);
    Task<std::string> fetch(QString url) override;

private:
    std::shared_ptr<Scheduler> m_scheduler;
    std::chrono::milliseconds m_timeout;
};

// Installs an update. This system's package manager installs the program's updates, so
// the one implementation here says that it cannot.
class UpdateInstaller {
public:
    virtual ~UpdateInstaller() = default;
    // Whether an installation can be tried at all here.
    virtual bool isAvailable() const { return true; }
    virtual Task<> install() = 0;
};

class UnavailableUpdateInstaller final : public UpdateInstaller {
public:
    bool isAvailable() const override { return false; }
    // Always fails with UpdateInstallUnavailable (update_text::kInstallByPackageManager).
    Task<> install() override;
};

class UpdateInstallUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Application updates from a feed in the Sparkle appcast format: the check fetches the
// feed, picks the newest usable item and compares it with the running version. A found
// update is published on mandatoryUpdate(), which the operator interface shows. Disabled
// when the feed address is empty. Main event loop only; hold it in a shared_ptr.
class UpdateService final : public std::enable_shared_from_this<UpdateService> {
public:
    struct RunningVersion {
        std::string version;
        std::string buildNumber;
    };
    using VersionReader = std::function<RunningVersion()>;

    UpdateService(QString feedUrl, std::shared_ptr<FeedFetcher> fetcher, VersionReader version,
                  std::shared_ptr<UpdateInstaller> installer = std::make_shared<UnavailableUpdateInstaller>());

    bool isEnabled() const { return !m_feedUrl.isEmpty(); }
    // Once per service; there is no updater library to set up here.
    Task<> initialize();
    bool isInitialized() const { return m_initialized; }

    // The newest usable update, none when there is none; never fails (a failed fetch or
    // an unreadable feed is logged and answered with none).
    Task<std::optional<PendingUpdate>> checkForUpdate();
    // The check of start-up (autoInstall true) and of the operator interface: a found
    // update is logged and published on mandatoryUpdate(), and returned.
    Task<std::optional<PendingUpdate>> checkMandatoryUpdate(bool autoInstall);
    // Start-up's check: checkMandatoryUpdate(true) started and not waited for, so start-up
    // never waits for the feed. Does nothing when disabled.
    void checkMandatoryUpdateInBackground();
    // The operator's own check, answered to the caller (there is no updater window of its
    // own here): like checkForUpdate, but a failed fetch or feed fails the call so that the
    // operator is told.
    Task<std::optional<PendingUpdate>> checkForUpdates();
    // Fails: "update service disabled" when disabled, else the installer's failure.
    Task<> installUpdate();
    // Whether installUpdate can succeed at all: enabled, with an installer that exists here.
    bool canInstall() const { return isEnabled() && m_installer && m_installer->isAvailable(); }

    // The latest update a check found (none before one); replayed to a new listener.
    ReplayValue<std::optional<PendingUpdate>>& mandatoryUpdate() { return m_mandatoryUpdate; }

private:
    Task<std::optional<PendingUpdate>> check();

    QString m_feedUrl;
    std::shared_ptr<FeedFetcher> m_fetcher;
    VersionReader m_version;
    std::shared_ptr<UpdateInstaller> m_installer;
    bool m_initialized = false;
    ReplayValue<std::optional<PendingUpdate>> m_mandatoryUpdate{std::nullopt};
};

} // namespace orvane
