/*
 * Wording for the dashboard tiles and for the network, time and audit sheets. Most entries are
 * complete labels or states, but the pending-invoice texts are fragments that form a sentence
 * around a number. The Serbian states agree in gender with the thing they describe, so equal
 * English words can need separate entries.
 */
#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts {

// The dashboard tiles' titles.
inline constexpr Text kNetworkStatus{"Network Status", "Status mreže"};
inline constexpr Text kSdcService{"SDC Service", "SDC Servis"};
inline constexpr Text kTimeSync{"Time Sync", "Sinhronizacija vremena"};
inline constexpr Text kAuditService{"Audit Service", "Servis revizije"};

// The network sheet.
inline constexpr Text kConnectionType{"Connection Type", "Tip veze"};
inline constexpr Text kNotConnected{"Not Connected", "Nije povezano"};
inline constexpr Text kKindBluetooth = same("Bluetooth");
inline constexpr Text kKindWifi = same("Wi-Fi");
inline constexpr Text kKindEthernet = same("Ethernet");
inline constexpr Text kKindMobile{"Mobile Data", "Mobilna mreža"};
inline constexpr Text kKindVpn = same("VPN");
inline constexpr Text kKindSatellite{"Satellite", "Satelitska veza"};
inline constexpr Text kKindOther{"Other", "Ostalo"};
inline constexpr Text kLocalNetwork{"Local Network", "Lokalna mreža"};
inline constexpr Text kLocalNetworkAvailable{"Available", "Dostupna"};
inline constexpr Text kLocalNetworkUnavailable{"Unavailable", "Nedostupna"};
inline constexpr Text kInternet = same("Internet");
// Kept apart from kLocalNetworkAvailable although the English is equal: "Internet" is masculine in
// Serbian and takes "Dostupan", while "mreža" is feminine and takes "Dostupna".
inline constexpr Text kInternetAvailable{"Available", "Dostupan"};
inline constexpr Text kInternetUnavailable{"Unavailable", "Nedostupan"};

// The time sheet.
inline constexpr Text kStatus = same("Status");
inline constexpr Text kTimeSynchronized{"Time synchronized", "Vreme sinhronizovano"};
inline constexpr Text kTimeFromDevice{"Time synchronized from device", "Vreme sinhronizovano sa uređaja"};
inline constexpr Text kTimeSyncError{"Time sync error", "Greška sinhronizacije vremena"};

// The audit sheet.
inline constexpr Text kAuditNotReady{"Not Ready", "Nije spreman"};
// The Serbian side names the audit service as well as its state, so it does not suit another
// service.
inline constexpr Text kAuditRunning{"Running", "Servis revizije pokrenut"};
inline constexpr Text kLastSync{"Last Sync", "Poslednja sinhronizacija"};
inline constexpr Text kNever{"Never", "Nikada"};
inline constexpr Text kPendingInvoices{"Pending Invoices", "Računi na čekanju"};
inline constexpr Text kAllInvoicesSynced{"All invoices synced", "Svi računi sinhronizovani"};
// Two forms are enough for Serbian too: 1 takes "račun", while 2 and 5 both take "računa".
inline constexpr Text kInvoiceSingular{"invoice", "račun"};
inline constexpr Text kInvoicePlural{"invoices", "računa"};
// Follows the number and the noun, hence the leading space: 3 gives "3 invoices waiting to sync"
// or "3 računa čeka sinhronizaciju".
inline constexpr Text kWaitingToSync{" waiting to sync", " čeka sinhronizaciju"};

} // namespace orvane::ui::texts
