// The checks every gallery picture passes find what they are meant to find.
#include "ui/support/GalleryChecks.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/support/UiHarness.h"
#include "ui/texts/ShellTexts.h"
#include "ui/texts/Text.h"
#include "ui/widgets/ElidedLabel.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>

namespace orvane::test {
namespace {

const QString kLong = QStringLiteral("A sentence far too long for the narrow box that has to hold it");

TEST(GalleryChecksTest, ATextThatDoesNotFitItsWidgetIsReportedAsCut)
{
    // Each place function sets the widget's size by hand, with no layout, so that the text fits or
    // fails to fit regardless of the window's size.
    struct Case {
        const char* what;
        std::function<QWidget*(QWidget*)> place; // places the widget in the page
        bool cut;
    };
    const Case cases[] = {
        {"a label that fits", [](QWidget* page) {
             auto* label = new QLabel(kLong, page);
             label->adjustSize();
             return label;
         }, false},
        {"a label narrower than its line", [](QWidget* page) {
             // Without word wrap the sentence stays on one line, which needs far more than 80
             // pixels.
             auto* label = new QLabel(kLong, page);
             label->resize(80, 30);
             return label;
         }, true},
        {"a wrapped label lower than its lines", [](QWidget* page) {
             // At 120 pixels wide the sentence wraps to several lines, and a height of 20 cannot
             // hold them.
             auto* label = new QLabel(kLong, page);
             label->setWordWrap(true);
             label->resize(120, 20);
             return label;
         }, true},
        {"a wrapped label high enough", [](QWidget* page) {
             auto* label = new QLabel(kLong, page);
             label->setWordWrap(true);
             // heightForWidth() gives the height the wrapped text needs at this very width, so
             // both calls must use the same 120.
             label->resize(120, label->heightForWidth(120));
             return label;
         }, false},
        {"a label drawn with an ellipsis", [](QWidget* page) {
             // This label shortens its own text to fit, so what it draws stays inside its box. It
             // must still be reported, as the reader does not get the whole sentence.
             auto* label = new ui::ElidedLabel(kLong, 1, page);
             label->resize(100, 30);
             return label;
         }, true},
        {"a label past its parent's edge", [](QWidget* page) {
             // The label is large enough for its own text, but it starts at x = 80 in a box 100
             // wide, so 20 pixels of it remain visible. Comparing a text with its own widget alone
             // would miss this case.
             auto* box = new QWidget(page);
             box->resize(100, 40);
             auto* label = new QLabel(QStringLiteral("Close"), box);
             label->adjustSize();
             label->move(80, 0);
             return box;
         }, true},
        {"a button narrower than its text", [](QWidget* page) {
             auto* button = new QPushButton(kLong, page);
             button->resize(60, 30);
             return button;
         }, true},
    };
    for (const Case& c : cases) {
        UiHarness ui;
        auto* page = new QWidget;
        c.place(page);
        ui.setRootPage(page);
        EXPECT_EQ(!cutTexts(&ui.window()).isEmpty(), c.cut) << c.what;
    }
}

// A menu is a window of its own: its entries are checked as the menu shows them.
TEST(GalleryChecksTest, AMenuEntryThatDoesNotFitTheMenuIsReportedAsCut)
{
    struct Case {
        const char* what;
        int width; // 0: the width the menu asks for
        QString entry;
        bool cut;
    };
    // In the last row the menu is wide enough and the entry itself ends in an ellipsis character.
    // That counts as cut, since the entry reads as a shortened text.
    const Case cases[] = {
        {"a menu as wide as it asks", 0, kLong, false},
        {"a menu narrower than its entry", 120, kLong, true},
        {"an entry drawn with an ellipsis", 0, QStringLiteral("Export") + QChar(0x2026), true},
    };
    for (const Case& c : cases) {
        UiHarness ui;
        QMenu menu;
        menu.addAction(QStringLiteral("Close"));
        menu.addAction(c.entry);
        if (c.width > 0)
            menu.setFixedWidth(c.width);
        // popup() returns at once, unlike exec(), so the test can pump and look at the menu while
        // it is open.
        menu.popup(ui.window().mapToGlobal(QPoint(16, 16)));
        ui.pump();
        ASSERT_TRUE(menu.isVisible()) << c.what;
        // The list is compared whole: "Close" fits even at 120 pixels and must not appear beside
        // the long entry.
        EXPECT_EQ(cutTexts(&menu), c.cut ? QStringList{c.entry} : QStringList()) << c.what;
        menu.hide();
        EXPECT_TRUE(cutTexts(&menu).isEmpty()) << c.what << ": a closed menu shows nothing";
    }
}

TEST(GalleryChecksTest, AnEnglishTextOnASerbianScreenIsReportedUnlessItIsEnglishOnlyOrAllowed)
{
    struct Case {
        QString text;
        bool reported;
    };
    // The language must be Serbian before the table is built, because textOf() resolves its text
    // right there. The harness in the loop would set it too late.
    ui::AppLocalizations::setCurrent(QStringLiteral("sr"));
    const Case cases[] = {
        {ui::textOf(ui::texts::kTabHome), false},              // its Serbian form
        {QString::fromUtf8(ui::texts::kTabHome.en), true},     // its English form
        {QStringLiteral("Cancel"), true},                      // a literal beside "Otkaži"
        {ui::textOf(ui::texts::kQuickStatus), false},          // the same in both languages
        {QStringLiteral("ACS ACR39U ICC Reader 00 00"), true}, // data with an English word
        {QStringLiteral("Gemalto PC Twin"), false},            // data without one
    };
    for (const Case& c : cases) {
        UiHarness ui(QStringLiteral("sr"));
        auto* page = new QWidget;
        auto* label = new QLabel(c.text, page);
        label->adjustSize();
        ui.setRootPage(page);
        EXPECT_EQ(!englishTexts(&ui.window()).isEmpty(), c.reported) << c.text.toStdString();
        // The second argument lists allowed texts. Allowing the text must silence the report for
        // the rows that were reported just above.
        EXPECT_TRUE(englishTexts(&ui.window(), {c.text}).isEmpty()) << c.text.toStdString();

        // The same text as an entry of an open menu.
        QMenu menu;
        menu.addAction(c.text);
        menu.popup(ui.window().mapToGlobal(QPoint(16, 16)));
        ui.pump();
        // The menu is passed itself, being a window of its own, and must give the same verdict as
        // the label.
        EXPECT_EQ(!englishTexts(&menu).isEmpty(), c.reported) << "menu entry " << c.text.toStdString();
        menu.hide();
    }
}

} // namespace
} // namespace orvane::test
