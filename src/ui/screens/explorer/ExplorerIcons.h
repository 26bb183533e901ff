#pragma once

#include "ui/screens/explorer/ExplorerFiles.h"

#include <QColor>
#include <QPixmap>

namespace orvane::ui::explorer {

// The explorer's icons, drawn as simple shapes in the theme's colours.
QPixmap entryIconPixmap(EntryIcon icon, int size);
QPixmap openFolderPixmap(int size);
// A filled circle with an exclamation mark.
QPixmap errorPixmap(int size, const QColor& color);

} // namespace orvane::ui::explorer
