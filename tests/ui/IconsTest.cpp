// The window's icons come from the Material icon font; without the font the window still
// works and marks each icon with a dot.
#include "ui/widgets/Icons.h"
#include "ui/screens/status/TileSheets.h"
#include "ui/shell/HomeShell.h"
#include "ui/shell/ShellIcons.h"
#include "ui/support/UiHarness.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QStyle>
#include <QStyleOption>
#include <QToolButton>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using namespace ui;

// The pixels of the image in exactly that colour.
int pixelsOf(const QPixmap& pixmap, const QColor& color)
{
    // The comparison is exact, so the blended pixels along a glyph's edge do not count, just those
    // fully covered. The colour asked for should be opaque.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            count += image.pixelColor(x, y) == color ? 1 : 0;
    }
    return count;
}

TEST(IconsTest, TheSharedIconsAreGlyphsOfTheMaterialFontDrawnInTheirColour)
{
    // The font has to be loaded first, since the glyph checks below look up its family by name.
    ASSERT_TRUE(loadIconFont());
    EXPECT_EQ(iconFontFamily(), QStringLiteral("Material Icons"));
    QFont font(iconFontFamily());
    font.setPixelSize(24);
    // A QRawFont answers for one physical font. Text drawn through a QFont may fall back to
    // another family, which would hide a glyph that the icon font lacks.
    const QRawFont raw = QRawFont::fromFont(font);
    const char* const glyphs[] = {
        glyph::kHome,
        glyph::kBell,
        glyph::kBellOutline,
        glyph::kInfo,
        glyph::kInfoOutline,
        glyph::kUsb,
        glyph::kSimCard,
        glyph::kMoney,
        glyph::kKey,
        glyph::kFolder,
        glyph::kFolderOpen,
        glyph::kSettings,
        glyph::kRefresh,
        glyph::kCopy,
        glyph::kTick,
        glyph::kCross,
        glyph::kCheck,
        glyph::kClose,
        glyph::kWarning,
        glyph::kError,
        glyph::kLock,
        glyph::kMore,
        glyph::kLink,
        glyph::kDownload,
        glyph::kExplore,
        glyph::kCalendar,
        glyph::kGlobe,
        glyph::kEye,
        glyph::kEyeOff,
        glyph::kBusiness,
        glyph::kNumbers,
        glyph::kDevices,
        glyph::kCode,
        glyph::kReceipt,
        glyph::kClock,
        glyph::kHistory,
        glyph::kArrowUp,
        glyph::kChevronRight,
        tile_glyph::kWifi,
        tile_glyph::kWifiNoInternet,
        tile_glyph::kWifiOff,
        tile_glyph::kCellular,
        tile_glyph::kCellularNoInternet,
        tile_glyph::kCable,
        tile_glyph::kBluetooth,
        tile_glyph::kVpn,
        tile_glyph::kNetwork,
        tile_glyph::kHttp,
        tile_glyph::kTimer,
        tile_glyph::kCloudSync,
        tile_glyph::kPending,
    };
    const QColor teal = QColor::fromRgba(0xFF26A69A);
    for (const char* g : glyphs) {
        const QString text = QString::fromUtf8(g);
        // One UTF-16 unit is required because the lookup below reads just the first. A code point
        // above U+FFFF would take two.
        ASSERT_EQ(text.size(), 1);
        EXPECT_TRUE(raw.supportsCharacter(text.at(0))) << std::hex << int(text.at(0).unicode());
        // Having the character is not enough: the drawn glyph must leave at least one pixel in the
        // full colour.
        EXPECT_GT(pixelsOf(glyphPixmap(g, teal, 24), teal), 0) << std::hex << int(text.at(0).unicode());
    }
}

// Images of different formats do not compare equal, so both sides are brought to one format.
// Setting the ratio to 1 changes no pixel; it leaves size and content as the things compared.
QImage pixelsOnly(const QPixmap& pixmap)
{
    QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1);
    return image;
}

// On a HiDPI screen an icon is drawn at the screen's own pixels: at a device pixel ratio of 2
// a 24 px icon has 48 × 48 pixels, the same as the glyph drawn at 48 px, not 24 scaled up.
TEST(IconsTest, IconsAreDrawnAtTheDevicePixelRatio)
{
    ASSERT_TRUE(loadIconFont());
    const QColor teal = QColor::fromRgba(0xFF26A69A);
    for (const qreal ratio : {1.0, 1.5, 2.0}) {
        SCOPED_TRACE(ratio);
        // The three ratios give 24, 36 and 48 pixels.
        const int pixels = qRound(24 * ratio);
        // The reference is drawn at the full pixel count with a ratio of 1, so it involves no
        // scaling. At a ratio of 2, a 24-pixel glyph stretched to 48 would differ from it.
        const QImage native = pixelsOnly(glyphPixmap(glyph::kHome, teal, pixels, GlyphStyle::filled, 1.0));

        const QPixmap drawn = glyphPixmap(glyph::kHome, teal, 24, GlyphStyle::filled, ratio);
        EXPECT_EQ(drawn.size(), QSize(pixels, pixels));
        // The pixmap must also carry its ratio: 48 pixels at a ratio of 2 still take up 24 × 24 in
        // a layout.
        EXPECT_EQ(drawn.deviceIndependentSize(), QSizeF(24, 24));
        EXPECT_EQ(pixelsOnly(drawn), native);

        const QIcon icon = glyphIcon(glyph::kHome, teal, 24);
        const QPixmap fromIcon = icon.pixmap(QSize(24, 24), ratio);
        EXPECT_EQ(fromIcon.size(), QSize(pixels, pixels));
        EXPECT_EQ(fromIcon.devicePixelRatio(), ratio);
        EXPECT_EQ(pixelsOnly(fromIcon), native);

        // Painted straight onto a surface of that ratio, as a button or a menu does.
        QPixmap surface(pixels, pixels);
        surface.setDevicePixelRatio(ratio);
        // A new pixmap has undefined content, so it is cleared before anything is painted on it;
        // otherwise the comparison could fail around the glyph.
        surface.fill(Qt::transparent);
        {
            // The inner block ends the painter before the surface is read. The rectangle is in
            // logical units, so 24 × 24 covers all 48 × 48 pixels at a ratio of 2.
            QPainter painter(&surface);
            icon.paint(&painter, QRect(0, 0, 24, 24));
        }
        EXPECT_EQ(pixelsOnly(surface), native);
    }
}

