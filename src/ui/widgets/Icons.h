#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace orvane::ui {

// Every icon of the window is a glyph of the Material icon font, drawn in one colour, so it
// follows the theme and needs no image files. The font is loaded from its Debian package on
// first use. Without it the window keeps working: each icon is then drawn as a small dot in
// its colour, so icon-only buttons stay visible and their tool tips tell what they do.
inline constexpr const char* kIconFontPath
    = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

// Loads the icon font from that file in place of the one in use; false (and dots from then
// on) when the file is missing or not a font.
bool loadIconFont(const QString& path = QString::fromLatin1(kIconFontPath));
// The family of the loaded icon font; empty while it is missing.
QString iconFontFamily();

// Outline: only the glyph's contour is stroked, for the font's filled-only glyphs that a
// screen needs in an outlined form.
enum class GlyphStyle { filled, outline };

// A glyph `size` logical pixels square, drawn at the device pixel ratio (0: the screens'
// highest, so it is sharp on a HiDPI screen).
QPixmap glyphPixmap(const char* utf8Glyph, const QColor& color, int size, GlyphStyle style = GlyphStyle::filled,
                    qreal devicePixelRatio = 0);
// An icon that draws the glyph afresh at each size and device pixel ratio it is shown at;
// `size` is the size it is meant for (its one available size).
QIcon glyphIcon(const char* utf8Glyph, const QColor& color, int size);

// The glyphs the screens share, named by meaning (the font's own icon name beside each);
// a screen keeps the ones only it draws.
namespace glyph {
inline constexpr const char* kHome = "\uE88A";         // home
inline constexpr const char* kBell = "\uE7F4";         // notifications
inline constexpr const char* kBellOutline = "\uE7F5";  // notifications_none
inline constexpr const char* kInfo = "\uE88E";         // info
inline constexpr const char* kInfoOutline = "\uE88F";  // info_outline
inline constexpr const char* kUsb = "\uE1E0";          // usb
inline constexpr const char* kSimCard = "\uE32B";      // sim_card
inline constexpr const char* kMoney = "\uEF63";        // payments
inline constexpr const char* kKey = "\uE73C";          // key
inline constexpr const char* kFolder = "\uE2C7";       // folder
inline constexpr const char* kFolderOpen = "\uE2C8";   // folder_open
inline constexpr const char* kSettings = "\uE8B8";     // settings
inline constexpr const char* kRefresh = "\uE5D5";      // refresh
inline constexpr const char* kCopy = "\uE14D";         // content_copy
inline constexpr const char* kTick = "\uE86C";         // check_circle
inline constexpr const char* kCross = "\uE5C9";        // cancel
inline constexpr const char* kCheck = "\uE5CA";        // check
inline constexpr const char* kClose = "\uE5CD";        // close
inline constexpr const char* kWarning = "\uE002";      // warning
inline constexpr const char* kError = "\uE000";        // error
inline constexpr const char* kLock = "\uE897";         // lock
inline constexpr const char* kMore = "\uE5D4";         // more_vert
inline constexpr const char* kLink = "\uE157";         // link
inline constexpr const char* kDownload = "\uF090";     // download
inline constexpr const char* kExplore = "\uE87A";      // explore
inline constexpr const char* kCalendar = "\uE935";     // calendar_today
inline constexpr const char* kGlobe = "\uE80B";        // public
inline constexpr const char* kEye = "\uE8F4";          // visibility
inline constexpr const char* kEyeOff = "\uE8F5";       // visibility_off
inline constexpr const char* kBusiness = "\uE0AF";     // business
inline constexpr const char* kNumbers = "\uEAC7";      // numbers
inline constexpr const char* kDevices = "\uE1B1";      // devices
inline constexpr const char* kCode = "\uE86F";         // code
inline constexpr const char* kReceipt = "\uE8B0";      // receipt
inline constexpr const char* kClock = "\uE8B5";        // schedule
inline constexpr const char* kHistory = "\uE889";      // history
inline constexpr const char* kArrowUp = "\uE5D8";      // arrow_upward
inline constexpr const char* kChevronRight = "\uE5CC"; // chevron_right
} // namespace glyph

} // namespace orvane::ui
