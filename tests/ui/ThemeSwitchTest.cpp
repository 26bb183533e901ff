// A live light/dark switch: every tab and sheet, built in one theme and switched while it is
// shown, looks exactly as the same screen built afresh in the theme it was switched to.
#include "ui/ScreenCatalog.h"
#include "ui/screens/about/VersionSection.h"
#include "ui/shell/Theme.h"

#include <QDir>
#include <QImage>
#include <QPushButton>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

QImage grabbed(UiHarness& ui)
{
    ui.pump();
    return ui.window().grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// The screen built fresh in a theme.
QImage fresh(const Screen& screen, bool dark)
{
    UiHarness ui(QStringLiteral("en"), dark);
    screen.show(ui);
    return grabbed(ui);
}

int differingPixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return a.width() * a.height();
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

// Both grabs go to the gallery when they differ, for a look at what stayed behind.
void expectSame(const QImage& live, const QImage& built, const QString& name)
{
    const int differing = differingPixels(live, built);
    if (differing) {
        const QString folder = QStringLiteral(ORVANE_UI_GALLERY_DIR "/theme-switch");
        QDir().mkpath(folder);
        live.save(folder + QLatin1Char('/') + name + QStringLiteral("-live.png"));
        built.save(folder + QLatin1Char('/') + name + QStringLiteral("-fresh.png"));
    }
    EXPECT_EQ(differing, 0) << name.toStdString() << ": pixels that differ from the fresh build";
}

TEST(ThemeSwitchTest, EveryScreenSwitchedLiveMatchesItsFreshBuildBothWays)
{
    for (const Screen& screen : screens()) {
        SCOPED_TRACE(screen.name);
        const QImage freshDark = fresh(screen, true);
        const QImage freshLight = fresh(screen, false);
        ASSERT_NE(differingPixels(freshDark, freshLight), 0) << "the two themes look the same";

        UiHarness ui(QStringLiteral("en"), false);
        screen.show(ui);
        ThemeManager::apply(true);
        expectSame(grabbed(ui), freshDark, QString::fromLatin1(screen.name) + QStringLiteral("-to-dark"));
        ThemeManager::apply(false);
        expectSame(grabbed(ui), freshLight, QString::fromLatin1(screen.name) + QStringLiteral("-to-light"));
    }
}

// The filled main buttons (the PIN dialog's "Confirm", the error-log export's "Export") are
// pills: their corners show the dialog, their middle the primary colour. Qt draws no
// rounding at all for a radius above half the height.
TEST(ThemeSwitchTest, FilledButtonsAreRoundedInThePrimaryColourInBothThemes)
{
    struct Case {
        const char* name;
        std::function<void(UiHarness&)> show;
        const char* button;
    };
    const Case cases[] = {
        {"pin-confirm-button", [](UiHarness& ui) { pinDialog(ui, 1, true); }, "pinConfirmButton"},
        {"error-log-export-button", exportDialog, "exportButton"},
    };
    for (const Case& c : cases) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (dark ? " dark" : " light"));
            UiHarness ui(QStringLiteral("en"), dark);
            c.show(ui);
            auto* button = ui.topRoute()->findChild<QPushButton*>(QString::fromLatin1(c.button));
            ASSERT_NE(button, nullptr);
            ASSERT_TRUE(button->isVisible());
            ui.grab(QString::fromLatin1(c.name));
            // As the window shows it: the button's own grab fills its corners.
            const QImage image = grabbed(ui);
            const QRect rect(button->mapTo(&ui.window(), QPoint(0, 0)), button->size());
            const Theme& theme = ThemeManager::current();
            EXPECT_EQ(image.pixelColor(rect.left() + rect.height() / 2, rect.top() + 2), theme.scheme.primary);
            for (const QPoint corner : {rect.topLeft(), rect.topRight(), rect.bottomLeft(), rect.bottomRight()})
                EXPECT_NE(image.pixelColor(corner), theme.scheme.primary) << corner.x() << "," << corner.y();
            // The text is drawn in the on-primary colour somewhere inside the pill.
            bool onPrimary = false;
            for (int x = rect.left(); x <= rect.right() && !onPrimary; ++x) {
                for (int y = rect.top(); y <= rect.bottom() && !onPrimary; ++y)
                    onPrimary = image.pixelColor(x, y) == theme.scheme.onPrimary;
            }
            EXPECT_TRUE(onPrimary);
        }
    }
}

// The app bar's version line stays on one line and ends in "…" when the bar is too narrow.
TEST(ThemeSwitchTest, LongVersionEndsInAnEllipsisInTheAppBar)
{
    UiHarness ui;
    ui.backend().version.version = QStringLiteral("3.0.0-release-candidate-with-a-very-long-name-for-the-bar");
    ui.window().setFixedSize(420, 700);
    ui.state().replaceState(readyState());
    ui.setRootPage(new HomeShell);
    auto* label = ui.window().findChild<VersionLabel*>(QStringLiteral("versionLabel"));
    ASSERT_NE(label, nullptr);
    ASSERT_TRUE(label->text().startsWith(ui.backend().version.version));
    const QString shown = label->shownText();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
    EXPECT_LE(label->geometry().right(), label->parentWidget()->width());
    ui.allowCut(label->text());
    ui.grab(QStringLiteral("app-bar-long-version"));
}

} // namespace
} // namespace orvane::test
