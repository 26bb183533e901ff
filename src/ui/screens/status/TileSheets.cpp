/*
 * Turns connection, time and audit state into info sheets and the short texts in them. Each sheet
 * builder hands a lambda to rebuiltInEachLanguage and captures its arguments by value, because the
 * lambda can run again in another language after the caller has returned. The network and time
 * sheets keep the values they were opened with. The audit sheet's rows widget subscribes to the
 * last sync time, counts the outbox again for a new time and then swaps two of its rows.
 */
#include "ui/screens/status/TileSheets.h"

#include "async/Async.h"
#include "services/errors/ErrorHandler.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/TilesTexts.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/InfoSheet.h"
#include "ui/widgets/LanguageRebuilt.h"

#include <QPointer>
#include <QStringList>
#include <QVBoxLayout>

namespace orvane::ui {
namespace {

constexpr int kRowGap = 16;
const QColor kGreen = sheetGreen();
const QColor kRed = sheetRed();
const QColor kOrange = sheetOrange();
// Read as alpha, red, green, blue: 0xFF is full opacity, then 96, 125 and 139. fromRgba keeps the
// alpha byte, which QColor's constructor from a QRgb ignores.
const QColor kBlueGrey = QColor::fromRgba(0xFF607D8B);

// The rows of a sheet, 16 apart.
QWidget* rowColumn(const std::vector<QWidget*>& rows)
{
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kRowGap);
    // addWidget makes the column the parent of the rows, so they are deleted with it.
    for (QWidget* row : rows)
        layout->addWidget(row);
    return column;
}

QString kindName(InterfaceKind kind)
{
    switch (kind) {
    case InterfaceKind::bluetooth:
        return textOf(texts::kKindBluetooth);
    case InterfaceKind::wifi:
        return textOf(texts::kKindWifi);
    case InterfaceKind::ethernet:
        return textOf(texts::kKindEthernet);
    case InterfaceKind::mobile:
        return textOf(texts::kKindMobile);
    case InterfaceKind::vpn:
        return textOf(texts::kKindVpn);
    case InterfaceKind::satellite:
        return textOf(texts::kKindSatellite);
    case InterfaceKind::other:
        return textOf(texts::kKindOther);
    }
    return textOf(texts::kKindOther);
}

// The connection row's icon: the first of the kinds that the device reports, in this order.
const char* connectionGlyph(const InterfaceKinds& kinds)
{
    if (!isConnected(kinds))
        return tile_glyph::kWifiOff;
    static constexpr std::pair<InterfaceKind, const char*> kOrder[] = {
        {InterfaceKind::wifi, tile_glyph::kWifi},      {InterfaceKind::mobile, tile_glyph::kCellular},
        {InterfaceKind::ethernet, tile_glyph::kCable}, {InterfaceKind::bluetooth, tile_glyph::kBluetooth},
        {InterfaceKind::vpn, tile_glyph::kVpn},
    };
    // The loop runs over kOrder, so the order in kinds has no effect: vpn before mobile still
    // gives the cellular glyph. Satellite and other are not in the table, and a device with just
    // those gets the general network glyph below.
    for (const auto& [kind, glyph] : kOrder)
        if (hasKind(kinds, kind))
            return glyph;
    return tile_glyph::kNetwork;
}

InfoRow auditStatusRow(AuditServiceStatus status)
{
    const bool active = status == AuditServiceStatus::active;
    return InfoRow{active ? glyph::kTick : glyph::kWarning, active ? kGreen : kOrange, textOf(texts::kStatus),
                   textOf(active ? texts::kAuditRunning : texts::kAuditNotReady)};
}

InfoRow lastSyncRow(const std::optional<DateTime>& lastSync)
{
    return InfoRow{glyph::kClock, kBlueGrey, textOf(texts::kLastSync),
                   lastSync ? formatSyncTime(*lastSync) : textOf(texts::kNever)};
}

InfoRow pendingRow(int count)
{
    // Zero and negative counts read as all synced, so the text with a number starts at 1.
    if (count < 1)
        return InfoRow{glyph::kTick, kGreen, textOf(texts::kPendingInvoices), textOf(texts::kAllInvoicesSynced)};
    return InfoRow{tile_glyph::kPending, kOrange, textOf(texts::kPendingInvoices), pendingInvoicesText(count)};
}

// The audit sheet's rows. The status row keeps the status the sheet opened with; the last
// sync time and the count follow each new sync while the sheet is open.
class AuditSheetRows final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AuditSheetRows)
public:
    AuditSheetRows(AuditServiceStatus status, int pendingCount, std::optional<DateTime> lastSync)
        : m_lastSync(std::move(lastSync)), m_pendingCount(pendingCount)
    {
        setObjectName(QStringLiteral("auditSheetRows"));
        m_layout = new QVBoxLayout(this);
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_layout->setSpacing(kRowGap);
        m_layout->addWidget(buildInfoRow(auditStatusRow(status)));
        m_syncRow = buildInfoRow(lastSyncRow(m_lastSync));
        m_pendingRow = buildInfoRow(pendingRow(m_pendingCount));
        m_layout->addWidget(m_syncRow);
        m_layout->addWidget(m_pendingRow);
        // The two rows must exist before this call: a new time leads to update, which replaces
        // them. m_lastSync is set as well, so a first value equal to it changes nothing.
        listen();
        // After a service restart the new outbox service's syncs are the ones to follow.
        m_replaced = UiContext::servicesReplaced().subscribe([this](bool) { listen(); });
    }

