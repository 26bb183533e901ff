#pragma once

#include "async/Async.h"
#include "async/CommandLock.h"
#include "async/Stream.h"

#include <functional>
#include <memory>
#include <string>

namespace orvane {

class AppStateManager;
class SdcServer;

namespace sdc_manager_text {
inline constexpr const char* kRunningPrefix = "Service running on localhost:";
inline constexpr const char* kPortPrefix = "Port ";
inline constexpr const char* kNotAvailableSuffix = " is not available.";
inline constexpr const char* kStopped = "Server stopped";
} // namespace sdc_manager_text

// Starts and stops the local POS server for the rest of the application and keeps the
// state's isServerRunning in step. Starts are served one at a time, so two overlapping
// starts bind once. Main event loop only; hold it in a shared_ptr.
class SdcServiceManager final : public std::enable_shared_from_this<SdcServiceManager> {
public:
    SdcServiceManager(std::function<std::shared_ptr<SdcServer>()> server,
                      std::function<std::shared_ptr<AppStateManager>()> appState);

    // Completes when the server runs or the port was found taken; fails when the bind fails.
    Task<> start();
    Task<> stop();
    bool isRunning() const { return m_running; }
    Broadcast<std::string>& status() { return *m_status; }
    // The last text published on the status stream; empty before the first.
    const std::string& lastStatus() const { return m_lastStatus; }
    void ensureStatusStream();

private:
    std::function<std::shared_ptr<SdcServer>()> m_server;
    std::function<std::shared_ptr<AppStateManager>()> m_appState;
    std::shared_ptr<Broadcast<std::string>> m_status = std::make_shared<Broadcast<std::string>>();
    std::string m_lastStatus;
    bool m_statusClosed = false;
    bool m_running = false;
    CommandLock m_startLock;
};

// The one call that starts the local server: start when it does not run.
Task<> startSdcService(const std::shared_ptr<SdcServiceManager>& manager);

} // namespace orvane
