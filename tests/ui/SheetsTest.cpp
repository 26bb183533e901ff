#include "ui/dialogs/AppDialogs.h"
#include "ui/support/UiHarness.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/InfoSheet.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QToolButton>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using namespace ui;

// Opens a sheet on the harness' navigator and lets it lay out.
Route* openSheet(UiHarness& ui, QWidget* sheet)
{
    spawn([](QWidget* content) -> Task<> { co_await AppDialogs::showSheet(nullptr, content); }(sheet), "test", "test");
    ui.pump();
    return ui.topRoute();
}

QColor iconColorOf(const QWidget* within)
{
    auto* icon = within->findChild<QLabel*>(QStringLiteral("icon"));
    return icon ? icon->property("glyphColor").value<QColor>() : QColor();
}

TEST(InfoSheetTest, AFlagRowShowsItsTextWithATickOrACrossAndInvertFlipsOnlyTheIcon)
{
    UiHarness ui;
    struct Case {
        bool value, invert;
        const char* text;
        QColor color;
    };
    for (const Case c : {Case{true, false, "yes", sheetGreen()}, Case{false, false, "no", sheetRed()},
                         Case{true, true, "yes", sheetRed()}, Case{false, true, "no", sheetGreen()}}) {
        const InfoRow row = InfoRow::forFlag(QStringLiteral("yes"), QStringLiteral("no"), c.value,
                                             QStringLiteral("Label"), c.invert);
        EXPECT_EQ(row.value, QString::fromLatin1(c.text));
        EXPECT_EQ(row.iconColor, c.color);
        EXPECT_FALSE(row.copyable);
        std::unique_ptr<QWidget> widget(buildInfoRow(row));
        EXPECT_EQ(widget->findChild<QToolButton*>(), nullptr);
        EXPECT_EQ(iconColorOf(widget.get()), c.color);
    }
}

TEST(InfoSheetTest, CopyingARowPutsItsValueOnTheClipboardClosesTheSheetAndSaysSo)
{
    for (const char* language : {"en", "sr"}) {
        UiHarness ui(QString::fromLatin1(language));
        QWidget* sheet = buildInfoSheet(
            buildDialogTitle(DialogTitle{glyph::kInfo, QStringLiteral("Title"), {}, QStringLiteral("subtitle")}),
            {buildInfoRow(InfoRow{glyph::kLink, {}, QStringLiteral("Address"), QStringLiteral("http://x:8080"), true}),
             buildGap(16), buildStatusLine(glyph::kWarning, sheetOrange(), QStringLiteral("status")),
             buildSetupStep(1, QStringLiteral("first"), true), buildSetupStep(2, QStringLiteral("second"), false)});
        Route* route = openSheet(ui, sheet);
        ASSERT_NE(route, nullptr);
        ui.grab(QStringLiteral("info-sheet-blocks"));
        ui.click(ui.button(QStringLiteral("Copy")));
        EXPECT_TRUE(route->isClosed());
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("http://x:8080"));
        EXPECT_EQ(ui.navigator().snackText(),
                  QString::fromUtf8(language == std::string("sr") ? "Kopirano u clipboard" : "Copied to clipboard"));
    }
}

TEST(InfoSheetTest, TheCloseButtonClosesTheSheetAndATitleCopyRunsItsOwnAction)
{
    UiHarness ui(QStringLiteral("sr"));
    int copies = 0;
    Route* route = openSheet(
        ui,
        buildInfoSheet(
            buildDialogTitle(DialogTitle{
                glyph::kInfo, QStringLiteral("T"), {}, {}, [&copies] { ++copies; }, QStringLiteral("Copy all")}),
            {}));
    ui.click(ui.button(QStringLiteral("Copy all")));
    EXPECT_EQ(copies, 1);
    EXPECT_FALSE(route->isClosed());
    ui.click(ui.button(QStringLiteral("Zatvori")));
    EXPECT_TRUE(route->isClosed());
}

} // namespace
} // namespace orvane::test
