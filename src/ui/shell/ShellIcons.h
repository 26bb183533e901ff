#pragma once

#include <QColor>
#include <QPixmap>

namespace orvane::ui {

// The tab icons, drawn as paths so that each has an outlined and a filled form (the font's
// glyphs have one form only).
enum class ShellIcon { home, notifications, info };

QPixmap shellIconPixmap(ShellIcon icon, bool filled, const QColor& color, int size);

} // namespace orvane::ui
