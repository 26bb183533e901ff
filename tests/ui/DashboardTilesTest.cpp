/*
 * Exercises the row of four status tiles, the sheets they open and the backend port behind them.
 * Most tests set answers in the harness's fake backend, show the row, then publish on a stream,
 * change the state, advance the clock or tap, and compare colour, sheet text or the number of
 * backend calls. An answer changed in the fake stays unnoticed until something makes a tile ask
 * again, which is how the tests tell a refresh from none. Two tests near the end use
 * RegistryUiBackend with a real connectivity service instead, and the last one fills the gallery.
 */
#include "ui/screens/status/DashboardTiles.h"
#include "services/registry/ServiceRegistry.h"
#include "ui/screens/status/ServiceTiles.h"
#include "ui/screens/status/TileSheets.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/RegistryUiBackend.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiContext.h"
#include "ui/support/UiHarness.h"

#include "support/ManualScheduler.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QPointer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <chrono>

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ui::AuditServiceStatus;
using ui::DashboardTiles;
using ui::ServiceStatus;
using ui::StatusTile;

const QColor kTeal = QColor::fromRgba(0xFF26A69A);
const QColor kOrange = QColor::fromRgba(0xFFFF9800);
const QColor kRed = QColor::fromRgba(0xFFFF5252);
// Clock offsets are given in microseconds, so 1800 * kSecond is thirty minutes.
constexpr std::int64_t kSecond = 1'000'000;

// The row on a page of the window, given the width it is laid out in.
DashboardTiles* showTiles(UiHarness& ui, int width = 1000)
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 16, 0, 0);
    auto* tiles = new DashboardTiles;
    // The fixed width decides between the wide and the narrow form, whatever the size of the test
    // window.
    tiles->setFixedWidth(width);
    layout->addWidget(tiles, 0, Qt::AlignTop | Qt::AlignHCenter);
    layout->addStretch(1);
    // An earlier row left alive would go on listening to the same streams, and its calls would be
    // counted along with those of the new row.
    ui.setRootPage(page);
    // The page it replaces goes now, not on a later turn of the loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return tiles;
}

// The colour the tile is painted in, read off its card.
QColor painted(StatusTile* tile)
{
    // Samples 4 pixels in from the left at half height. Comparing this with color() catches a tile
    // that works out the right colour but does not paint it.
    return tile->grab().toImage().pixelColor(4, tile->height() / 2);
}

// Empty when no sheet is open, so a comparison with a sheet's name fails instead of dereferencing
// null.
QString openSheetName(UiHarness& ui)
{
    return ui.topRoute() ? ui.topRoute()->content()->objectName() : QString();
}

// The collected text puts a row's value on the line after its label. Expectations such as
// "Internet\nAvailable" therefore tie the value to its own row, not just to the sheet.
QString sheetText(UiHarness& ui)
{
    return ui.topRoute() ? UiHarness::visibleText(ui.topRoute()) : QString();
}

void closeSheet(UiHarness& ui)
{
    if (ui.topRoute())
        ui.topRoute()->close();
    ui.pump();
}

// The pump lets the probes that a report starts finish, so callers can read the colour straight
// afterwards.
void publishKinds(UiHarness& ui, InterfaceKinds kinds)
{
    ui.backend().connectivityStream->publish(kinds);
    ui.pump();
}

TEST(DashboardTilesTest, From700PxTheTilesShowTheirTitlesAndBelowOnlyTheirIconsWithTheTitleAsToolTip)
{
    UiHarness ui;
    // 699 and 700 are the last narrow and the first wide width.
    for (const int width : {699, 700}) {
        DashboardTiles* tiles = showTiles(ui, width);
        const bool wide = width >= 700;
        EXPECT_EQ(tiles->isWide(), wide) << width;
        for (StatusTile* tile :
             {static_cast<StatusTile*>(tiles->networkTile()), static_cast<StatusTile*>(tiles->sdcTile()),
              static_cast<StatusTile*>(tiles->timeTile()), static_cast<StatusTile*>(tiles->auditTile())}) {
            EXPECT_EQ(tile->isWide(), wide) << width;
            EXPECT_EQ(tile->titleLabel()->isVisible(), wide) << width;
            EXPECT_EQ(tile->toolTip(), wide ? QString() : tile->title()) << width;
            // Integer division gives 174 for 699 and 175 for 700, so four tiles cannot overrun the
            // row.
            EXPECT_LE(tile->width(), width / 4) << width;
        }
        // The tiles stand in one row, in their order.
        EXPECT_LT(tiles->networkTile()->x(), tiles->sdcTile()->x());
        EXPECT_LT(tiles->sdcTile()->x(), tiles->timeTile()->x());
        EXPECT_LT(tiles->timeTile()->x(), tiles->auditTile()->x());
    }
}

