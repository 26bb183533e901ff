#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace orvane::ui {

// Icons are glyphs of the window's font (DejaVu holds them all), drawn in one colour, so
// every icon follows the theme and needs no image files.
QPixmap glyphPixmap(const char* utf8Glyph, const QColor& color, int size);
QIcon glyphIcon(const char* utf8Glyph, const QColor& color, int size);

// The glyphs the screens share; a screen may use any other glyph of the font.
namespace glyph {
inline constexpr const char* kUsb = "\u2B0C";      // ⬌
inline constexpr const char* kSimCard = "\u25A3";  // ▣
inline constexpr const char* kMoney = "\u00A4";    // ¤
inline constexpr const char* kKey = "\u26B7";      // ⚷
inline constexpr const char* kFolder = "\u25A4";   // ▤
inline constexpr const char* kSettings = "\u2699"; // ⚙
inline constexpr const char* kRefresh = "\u21BB";  // ↻
inline constexpr const char* kCopy = "\u2750";     // ❐
inline constexpr const char* kTick = "\u2714";     // ✔
inline constexpr const char* kCross = "\u2716";    // ✖
inline constexpr const char* kWarning = "\u26A0";  // ⚠
inline constexpr const char* kInfo = "\u2139";     // ℹ
inline constexpr const char* kLock = "\U0001F512"; // 🔒 (falls back to ⚷ where missing)
inline constexpr const char* kHome = "\u2302";     // ⌂
inline constexpr const char* kBell = "\u266A";     // ♪
inline constexpr const char* kMore = "\u22EE";     // ⋮
inline constexpr const char* kLink = "\u26AF";     // ⚯
inline constexpr const char* kDownload = "\u2B07"; // ⬇
inline constexpr const char* kExplore = "\u2609";  // ☉
inline constexpr const char* kCalendar = "\u25A6"; // ▦
inline constexpr const char* kGlobe = "\u2641";    // ♁
inline constexpr const char* kEye = "\u25C9";      // ◉
inline constexpr const char* kEyeOff = "\u25CE";   // ◎
} // namespace glyph

} // namespace orvane::ui
