#pragma once

class QWidget;

namespace orvane::ui {

// The row of service tiles under the "Service Status" title; each tile follows its service
// itself.
QWidget* createDashboardTiles();

} // namespace orvane::ui
