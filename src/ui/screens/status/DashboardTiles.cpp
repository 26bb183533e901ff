/*
 * Lays out the four service tiles in one row with equal elastic gaps and, on each resize, switches
 * them between the wide and narrow look and caps each at a quarter of the row.
 */
#include "ui/screens/status/DashboardTiles.h"

#include "ui/screens/status/ServiceTiles.h"

#include <QHBoxLayout>
#include <QResizeEvent>

#include <algorithm>
#include <initializer_list>

namespace orvane::ui {

DashboardTiles::DashboardTiles(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("dashboardTiles"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_network = new NetworkStatusTile(this);
    m_sdc = new SdcServiceTile(this);
    m_time = new TimeSyncTile(this);
    m_audit = new AuditServiceTile(this);
    // The free space spread evenly around the tiles.
    layout->addStretch(1);
    for (StatusTile* tile : std::initializer_list<StatusTile*>{m_network, m_sdc, m_time, m_audit}) {
        layout->addWidget(tile, 0, Qt::AlignVCenter);
        layout->addStretch(1);
    }
}

void DashboardTiles::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const int width = event->size().width();
    m_wide = width >= kWideFrom;
    for (StatusTile* tile : std::initializer_list<StatusTile*>{m_network, m_sdc, m_time, m_audit}) {
        tile->setWide(m_wide);
        // At 699 px the cap is 174, so four tiles still fit side by side. Below 4 px the division
        // gives 0, which the floor of 1 replaces.
        tile->setMaximumWidth(std::max(1, width / 4));
    }
}

QWidget* createDashboardTiles()
{
    return new DashboardTiles;
}

} // namespace orvane::ui