// A disabled icon is the style's disabled form of the glyph, at the same pixels.
TEST(IconsTest, ADisabledIconIsTheStylesDisabledFormOfTheGlyph)
{
    ASSERT_TRUE(loadIconFont());
    const QColor teal = QColor::fromRgba(0xFF26A69A);
    const QPixmap disabled = glyphIcon(glyph::kHome, teal, 24).pixmap(QSize(24, 24), 2.0, QIcon::Disabled);
    EXPECT_EQ(disabled.size(), QSize(48, 48));
    // No pixel may keep the full teal, or the icon would still look enabled.
    EXPECT_EQ(pixelsOf(disabled, teal), 0);
    QStyleOption option;
    option.palette = QGuiApplication::palette();
    // The expected picture starts from the glyph at 48 pixels and a ratio of 1, matching 24 at a
    // ratio of 2. The style receives its palette through the option, so the option is given the
    // application's.
    const QPixmap expected = QApplication::style()->generatedIconPixmap(
        QIcon::Disabled, glyphPixmap(glyph::kHome, teal, 48, GlyphStyle::filled, 1.0), &option);
    EXPECT_EQ(pixelsOnly(disabled), pixelsOnly(expected));
}

// Each tab icon has two forms; the outlined one covers less than the filled one.
TEST(IconsTest, EachTabIconHasAnOutlinedAndAFilledForm)
{
    ASSERT_TRUE(loadIconFont());
    const QColor blue = QColor::fromRgba(0xFF1565C0);
    for (const ShellIcon icon : {ShellIcon::home, ShellIcon::notifications, ShellIcon::info}) {
        const QImage outlined = shellIconPixmap(icon, false, blue, 24).toImage();
        const QImage filled = shellIconPixmap(icon, true, blue, 24).toImage();
        int outlinedInk = 0;
        int filledInk = 0;
        for (int y = 0; y < 24; ++y) {
            for (int x = 0; x < 24; ++x) {
                // Ink is the sum of the alpha values, so a pixel counts by how far it is covered:
                // a full one adds 255, a half covered one about 128.
                outlinedInk += qAlpha(outlined.pixel(x, y));
                filledInk += qAlpha(filled.pixel(x, y));
            }
        }
        // Without this check an empty outlined picture would pass the comparison below, as zero is
        // less than any ink.
        EXPECT_GT(outlinedInk, 0) << int(icon);
        EXPECT_LT(outlinedInk, filledInk) << int(icon);
    }
}

TEST(IconsTest, WithoutTheFontTheWindowWorksAndEveryIconIsADot)
{
    // The loaded font outlives a single test, so the destructor loads it again on every way out,
    // including the early return of a failed ASSERT. Being declared first, it is destroyed last,
    // after the harness and its window.
    struct Restore {
        ~Restore() { loadIconFont(); }
    } restore;
    // A failed load also drops the font loaded before, which is why the family name is empty
    // afterwards.
    EXPECT_FALSE(loadIconFont(QStringLiteral("/nonexistent/MaterialIcons-Regular.ttf")));
    EXPECT_TRUE(iconFontFamily().isEmpty());
    const QColor red = QColor::fromRgba(0xFFFF5252);
    const QPixmap dot = glyphPixmap(glyph::kHome, red, 24);
    // More than ten pixels in the full colour show a visible mark, and the clear corner checked
    // next shows that it does not fill the whole square.
    EXPECT_GT(pixelsOf(dot, red), 10);
    EXPECT_EQ(dot.toImage().pixelColor(0, 0).alpha(), 0);

    UiHarness ui;
    ui.window().setFixedSize(1000, 700);
    ui.setRootPage(new HomeShell);
    auto* actions = ui.window().findChild<QToolButton*>(QStringLiteral("actionsButton"));
    ASSERT_NE(actions, nullptr);
    // The button must still have an icon to show, so a missing font does not leave it blank.
    EXPECT_FALSE(actions->icon().isNull());
    EXPECT_TRUE(ui.visibleText().contains(QStringLiteral("Service Status")));
    // Changing to another tab shows that the shell still responds, beyond having been built.
    ui.click(ui.button(QStringLiteral("About")));
    EXPECT_TRUE(ui.visibleText().contains(QStringLiteral("Device Information")));
}

} // namespace
} // namespace orvane::test
