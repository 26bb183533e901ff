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
inline constexpr const char* kWifi = "\u25E0";      // ◠
inline constexpr const char* kWifiOff = "\u2298";   // ⊘
inline constexpr const char* kCellular = "\u25E2";  // ◢
inline constexpr const char* kCable = "\u22B6";     // ⊶
inline constexpr const char* kBluetooth = "\u0299"; // ʙ
inline constexpr const char* kNetwork = "\u260D";   // ☍
inline constexpr const char* kErrorBadge = "!";
inline constexpr const char* kNoInternetBadge = "\u2715"; // ✕
inline constexpr const char* kHttp = "HTTP";
inline constexpr const char* kTimer = "\u25F7";     // ◷
inline constexpr const char* kCloudSync = "\u2601"; // ☁
inline constexpr const char* kClock = "\u25D4";     // ◔
inline constexpr const char* kPending = "\u25CC";   // ◌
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
QWidget* buildNetworkDetailsSheet(const InterfaceKinds& kinds, const QString& connectionType, bool localNetwork,
                                  bool internet);
QWidget* buildTimeSyncSheet(ServiceStatus status, const QString& statusText);
// While open, the audit sheet shows every new last sync time and the outbox count after it.
QWidget* buildAuditServiceSheet(AuditServiceStatus status, int pendingCount, std::optional<DateTime> lastSync);

} // namespace orvane::ui
