/*
 * Runs the local server on demand and reports whether it is up in two places: as text on the
 * status stream and as a flag in the application state. Callers come in through startSdcService,
 * which leaves a running server alone; start, stop and that call all decide by m_running. Stopping
 * marks the stream closed, and the next start replaces it.
 */
#include "lifecycle/SdcServiceManager.h"

#include "server/SdcServer.h"
#include "services/state/AppStateManager.h"

#include <QDebug>

namespace orvane {

namespace text = sdc_manager_text;

SdcServiceManager::SdcServiceManager(std::function<std::shared_ptr<SdcServer>()> server,
                                     std::function<std::shared_ptr<AppStateManager>()> appState)
    : m_server(std::move(server)), m_appState(std::move(appState))
{
}

void SdcServiceManager::ensureStatusStream()
{
    if (!m_statusClosed)
        return;
    // A subscriber to the old stream gets no further texts from here and has to take status()
    // again.
    m_status = std::make_shared<Broadcast<std::string>>();
    m_statusClosed = false;
    qInfo("SdcServiceManager: new status stream");
}

Task<> SdcServiceManager::start()
{
    auto self = shared_from_this();
    qInfo("SdcServiceManager: starting the local server");
    auto acquiring = m_startLock.acquire();
    CommandLock::Guard guard = co_await acquiring;
    // A start that waited for the lock looks again, since the one ahead of it may have brought the
    // server up.
    if (m_running)
        co_return;
    ensureStatusStream();
    auto server = m_server();
    if (!server->isPortAvailable()) {
        // A taken port is not thrown: m_running stays false and lastStatus() keeps the reason for
        // the caller.
        m_lastStatus = std::string(text::kPortPrefix) + server->portText() + text::kNotAvailableSuffix;
        m_status->publish(m_lastStatus);
        qCritical("SdcServiceManager: the local server's port is taken");
        co_return;
    }
    server->start();
    m_running = true;
    m_lastStatus = std::string(text::kRunningPrefix) + std::to_string(server->port());
    m_status->publish(m_lastStatus);
    StateChanges changes;
    changes.isServerRunning = true;
    m_appState()->updateState(changes);
}

Task<> SdcServiceManager::stop()
{
    auto self = shared_from_this();
    if (!m_running) {
        qInfo("SdcServiceManager: no server to stop");
        co_return;
    }
    m_server()->stop();
    m_running = false;
    m_lastStatus = text::kStopped;
    m_status->publish(m_lastStatus);
    m_statusClosed = true;
    StateChanges changes;
    changes.isServerRunning = false;
    m_appState()->updateState(changes);
}

Task<> startSdcService(const std::shared_ptr<SdcServiceManager>& manager)
{
    if (manager->isRunning()) {
        qInfo("Local server already running");
        co_return;
    }
    auto starting = manager->start();
    co_await starting;
}

} // namespace orvane
