#include "ui/shell/ShellIcons.h"

#include "ui/widgets/Icons.h"

namespace orvane::ui {

QPixmap shellIconPixmap(ShellIcon icon, bool filled, const QColor& color, int size)
{
    switch (icon) {
    case ShellIcon::home:
        // The font's home is filled only; its contour is the outlined form.
        return glyphPixmap(glyph::kHome, color, size, filled ? GlyphStyle::filled : GlyphStyle::outline);
    case ShellIcon::notifications:
        return glyphPixmap(filled ? glyph::kBell : glyph::kBellOutline, color, size);
    case ShellIcon::info:
        return glyphPixmap(filled ? glyph::kInfo : glyph::kInfoOutline, color, size);
    }
    return glyphPixmap(glyph::kInfoOutline, color, size);
}

} // namespace orvane::ui
