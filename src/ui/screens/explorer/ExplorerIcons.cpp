/*
 * Picks a glyph and a colour for each explorer icon and has glyphPixmap draw them. Folders keep
 * one fixed colour, the other entry icons read the theme's scheme at the moment of the call, and
 * the error sign takes the caller's colour. A finished pixmap does not follow a later theme
 * change; it has to be requested again.
 */
#include "ui/screens/explorer/ExplorerIcons.h"

#include "ui/shell/Theme.h"
#include "ui/widgets/Icons.h"

namespace orvane::ui::explorer {
namespace {

const QColor kFolderColor = QColor::fromRgba(0xFFFFA000); // amber

const char* glyphOf(EntryIcon icon)
{
    switch (icon) {
    case EntryIcon::folder:
        return glyph::kFolder;
    case EntryIcon::document:
        return "\uE873"; // description
    case EntryIcon::text:
        return "\uF1C6"; // text_snippet
    case EntryIcon::file:
        break;
    }
    return "\uE24D"; // insert_drive_file
}

} // namespace

QPixmap entryIconPixmap(EntryIcon icon, int size)
{
    const QColor color = icon == EntryIcon::folder ? kFolderColor : ThemeManager::current().scheme.onSurfaceVariant;
    return glyphPixmap(glyphOf(icon), color, size);
}

QPixmap openFolderPixmap(int size)
{
    return glyphPixmap(glyph::kFolderOpen, kFolderColor, size);
}

QPixmap errorPixmap(int size, const QColor& color)
{
    return glyphPixmap(glyph::kError, color, size);
}

} // namespace orvane::ui::explorer
