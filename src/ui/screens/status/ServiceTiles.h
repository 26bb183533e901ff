#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "async/Stream.h"
#include "services/net/ConnectivityService.h"
#include "services/state/AppScreenState.h"
#include "services/time/TimeService.h"
#include "ui/screens/status/TileSheets.h"
#include "ui/widgets/StatusTile.h"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <optional>

namespace orvane::ui {

// A tile that asks its service itself. It starts when first shown: it then follows the
// application state and its services' streams, and subscribes to those streams again when
// a service restart has replaced the services. Everything it keeps lives only as long as
// the tile; an answer that arrives after the tile has gone changes nothing.
class ServiceTile : public StatusTile {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServiceTile)
public:
    explicit ServiceTile(QWidget* parent = nullptr);

protected:
    // Subscribes to the services' streams (the old subscriptions are replaced).
    virtual void bindStreams() {}
    // First shown, and after a service restart: ask the services.
    virtual void refresh() = 0;
    virtual void stateChanged(const AppScreenState& before, const AppScreenState& now) = 0;
    virtual void redraw() = 0;
    const AppScreenState& appState() const { return m_state; }
    void showEvent(QShowEvent* event) override;

private:
    void bind();
    void subscribeToState();

    bool m_bound = false;
    AppScreenState m_state;
    Subscription m_stateChanges;
    Subscription m_servicesReplaced;
};

class NetworkStatusTile final : public ServiceTile {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkStatusTile)
public:
    explicit NetworkStatusTile(QWidget* parent = nullptr);

    const InterfaceKinds& kinds() const { return m_kinds; }
    bool internetReachable() const { return m_internet; }
    bool localNetworkAvailable() const { return m_localNetwork; }

protected:
    void bindStreams() override;
    void refresh() override { probe(); }
    void stateChanged(const AppScreenState&, const AppScreenState&) override {}
    void redraw() override;

private:
    void probe();
    void onTap();
    static Task<> runProbe(QPointer<NetworkStatusTile> tile);

    InterfaceKinds m_kinds;
    bool m_internet = false;
    bool m_localNetwork = false;
    Subscription m_connectivity;
    Subscription m_online;
};

class SdcServiceTile final : public ServiceTile {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SdcServiceTile)
public:
    explicit SdcServiceTile(QWidget* parent = nullptr);

    bool localAddressKnown() const { return m_localAddressKnown; }
    bool internetReachable() const { return m_internet; }

protected:
    void bindStreams() override;
    void refresh() override;
    void stateChanged(const AppScreenState& before, const AppScreenState& now) override;
    void redraw() override;

private:
    static Task<> runRefresh(QPointer<SdcServiceTile> tile);
    static Task<> openSheet(QPointer<SdcServiceTile> tile);

    bool m_localAddressKnown = true;
    bool m_internet = false;
    Subscription m_connectivity;
};

class TimeSyncTile final : public ServiceTile {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TimeSyncTile)
public:
    explicit TimeSyncTile(QWidget* parent = nullptr);

    // The tile's status: server and service state, sync source and offset.
    ServiceStatus tileStatus() const;

protected:
    void refresh() override;
    void stateChanged(const AppScreenState& before, const AppScreenState& now) override;
    void redraw() override;

private:
    void keep();
    void onTap();
    static Task<> runRefresh(QPointer<TimeSyncTile> tile);

    TimeSyncStatus m_syncStatus = TimeSyncStatus::notSynced;
    bool m_offsetWithinLimit = false;
    bool m_started = false;
};

class AuditServiceTile final : public ServiceTile {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AuditServiceTile)
public:
    static constexpr std::chrono::seconds kRefreshPeriod{30};

    explicit AuditServiceTile(QWidget* parent = nullptr);

    AuditServiceStatus auditStatus() const { return m_status; }

protected:
    void bindStreams() override;
    void refresh() override;
    void stateChanged(const AppScreenState& before, const AppScreenState& now) override;
    void redraw() override;

private:
    static Task<> runRefresh(QPointer<AuditServiceTile> tile);
    static Task<> openSheet(QPointer<AuditServiceTile> tile);

    AuditServiceStatus m_status = AuditServiceStatus::notReady;
    Subscription m_connectivity;
    Subscription m_online;
    Subscription m_running;
    TimerHandle m_timer;
};

// The row of the four tiles; wide from 700 px.
class DashboardTiles final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DashboardTiles)
public:
    static constexpr int kWideFrom = 700;

    explicit DashboardTiles(QWidget* parent = nullptr);

    bool isWide() const { return m_wide; }
    NetworkStatusTile* networkTile() const { return m_network; }
    SdcServiceTile* sdcTile() const { return m_sdc; }
    TimeSyncTile* timeTile() const { return m_time; }
    AuditServiceTile* auditTile() const { return m_audit; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    NetworkStatusTile* m_network = nullptr;
    SdcServiceTile* m_sdc = nullptr;
    TimeSyncTile* m_time = nullptr;
    AuditServiceTile* m_audit = nullptr;
    bool m_wide = true;
};

} // namespace orvane::ui
