// A late language: every screen, sheet and dialog with texts of both languages (the data
// explorer speaks English only), built in English and switched to Serbian
// and back while it is shown, shows exactly the texts of the same screen built afresh in the
// language it was switched to.
#include "ui/ScreenCatalog.h"
#include "ui/screens/Screens.h"
#include "ui/screens/actions/ActionsMenu.h"
#include "ui/screens/startup/UpdateRequiredDialog.h"
#include "ui/screens/status/TileSheets.h"
#include "ui/shell/AppLocalizations.h"

#include "fiscal/StatusInfo.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTabBar>
#include <QTest>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

// Every text the window shows: labels, buttons, tabs and tool tips of the visible widgets,
// sorted (a rebuilt part stands later among its siblings than a fresh one).
QStringList shownTexts(UiHarness& ui)
{
    ui.pump();
    QStringList texts;
    const QWidget* window = &ui.window();
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window))
            continue;
        if (auto* label = qobject_cast<const QLabel*>(w); label && !label->text().isEmpty())
            texts << QStringLiteral("label: ") + label->text();
        if (auto* button = qobject_cast<const QAbstractButton*>(w); button && !button->text().isEmpty())
            texts << QStringLiteral("button: ") + button->text();
        if (auto* tabs = qobject_cast<const QTabBar*>(w)) {
            for (int i = 0; i < tabs->count(); ++i)
                texts << QStringLiteral("tab: ") + tabs->tabText(i);
        }
        if (!w->toolTip().isEmpty())
            texts << QStringLiteral("tool tip: ") + w->toolTip();
    }
    texts.sort();
    return texts;
}

QStringList fresh(const Screen& screen, const char* language)
{
    UiHarness ui(QString::fromLatin1(language));
    screen.show(ui);
    return shownTexts(ui);
}

// What differs between two lists of texts, for the failure message.
std::string difference(const QStringList& live, const QStringList& built)
{
    QStringList only;
    for (const QString& text : live) {
        if (!built.contains(text))
            only << QStringLiteral("  live only: ") + text;
    }
    for (const QString& text : built) {
        if (!live.contains(text))
            only << QStringLiteral("  fresh only: ") + text;
    }
    return only.join(QLatin1Char('\n')).toStdString();
}

std::function<void(UiHarness&)> onPage(std::function<void(UiHarness&, QWidget*)> open)
{
    return [open = std::move(open)](UiHarness& ui) {
        auto* page = new QWidget;
        ui.setRootPage(page);
        open(ui, page);
        ui.pump();
    };
}

Task<> showUpdateDialog(QWidget* page, PendingUpdate update)
{
    auto showing = showUpdateRequiredDialog(page, std::move(update), false);
    co_await showing;
}