TEST(DashboardTilesTest, ATitleTooLongForItsSlotWrapsToTwoLinesAndIsCutWithAnEllipsis)
{
    UiHarness ui(QStringLiteral("sr"));
    ui::TileTitle title;
    title.setText(QStringLiteral("Sinhronizacija vremena sa mrežnim serverom vremena"));
    const QFontMetrics metrics(title.font());
    // The slot is exactly as wide as the first word. That word fills line one alone, and the
    // remaining five do not fit on line two, which forces the ellipsis.
    const int width = metrics.horizontalAdvance(QStringLiteral("Sinhronizacija"));
    const QStringList lines = title.linesFor(width);
    // The indexing below needs both lines, so the test stops here if there are not two.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("Sinhronizacija"));
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
    EXPECT_EQ(title.heightForWidth(width), 2 * metrics.height());
    EXPECT_EQ(title.linesFor(10'000).size(), 1);
}

TEST(DashboardTilesTest, TheNetworkTileIsRedUntilTheMonitorReportsAConnectionAndItsSheetSaysNotConnected)
{
    UiHarness ui;
    // Both probes would succeed. The tile must be red all the same, because no connection kind has
    // been reported yet; the sheet still shows the two probe results as available.
    ui.backend().internetAccess = true;
    ui.backend().localNetwork = true;
    DashboardTiles* tiles = showTiles(ui);
    auto* tile = tiles->networkTile();
    // The first showing probes, but without a reported connection the device is not connected.
    EXPECT_EQ(ui.backend().callCount("hasInternetAccess"), 1);
    EXPECT_EQ(tile->color(), kRed);
    EXPECT_EQ(painted(tile), kRed);
    EXPECT_EQ(tile->iconGlyph(), QString::fromUtf8(ui::tile_glyph::kWifiOff));

    ui.click(tile);
    EXPECT_EQ(openSheetName(ui), QStringLiteral("networkDetailsSheet"));
    const QString text = sheetText(ui);
    EXPECT_TRUE(text.contains(QStringLiteral("Network Status")));
    EXPECT_TRUE(text.contains(QStringLiteral("Connection Type\nNot Connected"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Local Network\nAvailable")));
    EXPECT_TRUE(text.contains(QStringLiteral("Internet\nAvailable")));
}

TEST(DashboardTilesTest, TheNetworkTileColourAndIconFollowTheConnectionKindsAndTheTwoProbes)
{
    struct Case {
        InterfaceKinds kinds;
        bool internet;
        bool local;
        QColor colour;
        const char* icon;
    };
    using namespace ui::tile_glyph;
    // With a kind reported, internet access gives teal whatever the local probe says, local access
    // alone gives orange, and neither gives red. The icon comes from the kinds: mobile wins over
    // ethernet when both are present, and Wi-Fi and mobile have a separate icon for missing
    // internet.
    const std::vector<Case> cases{
        {{InterfaceKind::wifi}, true, true, kTeal, kWifi},
        {{InterfaceKind::wifi}, false, true, kOrange, kWifiNoInternet},
        {{InterfaceKind::wifi}, false, false, kRed, kWifiNoInternet},
        {{InterfaceKind::mobile}, false, true, kOrange, kCellularNoInternet},
        {{InterfaceKind::mobile, InterfaceKind::ethernet}, true, true, kTeal, kCellular},
        {{InterfaceKind::ethernet}, true, true, kTeal, kCable},
        {{InterfaceKind::vpn}, true, false, kTeal, kNetwork},
        {{InterfaceKind::bluetooth}, false, false, kRed, kNetwork},
        // No kind reported is no connection, whatever the probes say.
        {{}, true, true, kRed, kWifiOff},
    };
    UiHarness ui;
    auto* tile = showTiles(ui)->networkTile();
    for (const Case& c : cases) {
        ui.backend().internetAccess = c.internet;
        ui.backend().localNetwork = c.local;
        // The empty report puts the tile back to no connection, so each case brings a new
        // connection, even where three in a row report Wi-Fi.
        ui.backend().connectivityStream->publish({});
        ui.pump();
        publishKinds(ui, c.kinds);
        if (c.kinds.empty()) {
            // A report without a connection starts no probe: an online event does.
            ui.backend().onlineStream->publish(true);
            ui.pump();
        }
        EXPECT_EQ(tile->color(), c.colour) << c.kinds.size() << c.internet << c.local;
        EXPECT_EQ(tile->iconGlyph(), QString::fromUtf8(c.icon)) << c.kinds.size();
    }
}

// hasLocalNetwork stands for a whole probe and is counted before and after each trigger. An online
// event probes even when it says false, while a report without a connection and a plain repaint
// must not.
TEST(DashboardTilesTest, TheNetworkTileProbesOnFirstShowOnlineEventsConnectionsAndTapsButNotOnRedraws)
{
    UiHarness ui;
    DashboardTiles* tiles = showTiles(ui);
    auto* tile = tiles->networkTile();
    const auto probes = [&] { return ui.backend().callCount("hasLocalNetwork"); };
    const int afterShow = probes();
    EXPECT_GE(afterShow, 1);
    publishKinds(ui, {}); // no connection in it
    EXPECT_EQ(probes(), afterShow);
    ui.backend().onlineStream->publish(false);
    ui.pump();
    EXPECT_EQ(probes(), afterShow + 1);
    tile->update();
    ui.pump();
    EXPECT_EQ(probes(), afterShow + 1);
    ui.click(tile);
    EXPECT_EQ(probes(), afterShow + 2);
}

TEST(DashboardTilesTest, TheNetworkSheetNamesEveryReportedKindInOrderAndShowsTheKeptFlags)
{
    UiHarness ui;
    ui.backend().internetAccess = false;
    ui.backend().localNetwork = true;
    auto* tile = showTiles(ui)->networkTile();
    // This report makes the tile probe while the internet is still unreachable, and that result is
    // what the sheet must show.
    publishKinds(ui, {InterfaceKind::ethernet, InterfaceKind::wifi});
    // The tap's own probe finds the internet: the sheet shows what was known at the tap.
    ui.backend().internetAccess = true;
    ui.click(tile);
    // The tile itself already has the new answer. The sheet below still says Unavailable, because
    // it was given the flags held before the tap's probe came back.
    EXPECT_TRUE(tile->internetReachable());
    const QString text = sheetText(ui);
    EXPECT_TRUE(text.contains(QStringLiteral("Connection Type\nEthernet, Wi-Fi"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Local Network\nAvailable")));
    EXPECT_TRUE(text.contains(QStringLiteral("Internet\nUnavailable")));
}

// Names follow the order of the reported set, so Wi-Fi before Ethernet here is as right as
// Ethernet before Wi-Fi in the sheet test.
TEST(DashboardTilesTest, ConnectionTypeTextsInBothLanguages)
{
    struct Case {
        const char* language;
        InterfaceKinds kinds;
        const char* text;
    };
    const std::vector<Case> cases{
        {"en", {}, "Not Connected"},
        {"sr", {}, "Nije povezano"},
        {"en", {InterfaceKind::wifi, InterfaceKind::mobile}, "Wi-Fi, Mobile Data"},
        {"sr", {InterfaceKind::mobile, InterfaceKind::other}, "Mobilna mreža, Ostalo"},
        {"sr", {InterfaceKind::ethernet, InterfaceKind::vpn, InterfaceKind::bluetooth}, "Ethernet, VPN, Bluetooth"},
        {"en", {InterfaceKind::wifi, InterfaceKind::ethernet}, "Wi-Fi, Ethernet"},
        {"en", {InterfaceKind::other, InterfaceKind::wifi}, "Other, Wi-Fi"},
        {"en", {InterfaceKind::satellite}, "Satellite"},
        {"sr", {InterfaceKind::satellite, InterfaceKind::mobile}, "Satelitska veza, Mobilna mreža"},
    };
    for (const Case& c : cases) {
        ui::AppLocalizations::setCurrent(QString::fromUtf8(c.language));
        EXPECT_EQ(ui::connectionTypeText(c.kinds), QString::fromUtf8(c.text)) << c.text;
    }
    // The language is shared by the process, so it is put back for the tests that follow.
    ui::AppLocalizations::setCurrent(QStringLiteral("en"));
}

// Teal needs three things: a running server, a known local address and internet access. While the
// server is stopped the tile does not look up the address, and a new connection alone does not
// change that.
TEST(DashboardTilesTest, TheSdcTileIsRedWhileTheServerIsStoppedAndRefreshesAtOnceWhenItStarts)
{
    UiHarness ui;
    ui.backend().internetAccess = true;
    auto* tile = showTiles(ui)->sdcTile();
    EXPECT_EQ(tile->color(), kRed);
    EXPECT_EQ(ui.backend().callCount("getLocalIpAddress"), 0);
    publishKinds(ui, {InterfaceKind::wifi});
    EXPECT_EQ(tile->color(), kRed);

    ui.setState({.isServerRunning = true});
    EXPECT_EQ(ui.backend().callCount("getLocalIpAddress"), 1);
    EXPECT_EQ(tile->color(), kTeal);
    EXPECT_EQ(painted(tile), kTeal);

    struct Case {
        std::string address;
        bool internet;
        bool failing;
        QColor colour;
    };
    // "Unknown" and "Error" are answers in place of an address and count as none, just like a
    // lookup that throws. Missing internet gives orange even with a good address.
    const std::vector<Case> cases{
        {"Unknown", true, false, kOrange}, {"Error", true, false, kOrange},  {"10.0.0.5", false, false, kOrange},
        {"10.0.0.5", true, true, kOrange}, {"10.0.0.5", true, false, kTeal},
    };
    for (const Case& c : cases) {
        ui.backend().localIpAddress = c.address;
        ui.backend().internetAccess = c.internet;
        // Assigned in every round, so the failure of the fourth case is cleared before the fifth.
        ui.backend().localIpHook = c.failing ? std::function<void()>([] { throw std::runtime_error("no interfaces"); })
                                             : std::function<void()>();
        // The previous case ended on Wi-Fi, so a different set goes first and the second report is
        // again a change to refresh on.
        publishKinds(ui, {InterfaceKind::ethernet});
        publishKinds(ui, {InterfaceKind::wifi});
        EXPECT_EQ(tile->color(), c.colour) << c.address << c.internet << c.failing;
        EXPECT_EQ(tile->localAddressKnown(), c.address != "Unknown" && c.address != "Error" && !c.failing);
    }
    ui.setState({.isServerRunning = false});
    EXPECT_EQ(tile->color(), kRed);
    // Stopping the server drops the internet flag but keeps the address. The fake would still
    // answer that the internet is reachable, so the false below was not probed anew.
    EXPECT_TRUE(tile->localAddressKnown());
    EXPECT_FALSE(tile->internetReachable());
}

TEST(DashboardTilesTest, TheSdcTileOpensItsSheetWithTheNetworkAndLocalUrlsAndNoSheetWhenTheServerRefusesItsUrl)
{
    UiHarness ui;
    ui.backend().internetAccess = true;
    ui.backend().serverUrl = "http://10.0.0.5:8080";
    auto* tile = showTiles(ui)->sdcTile();
    ui.setState({.isServerRunning = true});
    ui.click(tile);
    EXPECT_EQ(openSheetName(ui), QStringLiteral("sdcServiceSheet"));
    const QString text = sheetText(ui);
    EXPECT_TRUE(text.contains(QStringLiteral("Network URL\nhttp://10.0.0.5:8080"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Local URL\nhttp://127.0.0.1:8080")));
    closeSheet(ui);

    std::vector<std::string> reported;
    // A tap runs as a spawned coroutine, so its exception cannot reach the test directly; the
    // reporter is where it surfaces, with the context it was spawned under.
    setSpawnFailureReporter([&](std::exception_ptr e, const std::string&, const std::string& context) {
        reported.push_back(context + ": " + errorText(e));
    });
    ui.backend().serverUrl.reset();
    ui.click(tile);
    // The reporter refers to the local vector and has to be removed before the test ends.
    setSpawnFailureReporter({});
    EXPECT_EQ(ui.topRoute(), nullptr);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "SdcServiceTile.onTap: Server not started");

    // The backend still has no URL to give, yet the sheet opens: for a stopped server it says so
    // without needing one.
    ui.setState({.isServerRunning = false});
    ui.click(tile);
    EXPECT_TRUE(sheetText(ui).contains(QStringLiteral("Not Running")));
}

TEST(DashboardTilesTest, TheFirstShowingStartsTheTimeServiceAndASyncFromTheDeviceClockShowsOrange)
{
    UiHarness ui;
    // Each sync ends with the device clock as its source. The status therefore does not become
    // ntp, and every refresh makes another pass, which is why the count goes from one to two after
    // the tap. The offset of 0 does not help: the source alone makes the tile orange.
    ui.backend().timeSyncHook = [](ui::UiBackend::TimeSyncInfo& info) {
        info.status = TimeSyncStatus::device;
        info.offsetMicros = 0;
    };
    ui.setState({.isServerRunning = true});
    auto* tile = showTiles(ui)->timeTile();
    EXPECT_EQ(ui.backend().callCount("ensureTimeServiceStarted"), 1);
    EXPECT_TRUE(ui.backend().timeInfo.started);
    // Not synchronised by NTP: one more pass right away.
    EXPECT_EQ(ui.backend().callCount("syncTimeNow"), 1);
    EXPECT_EQ(tile->color(), kOrange);

    ui.backend().timeText = "NTP servers unreachable — time taken from device clock";
    ui.click(tile);
    EXPECT_EQ(openSheetName(ui), QStringLiteral("timeSyncSheet"));
    const QString text = sheetText(ui);
    EXPECT_TRUE(text.contains(QStringLiteral("Status\nTime synchronized from device"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("NTP servers unreachable — time taken from device clock")));
    // The tap refreshes too; a started service is not started again.
    EXPECT_EQ(ui.backend().callCount("syncTimeNow"), 2);
    EXPECT_EQ(ui.backend().callCount("ensureTimeServiceStarted"), 1);
}

TEST(DashboardTilesTest, TheTimeTileIsTealWithinThirtyMinutesEitherWayAndRedBeyond)
{
    struct Case {
        TimeSyncStatus status;
        std::optional<std::int64_t> offset;
        bool serverRunning;
        QColor colour;
    };
    // The limit of 1800 s is included on both sides, and one microsecond more turns the tile red.
    // A missing offset is red as well, and so is a perfect clock while the server is stopped.
    const std::vector<Case> cases{
        {TimeSyncStatus::ntp, 1800 * kSecond, true, kTeal},    {TimeSyncStatus::ntp, -1800 * kSecond, true, kTeal},
        {TimeSyncStatus::ntp, 1800 * kSecond + 1, true, kRed}, {TimeSyncStatus::ntp, -1800 * kSecond - 1, true, kRed},
        {TimeSyncStatus::ntp, std::nullopt, true, kRed},       {TimeSyncStatus::ntp, 0, false, kRed},
        {TimeSyncStatus::notSynced, std::nullopt, true, kRed},
    };
    for (const Case& c : cases) {
        UiHarness ui;
        // The last field marks the service as started already, so showing the tile must not start
        // it again.
        ui.backend().timeInfo = {c.status, c.offset, true};
        ui.setState({.isServerRunning = c.serverRunning});
        auto* tile = showTiles(ui)->timeTile();
        EXPECT_EQ(tile->color(), c.colour) << (c.offset ? *c.offset : -1) << c.serverRunning;
        EXPECT_EQ(ui.backend().callCount("ensureTimeServiceStarted"), 0);
        ui.click(tile);
        const QString text = sheetText(ui);
        EXPECT_TRUE(
            text.contains(c.colour == kTeal ? QStringLiteral("Time synchronized") : QStringLiteral("Time sync error")))
            << text.toStdString();
    }
}

TEST(DashboardTilesTest, TheTimeTileRefreshesWhenTheServerStartsOrStops)
{
    UiHarness ui;
    ui.backend().timeInfo = {TimeSyncStatus::ntp, 3 * kSecond, true};
    auto* tile = showTiles(ui)->timeTile();
    EXPECT_EQ(tile->color(), kRed);
    ui.setState({.isServerRunning = true});
    EXPECT_EQ(tile->color(), kTeal);
    // 4000 s is beyond the limit, so any refresh would show red. Staying teal after the card event
    // proves that the tile did not ask again; the server event then makes it ask.
    ui.backend().timeInfo.offsetMicros = 4000 * kSecond;
    ui.setState({.isCardPresent = true}); // not the time tile's concern
    EXPECT_EQ(tile->color(), kTeal);
    ui.setState({.isServerRunning = false});
    EXPECT_EQ(tile->color(), kRed);
}

TEST(DashboardTilesTest, TheAuditTileTurnsTealAtTheLatestThirtySecondsAfterATokenIsStored)
{
    UiHarness ui;
    auto* tile = showTiles(ui)->auditTile();
    EXPECT_EQ(tile->color(), kOrange);
    EXPECT_EQ(tile->auditStatus(), AuditServiceStatus::notReady);
    // Nothing announces a stored token, so the tile finds it only by its own check every thirty
    // seconds: not yet at 29 s, and at 30 s at the latest.
    ui.backend().validToken = true;
    ui.advance(29s);
    EXPECT_EQ(tile->color(), kOrange);
    ui.advance(1s);
    EXPECT_EQ(tile->color(), kTeal);
    EXPECT_EQ(painted(tile), kTeal);
}

// Counts the token checks around each trigger. The PIN state comes last, as the one change the
// tile must ignore.
TEST(DashboardTilesTest, TheAuditTileAsksForTheTokenOnEveryStreamEventAndStateChangeItFollows)
{
    UiHarness ui;
    showTiles(ui);
    const auto checks = [&] { return ui.backend().callCount("hasValidToken"); };
    int before = checks();
    // Exactly one more is wanted: none would mean a missed event, and two a doubled subscription.
    // The count then becomes the base for the next trigger.
    const auto expectOneMore = [&](const char* what) {
        ui.pump();
        EXPECT_EQ(checks(), before + 1) << what;
        before = checks();
    };
    ui.backend().connectivityStream->publish({InterfaceKind::wifi});
    expectOneMore("connectivity");
    ui.backend().onlineStream->publish(true);
    expectOneMore("online");
    ui.backend().outboxRunning->publish(true);
    expectOneMore("outbox running");
    ui.setState({.isCardPresent = true});
    expectOneMore("card");
    ui.setState({.isServerRunning = true});
    // The time and SDC tiles do not ask for the token.
    expectOneMore("server");
    ui.setState({.isPinEntered = true});
    EXPECT_EQ(checks(), before);
}

TEST(DashboardTilesTest, TheAuditSheetShowsNeverAndTheCountAndFollowsEachNewSyncWhileOpen)
{
    UiHarness ui;
    ui.backend().outboxPackages = 0;
    auto* tile = showTiles(ui)->auditTile();
    ui.click(tile);
    ASSERT_EQ(openSheetName(ui), QStringLiteral("auditServiceSheet"));
    // The saved sync time is read once, on opening; later times arrive through the stream.
    EXPECT_EQ(ui.backend().callCount("loadLastSyncTime"), 1);
    QString text = sheetText(ui);
    EXPECT_TRUE(text.contains(QStringLiteral("Status\nNot Ready"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Last Sync\nNever")));
    EXPECT_TRUE(text.contains(QStringLiteral("Pending Invoices\nAll invoices synced")));

    // 5 March 2026, 13:07 UTC is 14:07 in Belgrade.
    ui.backend().outboxPackages = 3;
    // The token becomes valid while the sheet is open, so the sheet's old status and the tile's
    // possible new one can be told apart below.
    ui.backend().validToken = true;
    ui.backend().lastSyncStream->publish(DateTime::fromFields(2026, 3, 5, 13, 7, 0, 0, true));
    ui.pump();
    text = sheetText(ui);
    EXPECT_TRUE(text.contains(QStringLiteral("Last Sync\n05.03.2026. 14:07"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Pending Invoices\n3 invoices waiting to sync")));
    EXPECT_FALSE(text.contains(QStringLiteral("Never")));
    EXPECT_FALSE(text.contains(QStringLiteral("All invoices synced")));
    // The status row keeps the status the sheet was opened with.
    EXPECT_TRUE(text.contains(QStringLiteral("Status\nNot Ready")));

    closeSheet(ui);
    // After closing, another sync must not count the outbox again, which shows that the sheet's
    // subscription ended with it.
    const int counts = ui.backend().callCount("countOutboxPackages");
    ui.backend().lastSyncStream->publish(DateTime::fromFields(2026, 3, 5, 14, 0, 0, 0, true));
    ui.pump();
    EXPECT_EQ(ui.backend().callCount("countOutboxPackages"), counts);
}

// 21 separates the two rules: English says "21 invoices", while Serbian uses the singular "21
// račun". 11 stays plural in Serbian although it ends in 1.
TEST(DashboardTilesTest, PendingInvoicesFollowThePluralRuleOfTheWindowsLanguage)
{
    struct Case {
        const char* language;
        int count;
        const char* text;
    };
    const std::vector<Case> cases{
        {"en", 1, "1 invoice waiting to sync"},      {"en", 2, "2 invoices waiting to sync"},
        {"en", 21, "21 invoices waiting to sync"},   {"sr", 1, "1 račun čeka sinhronizaciju"},
        {"sr", 11, "11 računa čeka sinhronizaciju"}, {"sr", 21, "21 račun čeka sinhronizaciju"},
        {"sr", 5, "5 računa čeka sinhronizaciju"},
    };
    for (const Case& c : cases) {
        ui::AppLocalizations::setCurrent(QString::fromUtf8(c.language));
        EXPECT_EQ(ui::pendingInvoicesText(c.count), QString::fromUtf8(c.text));
    }
    ui::AppLocalizations::setCurrent(QStringLiteral("en"));
}

// A restart puts new streams in place of those the tiles listen to. The tiles learn of it through
// servicesReplaced() and must subscribe again; otherwise they would stay on streams where nothing
// is published any more.
TEST(DashboardTilesTest, AfterAServiceRestartTheTilesFollowTheNewServicesStreams)
{
    UiHarness ui;
    ui.backend().internetAccess = true;
    ui.backend().localNetwork = true;
    ui.setState({.isServerRunning = true});
    DashboardTiles* tiles = showTiles(ui);
    EXPECT_EQ(ui.backend().callCount("ensureTimeServiceStarted"), 1);
    // The restart's new time service has not been started by anyone.
    ui.backend().replaceTileStreams();
    // Clearing the info also clears its started flag, so the tile has to start the time service a
    // second time.
    ui.backend().timeInfo = {};
    ui::UiContext::servicesReplaced().publish(true);
    ui.pump();
    EXPECT_EQ(ui.backend().callCount("ensureTimeServiceStarted"), 2);

    // The fake's stream pointer now leads to the new stream, so the kinds can reach the tile only
    // through a new subscription.
    publishKinds(ui, {InterfaceKind::wifi});
    EXPECT_EQ(tiles->networkTile()->kinds(), InterfaceKinds{InterfaceKind::wifi});
    EXPECT_EQ(tiles->networkTile()->color(), kTeal);

    const int checks = ui.backend().callCount("hasValidToken");
    ui.backend().outboxRunning->publish(true);
    ui.pump();
    EXPECT_EQ(ui.backend().callCount("hasValidToken"), checks + 1);

    // A sheet opened after the restart follows the new sync stream.
    ui.click(tiles->auditTile());
    ui.backend().outboxPackages = 1;
    ui.backend().lastSyncStream->publish(DateTime::fromFields(2026, 3, 5, 13, 7, 0, 0, true));
    ui.pump();
    EXPECT_TRUE(sheetText(ui).contains(QStringLiteral("1 invoice waiting to sync")));
}

TEST(DashboardTilesTest, RemovedTilesLeaveTheStreamsAndIgnoreAnswersThatArriveLate)
{
    UiHarness ui;
    auto gate = std::make_shared<Gate>();
    // Holds the audit tile's token check open, so that its answer arrives after the tile has been
    // deleted.
    ui.backend().gates["hasValidToken"] = gate;
    QPointer<DashboardTiles> tiles = showTiles(ui);
    EXPECT_TRUE(ui.backend().connectivityStream->hasListeners());
    ui.setRootPage(new QWidget);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(tiles.isNull());
    EXPECT_FALSE(ui.backend().connectivityStream->hasListeners());
    EXPECT_FALSE(ui.backend().onlineStream->hasListeners());
    EXPECT_FALSE(ui.backend().outboxRunning->hasListeners());
    const int checks = ui.backend().callCount("hasValidToken");
    // Sixty seconds would have been two rounds of the thirty-second check.
    ui.advance(60s); // the timer went with the tile
    EXPECT_EQ(ui.backend().callCount("hasValidToken"), checks);
    // The waiting coroutine resumes with its tile gone. Nothing is compared here; the test passes
    // if the late answer touches no deleted object.
    gate->open();
    ui.pump();
}

// Tests the real port rather than the fake, with connectivity as the one service registered. Calls
// that need the outbox must then answer with an inactive subscription, false or zero instead of
// throwing.
TEST(DashboardTilesTest, TheProgramsPortDropsARepeatedConnectionSetAndAnswersFalseWithoutItsServices)
{
    UiHarness ui;
    auto& registry = ServiceRegistry::instance();
    auto connectivity = std::make_shared<ConnectivityService>();
    registry.registerLazy<ConnectivityService>([connectivity] { return connectivity; });
    ui::RegistryUiBackend backend;
    // Of the published now, other, other and the empty set, the first repeats what was heard on
    // subscribing and the third repeats the second. Three entries remain, the empty set among
    // them, since losing the connection is a change too.
    std::vector<InterfaceKinds> heard;
    // The current set is heard during the call; then each new set once.
    const InterfaceKinds now = systemInterfaceKinds();
    Subscription subscription = backend.subscribeConnectivityChanges(
        [&](const InterfaceKinds& kinds) { heard.push_back(kinds); });
    EXPECT_EQ(heard, std::vector<InterfaceKinds>{now});
    const InterfaceKinds other{InterfaceKind::bluetooth, InterfaceKind::other};
    for (const InterfaceKinds& kinds : std::vector<InterfaceKinds>{now, other, other, {}})
        connectivity->connectivityChanges().publish(kinds);
    ui.pump();
    EXPECT_EQ(heard, (std::vector<InterfaceKinds>{now, other, {}}));

    // No outbox service registered: no stream to follow, no token, nothing pending.
    EXPECT_FALSE(backend.subscribeOutboxRunning([](bool) {}).active());
    EXPECT_FALSE(backend.subscribeLastSync([](const std::optional<DateTime>&) {}).active());
    EXPECT_FALSE(runTask(backend.hasValidToken()));
    EXPECT_EQ(runTask(backend.countOutboxPackages()), 0);
    // The callback writes to a local vector, so it is detached before the registry is cleared and
    // the test returns.
    subscription.cancel();
    registry.reset();
}

// Interfaces as the test sets them; report() is the kernel telling of a change.
class ScriptedMonitor final : public InterfaceMonitor {
public:
    InterfaceKinds activeKinds() override { return kinds; }
    // Keeps the callback for report(). Until this has been called, report() would invoke an empty
    // std::function, which throws.
    bool watch(std::function<void()> changed) override
    {
        m_changed = std::move(changed);
        return true;
    }
    void report() { m_changed(); }
    InterfaceKinds kinds;

private:
    std::function<void()> m_changed;
};

// Answers any host name with the loopback address, so the service's look-up succeeds without a
// network.
class AnsweringResolver final : public HostResolver {
public:
    Task<std::vector<QHostAddress>> lookup(QString) override
    {
        co_return std::vector<QHostAddress>{QHostAddress(QHostAddress::LocalHost)};
    }
};

TEST(DashboardTilesTest, TheProgramsPortPassesOnWhatTheServiceLearnsFromTheInterfaceMonitor)
{
    UiHarness ui;
    auto& registry = ServiceRegistry::instance();
    auto scheduler = ManualScheduler::create();
    auto monitor = std::make_shared<ScriptedMonitor>();
    monitor->kinds = {InterfaceKind::vpn};
    auto connectivity = std::make_shared<ConnectivityService>(std::make_shared<AnsweringResolver>(), scheduler,
                                                              monitor);
    registry.registerLazy<ConnectivityService>([connectivity] { return connectivity; });
    ui::RegistryUiBackend backend;
    std::vector<InterfaceKinds> heard;
    std::vector<bool> online;
    Subscription kinds = backend.subscribeConnectivityChanges([&](const InterfaceKinds& k) { heard.push_back(k); });
    Subscription flags = backend.subscribeOnlineChanges([&](bool o) { online.push_back(o); });
    // The report itself carries no data; the service reads activeKinds() afterwards, so the new
    // set must be in place first.
    monitor->kinds = {InterfaceKind::ethernet, InterfaceKind::vpn};
    monitor->report();
    // The service waits this long after a report before it passes the change on. The manual
    // scheduler makes the wait elapse without real time.
    scheduler->advance(kInterfaceSettle);
    ui.pump();
    EXPECT_EQ(heard,
              (std::vector<InterfaceKinds>{{InterfaceKind::vpn}, {InterfaceKind::ethernet, InterfaceKind::vpn}}));
    EXPECT_EQ(online, std::vector<bool>{true});
    kinds.cancel();
    flags.cancel();
    registry.reset();
}

// The gallery: the row in its main states, and every tile sheet.
TEST(DashboardTilesTest, Gallery)
{
    // Two languages by two themes give four rounds, each with a new harness so that no state is
    // carried over.
    for (const char* language : {"en", "sr"}) {
        for (const bool dark : {false, true}) {
            UiHarness ui(QString::fromUtf8(language), dark);
            FakeUiBackend& backend = ui.backend();
            showTiles(ui);
            ui.grab(QStringLiteral("tiles-all-down"));

            // Local network without internet, no usable address, time from the device and no
            // token: each tile has its own reason for orange.
            backend.internetAccess = false;
            backend.localNetwork = true;
            backend.localIpAddress = "Unknown";
            backend.timeInfo = {TimeSyncStatus::device, 0, true};
            ui.setState({.isServerRunning = true});
            publishKinds(ui, {InterfaceKind::wifi, InterfaceKind::ethernet});
            ui.grab(QStringLiteral("tiles-warnings"));

            backend.internetAccess = true;
            backend.localIpAddress = "10.0.0.5";
            backend.timeInfo = {TimeSyncStatus::ntp, 2 * kSecond, true};
            backend.validToken = true;
            backend.serverUrl = "http://10.0.0.5:8080";
            backend.timeText = "Time synchronized (offset: 2 seconds)";
            // The time service words its status in English only; the sheet shows it as given.
            ui.allowEnglish(QString::fromUtf8(backend.timeText));
            // 21 is a count for which the two languages choose different plural forms, so the
            // pictures show both.
            backend.outboxPackages = 21;
            backend.lastSync = DateTime::fromFields(2026, 3, 5, 13, 7, 0, 0, true);
            DashboardTiles* tiles = showTiles(ui);
            // A new row starts without any reported kind, so the connection is published again
            // after each wide row is shown.
            publishKinds(ui, {InterfaceKind::wifi, InterfaceKind::ethernet});
            ui.grab(QStringLiteral("tiles-all-up"));
            showTiles(ui, 600);
            ui.grab(QStringLiteral("tiles-narrow"));

            // The narrow row replaced and deleted the one tiles pointed to, so the pointer is
            // renewed before its tiles are used.
            tiles = showTiles(ui);
            publishKinds(ui, {InterfaceKind::wifi, InterfaceKind::ethernet});
            const std::pair<StatusTile*, const char*> sheets[] = {
                {tiles->networkTile(), "tiles-sheet-network"},
                {tiles->sdcTile(), "tiles-sheet-sdc-service"},
                {tiles->timeTile(), "tiles-sheet-time-sync"},
                {tiles->auditTile(), "tiles-sheet-audit-service"},
            };
            for (const auto& [tile, name] : sheets) {
                ui.click(tile);
                ui.grab(QString::fromUtf8(name));
                // An open sheet would lie over the row and take the tap meant for the next tile.
                closeSheet(ui);
            }
        }
    }
}

} // namespace
} // namespace orvane::test