private:
    void listen()
    {
        // The member holds one subscription at a time: a later call puts the new one in place of
        // the one before.
        m_lastSyncChanges = backend().subscribeLastSync([this](const std::optional<DateTime>& time) {
            // The stream gives its latest value first: only a time other than the shown one is new.
            if (time && time != m_lastSync && !isClosing())
                spawn(update(this, *time), category::kInternal, "AuditServiceSheet.lastSyncChanged");
        });
    }

    // Static and given a QPointer because the count is awaited: the widget can be deleted
    // meanwhile, and then self turns null instead of dangling. Use no member before the check that
    // follows the await.
    static Task<> update(QPointer<AuditSheetRows> self, DateTime time)
    {
        auto counting = backend().countOutboxPackages();
        const int count = co_await counting;
        if (!self || self->isClosing())
            co_return;
        // Time and count are stored together once the count has arrived, so the two rows change in
        // one step.
        self->m_lastSync = time;
        self->m_pendingCount = count;
        self->replaceRow(self->m_syncRow, buildInfoRow(lastSyncRow(self->m_lastSync)));
        self->replaceRow(self->m_pendingRow, buildInfoRow(pendingRow(count)));
    }

    bool isClosing() const
    {
        // A widget without a route counts as open.
        const Route* route = Route::of(this);
        return route && route->isClosed();
    }

    void replaceRow(QWidget*& row, QWidget* replacement)
    {
        // replaceWidget gives back the layout item of the old row, which the caller has to delete;
        // the old widget itself stays a child of this one. It is hidden at once so that it does
        // not show until deleteLater takes effect. row refers to the member, so the last line
        // readies it for the next swap.
        delete m_layout->replaceWidget(row, replacement);
        row->hide();
        row->deleteLater();
        row = replacement;
    }

    QVBoxLayout* m_layout = nullptr;
    QWidget* m_syncRow = nullptr;
    QWidget* m_pendingRow = nullptr;
    std::optional<DateTime> m_lastSync;
    int m_pendingCount = 0;
    // Members are destroyed in reverse order, so the subscriptions go first, while the values
    // their callbacks read still exist.
    Subscription m_lastSyncChanges;
    Subscription m_replaced;
};

} // namespace

QString connectionTypeText(const InterfaceKinds& kinds)
{
    if (!isConnected(kinds))
        return textOf(texts::kNotConnected);
    // Names keep the reported order, unlike the glyph: vpn then wifi shows the Wi-Fi glyph beside
    // a text that starts with the VPN name.
    QStringList names;
    for (InterfaceKind kind : kinds)
        names << kindName(kind);
    return names.join(QStringLiteral(", "));
}

