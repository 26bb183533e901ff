/*
 * Fills four status tiles from backend answers and opens their detail sheets. A tile shows its
 * defaults until it first appears; bind() then takes the application state, subscribes to the
 * streams and asks the first questions. The questions run as coroutines that hold the tile by
 * QPointer, store the answers in its members and call redraw(), which works from members alone. A
 * tap builds a sheet from the values at hand and hands it to openTileSheet. A service restart
 * repeats the subscriptions and the questions.
 */
#include "ui/screens/status/ServiceTiles.h"

#include "server/SdcServer.h"
#include "services/errors/ErrorHandler.h"
#include "services/state/AppStateManager.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/status/Sheets.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/TilesTexts.h"

#include <cstdlib>

namespace orvane::ui {

namespace {

// Within 30 minutes either way, both ends included.
constexpr std::int64_t kOffsetLimitMicros = std::int64_t(time_sync::kTolerance.count()) * 1'000'000;

Task<> showTileSheet(QPointer<QWidget> context, QWidget* sheet, unsigned tags)
{
    // The sheet has no other owner at this point, so it is deleted here when the widget it was to
    // open over has gone.
    if (!context) {
        delete sheet;
        co_return;
    }
    auto shown = AppDialogs::showSheet(context, sheet, tags);
    co_await shown;
}

// The name serves twice: as the sheet's object name and, with ".show" added, as the label of the
// spawned task, for example "timeSyncSheet.show".
void openTileSheet(QWidget* context, QWidget* sheet, const char* name, unsigned tags = kNoTag)
{
    sheet->setObjectName(QString::fromUtf8(name));
    spawn(showTileSheet(context, sheet, tags), category::kInternal, std::string(name) + ".show");
}

} // namespace

// --- ServiceTile

ServiceTile::ServiceTile(QWidget* parent) : StatusTile(parent)
{
}

// Hiding and showing the tile again must not subscribe twice, so m_bound lets only the first
// showing through.
void ServiceTile::showEvent(QShowEvent* event)
{
    StatusTile::showEvent(event);
    if (!m_bound)
        bind();
}

// Runs from the show event and not from the constructor, because bindStreams, redraw and refresh
// are virtual and a base constructor would not reach the derived versions.
void ServiceTile::bind()
{
    m_bound = true;
    // The snapshot gives the first redraw the real state without waiting for a stream event. With
    // no manager the default state stays.
    if (const auto& manager = UiContext::current().stateManager)
        m_state = manager->currentState();
    subscribeToState();
    // A restart disposes the services whose streams the tile follows: follow the new ones.
    m_servicesReplaced = UiContext::servicesReplaced().subscribe([this](bool) {
        subscribeToState();
        bindStreams();
        refresh();
    });
    // Redrawing before refresh() puts the snapshot on screen at once; the answers arrive later and
    // redraw again.
    bindStreams();
    redraw();
    refresh();
}

void ServiceTile::subscribeToState()
{
    const auto& manager = UiContext::current().stateManager;
    if (!manager)
        return;
    // Assigning to the member replaces the subscription of an earlier call, so after a restart the
    // tile follows one state stream.
    m_stateChanges = manager->stream().subscribe([this](const AppScreenState& now) {
        // m_state is replaced before the handler runs, so appState() already returns the new state
        // inside stateChanged, and the old one is available only as its first argument.
        const AppScreenState before = std::exchange(m_state, now);
        stateChanged(before, m_state);
    });
}

// --- NetworkStatusTile

NetworkStatusTile::NetworkStatusTile(QWidget* parent) : ServiceTile(parent)
{
    setObjectName(QStringLiteral("networkTile"));
    followLanguage(this, [this] { setTitle(textOf(texts::kNetworkStatus)); });
    setOnTap([this] { onTap(); });
    // Inside the constructor this call reaches this class's own redraw, so the tile has an icon
    // and a look before it is ever shown.
    redraw();
}

void NetworkStatusTile::bindStreams()
{
    // The new kinds are drawn at once with the last probe's answers. Without a connection no probe
    // follows: redraw() ignores the old internet answer while nothing is connected.
    m_connectivity = backend().subscribeConnectivityChanges([this](const InterfaceKinds& kinds) {
        m_kinds = kinds;
        redraw();
        if (isConnected(kinds))
            probe();
    });
    // The value of the event is not used; it only tells the tile to ask both questions again.
    m_online = backend().subscribeOnlineChanges([this](bool) { probe(); });
}

void NetworkStatusTile::probe()
{
    spawn(runProbe(this), category::kInternal, "NetworkStatusTile.probe");
}

// Asks for internet access first and the local network second. The tile may be destroyed during
// either wait, so the pointer is tested after both.
Task<> NetworkStatusTile::runProbe(QPointer<NetworkStatusTile> tile)
{
    auto internetProbe = backend().hasInternetAccess();
    const bool internet = co_await internetProbe;
    if (!tile)
        co_return;
    auto localProbe = backend().hasLocalNetwork();
    const bool local = co_await localProbe;
    if (!tile)
        co_return;
    // Both answers are stored together, so redraw() never mixes one new answer with one old. A
    // probe that throws leaves the previous pair in place.
    tile->m_internet = internet;
    tile->m_localNetwork = local;
    tile->redraw();
}

void NetworkStatusTile::redraw()
{
    const bool connected = isConnected(m_kinds);
    setIsActive(connected && m_internet);
    // Warning means a usable local network without internet. With Wi-Fi, m_localNetwork true and
    // m_internet false, the tile is inactive, carries a warning and shows kWifiNoInternet. In the
    // other cases an empty status clears an earlier warning.
    setStatus(connected && m_localNetwork && !m_internet ? std::optional(ServiceStatus::warning) : std::nullopt);
    // The order decides when several kinds are present: Wi-Fi wins over mobile and mobile over
    // ethernet. The cable icon has no variant for missing internet.
    if (!connected)
        setIcon(QString::fromUtf8(tile_glyph::kWifiOff));
    else if (hasKind(m_kinds, InterfaceKind::wifi))
        setIcon(QString::fromUtf8(m_internet ? tile_glyph::kWifi : tile_glyph::kWifiNoInternet));
    else if (hasKind(m_kinds, InterfaceKind::mobile))
        setIcon(QString::fromUtf8(m_internet ? tile_glyph::kCellular : tile_glyph::kCellularNoInternet));
    else if (hasKind(m_kinds, InterfaceKind::ethernet))
        setIcon(QString::fromUtf8(tile_glyph::kCable));
    else
        setIcon(QString::fromUtf8(tile_glyph::kNetwork));
}

void NetworkStatusTile::onTap()
{
    // The sheet shows what the tile knows at the tap; the probe it starts only redraws the tile.
    QWidget* sheet = buildNetworkDetailsSheet(m_kinds, m_localNetwork, m_internet);
    probe();
    openTileSheet(this, sheet, "networkDetailsSheet");
}

// --- SdcServiceTile

SdcServiceTile::SdcServiceTile(QWidget* parent) : ServiceTile(parent)
{
    setObjectName(QStringLiteral("sdcServiceTile"));
    setIcon(QString::fromUtf8(tile_glyph::kHttp));
    followLanguage(this, [this] { setTitle(textOf(texts::kSdcService)); });
    setOnTap([this] { spawn(openSheet(this), category::kInternal, "SdcServiceTile.onTap"); });
    redraw();
}

void SdcServiceTile::bindStreams()
{
    // A change of interface can change both the address and the internet access, so the kinds
    // themselves are ignored and both are asked again.
    m_connectivity = backend().subscribeConnectivityChanges([this](const InterfaceKinds&) { refresh(); });
}

void SdcServiceTile::refresh()
{
    spawn(runRefresh(this), category::kInternal, "SdcServiceTile.refresh");
}

void SdcServiceTile::stateChanged(const AppScreenState& before, const AppScreenState& now)
{
    if (before.isServerRunning != now.isServerRunning)
        refresh();
}

Task<> SdcServiceTile::runRefresh(QPointer<SdcServiceTile> tile)
{
    // With the server stopped nothing is asked, and the members return to their initial values so
    // that no answer from the last run remains.
    if (!tile->appState().isServerRunning) {
        tile->m_localAddressKnown = true;
        tile->m_internet = false;
        tile->redraw();
        co_return;
    }
    // Both questions at once; either failing makes both answers false.
    auto addressLookup = backend().getLocalIpAddress();
    auto internetProbe = backend().hasInternetAccess();
    bool known = false;
    bool internet = false;
    try {
        const std::string address = co_await addressLookup;
        internet = co_await internetProbe;
        // The lookup can also report failure as one of two fixed texts instead of throwing;
        // neither counts as a known address. The line runs only after both waits have succeeded.
        known = address != sdc_server_text::kUnknownAddress && address != sdc_server_text::kAddressError;
    } catch (const std::exception& e) {
        qWarning() << "SDC service tile refresh failed:" << e.what();
        known = internet = false;
    }
    if (!tile)
        co_return;
    tile->m_localAddressKnown = known;
    tile->m_internet = internet;
    tile->redraw();
}

void SdcServiceTile::redraw()
{
    const bool running = appState().isServerRunning;
    setIsActive(running);
    // The running flag is read at drawing time, so an answer that lands after the server has
    // stopped still draws inactive. While it runs, a known address without internet gives warning.
    if (!running)
        setStatus(ServiceStatus::inactive);
    else
        setStatus(m_localAddressKnown && m_internet ? ServiceStatus::active : ServiceStatus::warning);
}

Task<> SdcServiceTile::openSheet(QPointer<SdcServiceTile> tile)
{
    // The flag is read once, before the waits, so the URLs and the status row of the sheet
    // describe the same moment.
    const bool running = tile->appState().isServerRunning;
    std::optional<QString> networkUrl;
    std::optional<QString> localUrl;
    bool internet = false;
    bool localNetwork = false;
    // All three lookups are created before the first wait. With the server stopped they are
    // skipped, leaving the empty URLs and false flags the sheet expects.
    if (running) {
        auto urlLookup = backend().getServerUrl();
        auto internetProbe = backend().hasInternetAccess();
        auto localProbe = backend().hasLocalNetwork();
        // A server that refuses its address opens no sheet: the failure goes up to spawn.
        networkUrl = QString::fromStdString(co_await urlLookup);
        internet = co_await internetProbe;
        localNetwork = co_await localProbe;
        localUrl = QStringLiteral("http://127.0.0.1:") + QString::fromStdString(backend().localServerPort());
    }
    if (!tile)
        co_return;
    openTileSheet(tile, buildSdcServiceSheet(running, networkUrl, localUrl, internet, localNetwork), "sdcServiceSheet");
}

// --- TimeSyncTile

TimeSyncTile::TimeSyncTile(QWidget* parent) : ServiceTile(parent)
{
    setObjectName(QStringLiteral("timeSyncTile"));
    setIcon(QString::fromUtf8(tile_glyph::kTimer));
    followLanguage(this, [this] { setTitle(textOf(texts::kTimeSync)); });
    setOnTap([this] { onTap(); });
    redraw();
}

void TimeSyncTile::refresh()
{
    spawn(runRefresh(this), category::kInternal, "TimeSyncTile.refresh");
}

void TimeSyncTile::stateChanged(const AppScreenState& before, const AppScreenState& now)
{
    if (before.isServerRunning != now.isServerRunning)
        refresh();
}

// Draws up to twice: first with what the service knows now, then again after one synchronisation
// attempt. There is no retry here; the next attempt comes with the next refresh().
Task<> TimeSyncTile::runRefresh(QPointer<TimeSyncTile> tile)
{
    // The first showing starts the synchronisation when nothing has started it yet.
    if (!backend().timeSyncInfo().started) {
        auto starting = backend().ensureTimeServiceStarted();
        co_await starting;
        if (!tile)
            co_return;
    }
    tile->keep();
    tile->redraw();
    // A tile already on NTP has nothing to gain from another attempt, and a service that did not
    // start cannot be asked for one.
    if (tile->m_syncStatus == TimeSyncStatus::ntp || !tile->m_started)
        co_return;
    auto syncing = backend().syncTimeNow();
    co_await syncing;
    if (!tile)
        co_return;
    tile->keep();
    tile->redraw();
}

// Copies the service's answers into the tile, so tileStatus() and redraw() need no backend call.
// It must run before redraw() for new answers to show.
void TimeSyncTile::keep()
{
    const UiBackend::TimeSyncInfo info = backend().timeSyncInfo();
    m_syncStatus = info.status;
    m_started = info.started;
    // A missing offset counts as outside the limit. The absolute value treats a fast and a slow
    // clock alike: 30 minutes, or 1,800,000,000 microseconds, passes in either direction and one
    // more fails.
    m_offsetWithinLimit = info.offsetMicros && std::llabs(*info.offsetMicros) <= kOffsetLimitMicros;
}

ServiceStatus TimeSyncTile::tileStatus() const
{
    // A stopped server or service overrides the sync source: even a good NTP offset then gives
    // inactive.
    if (!appState().isServerRunning || !m_started)
        return ServiceStatus::inactive;
    switch (m_syncStatus) {
    case TimeSyncStatus::ntp:
        // NTP alone is not enough: with an offset beyond the limit the tile is inactive, which
        // ranks below the warning given for device time.
        return m_offsetWithinLimit ? ServiceStatus::active : ServiceStatus::inactive;
    case TimeSyncStatus::device:
        return ServiceStatus::warning;
    case TimeSyncStatus::notSynced:
        return ServiceStatus::inactive;
    }
    return ServiceStatus::inactive;
}

void TimeSyncTile::redraw()
{
    const ServiceStatus status = tileStatus();
    setStatus(status);
    setIsActive(status == ServiceStatus::active);
}

void TimeSyncTile::onTap()
{
    // The text is read fresh, while the status comes from the last keep(). The refresh started
    // afterwards redraws the tile and leaves the open sheet as it was.
    const QString text = QString::fromStdString(backend().timeStatusText());
    openTileSheet(this, buildTimeSyncSheet(tileStatus(), text), "timeSyncSheet");
    refresh();
}

// --- AuditServiceTile

AuditServiceTile::AuditServiceTile(QWidget* parent) : ServiceTile(parent)
{
    setObjectName(QStringLiteral("auditServiceTile"));
    setIcon(QString::fromUtf8(tile_glyph::kCloudSync));
    followLanguage(this, [this] { setTitle(textOf(texts::kAuditService)); });
    setOnTap([this] { spawn(openSheet(this), category::kInternal, "AuditServiceTile.onTap"); });
    redraw();
}

void AuditServiceTile::bindStreams()
{
    // The streams carry different value types, so the handler is generic and treats each event as
    // a mere signal to check again.
    const auto refreshOnEvent = [this](const auto&) { refresh(); };
    m_connectivity = backend().subscribeConnectivityChanges(refreshOnEvent);
    m_online = backend().subscribeOnlineChanges(refreshOnEvent);
    m_running = backend().subscribeOutboxRunning(refreshOnEvent);
    // bindStreams runs again after a service restart; the test keeps the running timer instead of
    // starting another. Without a scheduler the tile relies on events alone.
    if (!m_timer.active() && UiContext::current().scheduler)
        m_timer = UiContext::current().scheduler->start(
            kRefreshPeriod, [this] { refresh(); }, true);
}

void AuditServiceTile::refresh()
{
    spawn(runRefresh(this), category::kInternal, "AuditServiceTile.refresh");
}

void AuditServiceTile::stateChanged(const AppScreenState& before, const AppScreenState& now)
{
    if (before.isServerRunning != now.isServerRunning || before.isCardPresent != now.isCardPresent)
        refresh();
}

Task<> AuditServiceTile::runRefresh(QPointer<AuditServiceTile> tile)
{
    auto check = backend().hasValidToken();
    // A check that throws leaves this false, so a failure looks the same as an invalid token:
    // notReady, drawn as a warning.
    bool valid = false;
    try {
        valid = co_await check;
    } catch (const std::exception& e) {
        qWarning() << "Token check failed:" << e.what();
    }
    if (!tile)
        co_return;
    const AuditServiceStatus status = valid ? AuditServiceStatus::active : AuditServiceStatus::notReady;
    // The timer repeats this check every 30 seconds, so an unchanged result ends here without
    // redrawing.
    if (status == tile->m_status)
        co_return;
    tile->m_status = status;
    tile->redraw();
}

void AuditServiceTile::redraw()
{
    const bool active = m_status == AuditServiceStatus::active;
    setStatus(active ? ServiceStatus::active : ServiceStatus::warning);
    setIsActive(active);
}

Task<> AuditServiceTile::openSheet(QPointer<AuditServiceTile> tile)
{
    // The count is awaited before the sheet is built. If it fails, the exception leaves this
    // coroutine and no sheet opens.
    auto counting = backend().countOutboxPackages();
    const int pending = co_await counting;
    if (!tile)
        co_return;
    const std::optional<DateTime> lastSync = backend().loadLastSyncTime();
    // The pending invoices are the inserted card's: the sheet goes with the card.
    openTileSheet(tile, buildAuditServiceSheet(tile->m_status, pending, lastSync), "auditServiceSheet", kAboutCard);
}

} // namespace orvane::ui
