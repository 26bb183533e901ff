#pragma once

#include <QColor>
#include <QPixmap>

namespace orvane::ui {

// The tab icons, each in an outlined and a filled form.
enum class ShellIcon { home, notifications, info };

QPixmap shellIconPixmap(ShellIcon icon, bool filled, const QColor& color, int size);

} // namespace orvane::ui