QString formatSyncTime(const DateTime& time)
{
    // The fields are read after the change to local time. Each is padded with zeros, so day 5 and
    // month 3 at 9:07 give "05.03." and "09:07".
    const DateTime local = time.toLocal();
    return QStringLiteral("%1.%2.%3. %4:%5")
        .arg(local.day(), 2, 10, QLatin1Char('0'))
        .arg(local.month(), 2, 10, QLatin1Char('0'))
        .arg(local.year(), 4, 10, QLatin1Char('0'))
        .arg(local.hour(), 2, 10, QLatin1Char('0'))
        .arg(local.minute(), 2, 10, QLatin1Char('0'));
}

QString pendingInvoicesText(int count)
{
    // 21 takes the singular in Serbian and the plural in English. No space is added before
    // kWaitingToSync, so the texts have to bring it.
    const bool singular = takesSingular(count, AppLocalizations::current().localeName());
    return QString::number(count) + QLatin1Char(' ')
        + textOf(singular ? texts::kInvoiceSingular : texts::kInvoicePlural) + textOf(texts::kWaitingToSync);
}

QWidget* buildNetworkDetailsSheet(const InterfaceKinds& kinds, bool localNetwork, bool internet)
{
    return rebuiltInEachLanguage([=]() -> QWidget* {
        const bool connected = isConnected(kinds);
        QWidget* rows = rowColumn({
            buildInfoRow(InfoRow{connectionGlyph(kinds), connected ? kGreen : kRed, textOf(texts::kConnectionType),
                                 connectionTypeText(kinds)}),
            buildInfoRow(InfoRow::forFlag(textOf(texts::kLocalNetworkAvailable),
                                          textOf(texts::kLocalNetworkUnavailable), localNetwork,
                                          textOf(texts::kLocalNetwork))),
            buildInfoRow(InfoRow::forFlag(textOf(texts::kInternetAvailable), textOf(texts::kInternetUnavailable),
                                          internet, textOf(texts::kInternet))),
        });
        rows->setObjectName(QStringLiteral("networkSheetRows"));
        return buildInfoSheet(buildDialogTitle(DialogTitle{tile_glyph::kNetwork, textOf(texts::kNetworkStatus)}),
                              {rows});
    });
}

QWidget* buildTimeSyncSheet(ServiceStatus status, const QString& statusText)
{
    return rebuiltInEachLanguage([=]() -> QWidget* {
        // The error row is the starting point, so a status that neither branch below names stays
        // red.
        InfoRow row{glyph::kCross, kRed, textOf(texts::kStatus), textOf(texts::kTimeSyncError)};
        if (status == ServiceStatus::active)
            row = InfoRow{glyph::kTick, kGreen, textOf(texts::kStatus), textOf(texts::kTimeSynchronized)};
        else if (status == ServiceStatus::warning || status == ServiceStatus::debug)
            row = InfoRow{glyph::kWarning, kOrange, textOf(texts::kStatus), textOf(texts::kTimeFromDevice)};
        std::vector<QWidget*> rows{buildInfoRow(row)};
        // statusText is a finished string: it is left out when empty and does not change with the
        // language.
        if (!statusText.isEmpty())
            rows.push_back(buildPrimaryStatusLine(glyph::kInfo, statusText));
        QWidget* column = rowColumn(rows);
        column->setObjectName(QStringLiteral("timeSheetRows"));
        return buildInfoSheet(buildDialogTitle(DialogTitle{tile_glyph::kTimer, textOf(texts::kTimeSync)}), {column});
    });
}

QWidget* buildAuditServiceSheet(AuditServiceStatus status, int pendingCount, std::optional<DateTime> lastSync)
{
    return rebuiltInEachLanguage([=]() -> QWidget* {
        // A rebuild starts again from the values the sheet was opened with. If a sync has come
        // since, the stream's first value differs from lastSync and brings the rows up to date.
        auto* rows = new AuditSheetRows(status, pendingCount, std::move(lastSync));
        return buildInfoSheet(buildDialogTitle(DialogTitle{tile_glyph::kCloudSync, textOf(texts::kAuditService)}),
                              {rows});
    });
}

} // namespace orvane::ui

#include "TileSheets.moc"
