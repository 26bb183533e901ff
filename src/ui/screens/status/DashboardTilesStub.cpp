// Placeholder until the tiles are built.
#include "ui/screens/status/DashboardTiles.h"

#include <QWidget>

namespace orvane::ui {

QWidget* createDashboardTiles()
{
    auto* tiles = new QWidget;
    tiles->setObjectName(QStringLiteral("dashboardTiles"));
    return tiles;
}

} // namespace orvane::ui
