#pragma once

#include "base/DateTime.h"
#include "services/net/ConnectivityService.h"
#include "ui/widgets/ServiceStatus.h"

#include <QString>
#include <QWidget>

#include <optional>

namespace orvane::ui {

// Whether a valid TaxCore access token is stored: the audit tile's state.
enum class AuditServiceStatus { active, notReady };

// The glyphs of the tiles and their sheets.
namespace tile_glyph {
inline constexpr const char* kWifi = "\uE63E";               // wifi
inline constexpr const char* kWifiNoInternet = "\uF066";     // signal_wifi_statusbar_connected_no_internet_4
inline constexpr const char* kWifiOff = "\uE648";            // wifi_off
inline constexpr const char* kCellular = "\uE202";           // signal_cellular_alt
inline constexpr const char* kCellularNoInternet = "\uE1CD"; // signal_cellular_connected_no_internet_4_bar
inline constexpr const char* kCable = "\uEFE6";              // cable
inline constexpr const char* kBluetooth = "\uE1A7";          // bluetooth
inline constexpr const char* kVpn = "\uE0DA";                // vpn_key
inline constexpr const char* kNetwork = "\uEB2F";            // lan
inline constexpr const char* kHttp = "\uE902";               // http
inline constexpr const char* kTimer = "\uE425";              // timer
inline constexpr const char* kCloudSync = "\uEB5A";          // cloud_sync
inline constexpr const char* kPending = "\uEF64";            // pending
} // namespace tile_glyph

// A device is connected when it reports at least one connection kind.
inline bool isConnected(const InterfaceKinds& kinds)
{
    return !kinds.empty();
}

// "Not Connected", else the name of every kind in the reported order, joined by ", ".
QString connectionTypeText(const InterfaceKinds& kinds);

// The local time as "dd.MM.yyyy. HH:mm".
QString formatSyncTime(const DateTime& time);
// "1 invoice waiting to sync", "11 računa čeka sinhronizaciju", ...
QString pendingInvoicesText(int count);

// The sheets of the network, time and audit tiles.
QWidget* buildNetworkDetailsSheet(const InterfaceKinds& kinds, bool localNetwork, bool internet);
QWidget* buildTimeSyncSheet(ServiceStatus status, const QString& statusText);
// While open, the audit sheet shows every new last sync time and the outbox count after it.
QWidget* buildAuditServiceSheet(AuditServiceStatus status, int pendingCount, std::optional<DateTime> lastSync);

} // namespace orvane::ui