std::vector<Screen> everyScreen()
{
    std::vector<Screen> all = screens();
    StatusInfo status;
    status.sdcDateTime = "2026-03-05T14:07:00+01:00";
    status.uid = "AB12CD34";
    status.supportedLanguages = {"sr-Cyrl-RS", "en-US"};
    const PendingUpdate update{"1.4.0+27", "1.5.0"};
    const std::vector<Screen> more{
        {"sheet-network", sheet([] { return buildNetworkDetailsSheet({}, false, false); })},
        {"sheet-time-sync", sheet([] { return buildTimeSyncSheet(ServiceStatus::warning, QString()); })},
        {"sheet-audit-service", sheet([] { return buildAuditServiceSheet(AuditServiceStatus::notReady, 11, {}); })},
        {"sheet-sdc-status",
         onPage([status](UiHarness&, QWidget*) { spawn(AppDialogs::showSdcStatusSheet(status), "test", "status"); })},
        {"confirm-restart",
         onPage([](UiHarness&, QWidget* page) { main_app_bar::onMenuAction(page, MenuAction::restartServices); })},
        {"card-invoice", onPage([](UiHarness&, QWidget*) {
             InvoiceResult invoice;
             invoice.invoiceNumber = "AB12CD34-AB12CD34-12";
             spawn(AppDialogs::showCardInvoice(invoice), "test", "invoice");
         })},
        {"update-required",
         onPage([update](UiHarness&, QWidget* page) { spawn(showUpdateDialog(page, update), "test", "update"); })},
        {"update-required-no-installer", onPage([update](UiHarness& ui, QWidget* page) {
             ui.backend().installerAvailable = false;
             spawn(showUpdateDialog(page, update), "test", "update");
         })},
    };
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

TEST(LanguageSwitchTest, EveryScreenSwitchedLiveShowsTheTextsOfItsFreshBuildBothWays)
{
    for (const Screen& screen : everyScreen()) {
        SCOPED_TRACE(screen.name);
        const QStringList freshEnglish = fresh(screen, "en");
        const QStringList freshSerbian = fresh(screen, "sr");
        if (freshEnglish == freshSerbian) {
            ADD_FAILURE() << "the two languages look the same";
            continue;
        }

        UiHarness ui(QStringLiteral("en"));
        screen.show(ui);
        ASSERT_EQ(shownTexts(ui), freshEnglish);
        ui::applyLanguage(QStringLiteral("sr"));
        const QStringList serbian = shownTexts(ui);
        EXPECT_EQ(serbian, freshSerbian) << "to Serbian:\n" << difference(serbian, freshSerbian);
        ui::applyLanguage(QStringLiteral("en"));
        const QStringList english = shownTexts(ui);
        EXPECT_EQ(english, freshEnglish) << "back to English:\n" << difference(english, freshEnglish);
    }
}

QString kindOf(const QWidget* widget)
{
    return widget ? QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') + widget->objectName()
                  : QStringLiteral("nothing");
}

// A sheet built again in a late language keeps the keyboard inside it: Escape closes it at
// once, from the sheet as it opened and from a control of it the operator moved to.
TEST(LanguageSwitchTest, ASheetRebuiltInALateLanguageKeepsTheKeyboard)
{
    struct Case {
        const char* sheet;
        std::function<QWidget*()> build;
    };
    const Case cases[] = {
        {"card readers",
         [] { return buildCardReadersSheet({"ACS ACR39U", "Gemalto PC Twin"}, std::string("ACS ACR39U"), {}, {}); }},
        {"card info", [] { return buildCardInfoSheet(AppScreenState{}); }},
        {"time sync", [] { return buildTimeSyncSheet(ServiceStatus::warning, QString()); }},
    };
    for (const Case& c : cases) {
        for (const int tabs : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.sheet) + ", Tab pressed " + std::to_string(tabs) + " times");
            UiHarness ui(QStringLiteral("en"));
            ui.setRootPage(new QWidget);
            ui.window().activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&ui.window()));
            ui::Route* route = openTestSheet(ui, c.build());
            ASSERT_NE(route, nullptr);
            for (int i = 0; i < tabs; ++i)
                ui.pressKey(Qt::Key_Tab);
            const QString before = kindOf(QApplication::focusWidget());
            ui::applyLanguage(QStringLiteral("sr"));
            ui.pump();
            QWidget* focused = QApplication::focusWidget();
            ASSERT_TRUE(focused && (focused == route || route->isAncestorOf(focused)));
            EXPECT_EQ(kindOf(focused), before) << "the same control of the new build";
            QPointer<ui::Route> open(route);
            ui.pressKey(Qt::Key_Escape);
            EXPECT_TRUE(!open || open->isClosed());
        }
    }
}

// A language already shown changes nothing; one the window does not have is English.
TEST(LanguageSwitchTest, ALanguageThatIsAlreadyShownChangesNothing)
{
    UiHarness ui(QStringLiteral("sr"));
    shellAt(HomeShell::home)(ui);
    const QStringList before = shownTexts(ui);
    ui::applyLanguage(QStringLiteral("sr"));
    EXPECT_EQ(shownTexts(ui), before);
    ui::applyLanguage(QStringLiteral("de")); // not the window's: English
    EXPECT_EQ(ui::AppLocalizations::current().localeName(), QStringLiteral("en"));
    EXPECT_NE(shownTexts(ui), before);
}

} // namespace
} // namespace orvane::test
