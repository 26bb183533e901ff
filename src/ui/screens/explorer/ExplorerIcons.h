#pragma once

#include "ui/screens/explorer/ExplorerFiles.h"

#include <QColor>
#include <QPixmap>

namespace orvane::ui::explorer {

// The explorer's icons: folders in amber, files in the muted colour of the theme.
QPixmap entryIconPixmap(EntryIcon icon, int size);
QPixmap openFolderPixmap(int size);
// The error sign: an exclamation mark in a filled circle.
QPixmap errorPixmap(int size, const QColor& color);

} // namespace orvane::ui::explorer
