/*
 * Checks the notifications page from raised notification to drawn card: tabs and counts, icons and
 * colours, relative times, clearing, layout, and its behaviour when the notification service is
 * replaced or absent. PageFixture puts the page into a UiHarness window; tests raise notifications
 * through the service, move the harness clock, and read the cards back from the active and history
 * lists. The page shows what it computed when last built, so a test must cause a change and pump
 * before it reads. The gallery tests at the end of the page's behaviour take pictures in both
 * languages and themes.
 */
#include "ui/screens/notifications/NotificationsPage.h"

#include "ui/ScreenCatalog.h"
#include "ui/screens/Screens.h"
#include "ui/screens/actions/ActionsMenu.h"
#include "ui/screens/actions/ErrorLogExport.h"
#include "ui/shell/Layout.h"
#include "ui/shell/UiContext.h"
#include "ui/support/UiHarness.h"
#include "ui/widgets/ElidedLabel.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ui::NotificationCard;
using ui::NotificationIcon;
using ui::NotificationsPage;

// fromRgba reads the value as alpha, red, green, blue, so the leading FF makes the colour fully
// opaque.
const QColor kRed = QColor::fromRgba(0xFFF44336);
const QColor kOrange = QColor::fromRgba(0xFFFF9800);
const QColor kGreen = QColor::fromRgba(0xFF4CAF50);

// A window with the notifications page as its root page. The harness is declared before the page
// pointer and is built first, with the language and theme the page is then created under.
struct PageFixture {
    UiHarness ui;
    NotificationsPage* page = nullptr;

    explicit PageFixture(const QString& language = QStringLiteral("en"), bool dark = false) : ui(language, dark)
    {
        // The factory's result is cast to the concrete type so that tests can reach the tab bar
        // and the two lists; the cast gives null if the factory returns another kind of widget.
        page = qobject_cast<NotificationsPage*>(ui::createNotificationsPage());
        ui.setRootPage(page);
    }
    NotificationService& service() { return ui.notifications(); }
    void selectTab(int index)
    {
        page->tabBar()->setCurrentIndex(index);
        ui.pump();
    }
    QString text() const { return UiHarness::visibleText(page); }
    // The messages in the order of the given cards, so a comparison checks the sorting as well as
    // the content.
    QStringList messages(const std::vector<NotificationCard*>& cards) const
    {
        QStringList out;
        for (const NotificationCard* card : cards)
            out << QString::fromStdString(card->notification().message);
        return out;
    }
    // Raises the card's state as the card services report it, a minute apart so that the
    // history keeps every raise.
    void report(const CardStatus& status)
    {
        service().updateCardStatus(status);
        ui.advance(1min);
    }
};

CardStatus cardMissing()
{
    // The two middle values are left unset, not false: with no card there is no answer to them.
    return {false, std::nullopt, std::nullopt, false};
}

CardStatus cardNeedsPin()
{
    return {true, true, false, false};
}

CardStatus readyToSign()
{
    return {true, true, true, true};
}

TEST(NotificationsPageTest, WithNothingRaisedBothTabsShowTheirEmptyStates)
{
    PageFixture f;
    EXPECT_EQ(f.page->tabBar()->tabText(0), QStringLiteral("Active (0)"));
    EXPECT_EQ(f.page->tabBar()->tabText(1), QStringLiteral("History (0)"));
    EXPECT_EQ(f.page->tabBar()->currentIndex(), 0);
    EXPECT_TRUE(f.text().contains(QStringLiteral("No active notifications")));
    EXPECT_TRUE(f.text().contains(QStringLiteral("Notifications will appear here when available")));
    // The harness gives null for a button it doesn't find, so this shows that an empty list offers
    // nothing to clear.
    EXPECT_EQ(f.ui.button(QStringLiteral("Clear All")), nullptr);
    f.selectTab(1);
    EXPECT_TRUE(f.text().contains(QStringLiteral("No notification history")));
    // Unlike the active list, the empty history has a title without a subtitle.
    EXPECT_EQ(f.page->historyList()->findChild<QLabel*>(QStringLiteral("emptySubtitle")), nullptr);
    EXPECT_EQ(f.ui.button(QStringLiteral("Clear History")), nullptr);
}

TEST(NotificationsPageTest, EachKindShowsItsIconInItsSeverityColour)
{
    struct Case {
        CardStatus status;
        const char* message;
        NotificationIcon icon;
        QColor color;
    };
    const Case cases[] = {
        {cardMissing(), notification_text::kSmartCardMissing, NotificationIcon::cardOff, kRed},
        {{true, false, true, false}, notification_text::kSmartCardNotConfigured, NotificationIcon::settings, kOrange},
        {cardNeedsPin(), notification_text::kEnterPinRequired, NotificationIcon::pin, kOrange},
        {readyToSign(), notification_text::kReadyToSign, NotificationIcon::checkCircle, kGreen},
    };
    for (const Case& c : cases) {
        // A new fixture for each row keeps earlier notifications out, which is why exactly one
        // card and "Active (1)" can be expected.
        PageFixture f;
        f.report(c.status);
        const auto cards = f.page->activeList()->cards();
        ASSERT_EQ(cards.size(), 1u) << c.message;
        EXPECT_EQ(cards[0]->notification().message, c.message);
        EXPECT_EQ(cards[0]->icon(), c.icon) << c.message;
        EXPECT_EQ(cards[0]->color(), c.color) << c.message;
        EXPECT_EQ(f.page->tabBar()->tabText(0), QStringLiteral("Active (1)"));
    }
    // A kind nothing raises today still gets a neutral icon.
    EXPECT_EQ(ui::notificationIconOf(NotificationType::updateAvailable), NotificationIcon::info);
    EXPECT_EQ(ui::severityColor(NotificationSeverity::info), QColor::fromRgba(0xFF2196F3));
}

TEST(NotificationsPageTest, TheHistoryListsEveryRaiseNewestFirstFadedWithItsRelativeTime)
{
    PageFixture f;
    f.report(cardMissing());
    f.report(cardNeedsPin());
    f.report(readyToSign());
    f.selectTab(1);
    f.report(cardMissing()); // a rebuild keeps the selected tab
    EXPECT_EQ(f.page->tabBar()->currentIndex(), 1);
    // Four raises give four cards although the missing-card message occurs twice: the history
    // doesn't merge equal messages raised a minute apart.
    const auto cards = f.page->historyList()->cards();
    EXPECT_EQ(f.messages(cards),
              (QStringList{QString::fromUtf8(notification_text::kSmartCardMissing),
                           QString::fromUtf8(notification_text::kReadyToSign),
                           QString::fromUtf8(notification_text::kEnterPinRequired),
                           QString::fromUtf8(notification_text::kSmartCardMissing)}));
    EXPECT_EQ(f.page->tabBar()->tabText(1), QStringLiteral("History (4)"));
    // Stops here on a wrong count, since the loop below indexes the four expected times by card
    // position.
    ASSERT_EQ(cards.size(), 4u);
    // Computed when the page was last built, as the newest raise came in.
    const QStringList times{QStringLiteral("Just now"), QStringLiteral("1 minutes ago"),
                            QStringLiteral("2 minutes ago"), QStringLiteral("3 minutes ago")};
    for (std::size_t i = 0; i < cards.size(); ++i) {
        EXPECT_EQ(cards[i]->findChild<QLabel*>(QStringLiteral("notificationTime"))->text(), times[int(i)]);
        // The fading is an opacity effect on the card itself. A missing effect has to stop the
        // test before opacity() is read through a null pointer.
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(cards[i]->graphicsEffect());
        ASSERT_NE(effect, nullptr);
        EXPECT_DOUBLE_EQ(effect->opacity(), 0.7);
    }
    // The active list shows the same notifications without fading and without a time label, so
    // both belong to the history alone.
    for (const NotificationCard* card : f.page->activeList()->cards()) {
        EXPECT_EQ(card->graphicsEffect(), nullptr);
        EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("notificationTime")), nullptr);
    }
}

TEST(NotificationsPageTest, EachClearingButtonClearsOnlyWhatItNames)
{
    PageFixture f;
    f.report(cardNeedsPin());
    f.report(cardMissing());
    // The second raise doesn't replace the first: both notices stay active, which gives the
    // clearing buttons something to tell apart.
    ASSERT_EQ(f.page->activeList()->cards().size(), 2u);

    f.ui.click(f.ui.button(QStringLiteral("Clear Non-Persistent"))); // every raised notification persists
    EXPECT_EQ(f.page->activeList()->cards().size(), 2u);
    EXPECT_EQ(f.page->tabBar()->tabText(0), QStringLiteral("Active (2)"));

    f.ui.click(f.ui.button(QStringLiteral("Clear All")));
    EXPECT_TRUE(f.page->activeList()->cards().empty());
    EXPECT_EQ(f.page->tabBar()->tabText(0), QStringLiteral("Active (0)"));
    // Clearing the active list leaves the history alone, so both raises are still counted there.
    EXPECT_EQ(f.page->tabBar()->tabText(1), QStringLiteral("History (2)"));
    EXPECT_TRUE(f.text().contains(QStringLiteral("No active notifications")));

    // A third raise gives one active card and a history of three, so clearing the history can be
    // seen to leave the active card in place.
    f.report(readyToSign());
    f.selectTab(1);
    f.ui.click(f.ui.button(QStringLiteral("Clear History")));
    EXPECT_TRUE(f.page->historyList()->cards().empty());
    EXPECT_EQ(f.page->tabBar()->tabText(1), QStringLiteral("History (0)"));
    EXPECT_EQ(f.service().activeNotifications().size(), 1u);
    EXPECT_EQ(f.page->tabBar()->tabText(0), QStringLiteral("Active (1)"));
}

// The gaps between neighbouring text buttons of each row of two or more, as drawn (a
// calendar's own bar of tool buttons is not one of the window's rows).
std::vector<int> buttonGaps(const QWidget* root)
{
    // Walks the layouts below root and measures between consecutive visible push buttons of a
    // horizontal one. A row with fewer than two such buttons adds nothing to the result.
    std::vector<int> gaps;
    for (const QBoxLayout* row : root->findChildren<QBoxLayout*>()) {
        if (row->direction() != QBoxLayout::LeftToRight)
            continue;
        const QPushButton* before = nullptr;
        for (int i = 0; i < row->count(); ++i) {
            // Spacers and nested layouts have no widget, and the cast turns null into null, so
            // they are skipped like other widgets. The gap is then measured across them, from the
            // last button seen to the next.
            auto* button = qobject_cast<const QPushButton*>(row->itemAt(i)->widget());
            if (!button || !button->isVisibleTo(root))
                continue;
            // QRect::right() is left + width - 1, the last pixel inside, hence the extra 1. A
            // button at 10 with width 80 has its right at 89; if the next starts at 98, the gap is
            // 98 - 89 - 1 = 8.
            if (before)
                gaps.push_back(button->geometry().left() - before->geometry().right() - 1);
            before = button;
        }
    }
    return gaps;
}

// The two Clear buttons stand as far apart as the buttons of every other row of the window.
TEST(NotificationsPageTest, TheClearButtonsAreAsFarApartAsTheButtonsOfEveryOtherRow)
{
    // Turns an action that needs a page into a function that needs a harness: it puts up an empty
    // page, runs the action on it and pumps, so that what the action opens is laid out before it
    // is measured.
    const auto onPage = [](std::function<void(QWidget*)> open) {
        return [open = std::move(open)](UiHarness& ui) {
            auto* page = new QWidget;
            ui.setRootPage(page);
            open(page);
            ui.pump();
        };
    };
    const Screen rows[] = {
        {"notifications", shellAt(ui::HomeShell::notifications)},
        {"confirmation",
         onPage([](QWidget* page) { ui::main_app_bar::onMenuAction(page, ui::MenuAction::restartServices); })},
        {"PIN", [](UiHarness& ui) { pinDialog(ui, 1, true); }},
        {"error-log date range", onPage([](QWidget* page) { ui::startErrorLogExport(page); })},
        {"date picker", onPage([](QWidget*) {
             const QDate today = QDate::currentDate();
             // The date is a coroutine parameter and not a capture. Parameters are copied into the
             // coroutine's frame, while a capture would live in this temporary lambda, which is
             // gone once the coroutine is suspended and the statement ends.
             spawn([](QDate day) -> Task<> { co_await ui::showDatePicker(day, day.addDays(-30), day); }(today), "test",
                   "picker");
         })},
    };
    for (const Screen& row : rows) {
        SCOPED_TRACE(row.name);
        UiHarness ui;
        row.show(ui);
        const std::vector<int> gaps = buttonGaps(&ui.window());
        // Without this check a screen that shows no row of buttons would pass, as the loop below
        // would have nothing to compare.
        ASSERT_FALSE(gaps.empty());
        for (const int gap : gaps)
            EXPECT_EQ(gap, ui::kButtonGap);
    }
}

TEST(NotificationsPageTest, RelativeTimesCountWholeUnitsRoundedDownAlwaysInThePlural)
{
    // A fixed moment will do, because the text depends on the difference between the two times and
    // not on today's date.
    const DateTime created = *DateTime::parse("2024-05-01T10:00:00");
    struct Case {
        std::chrono::seconds elapsed;
        const char* text;
    };
    // The rows sit on both sides of each change of unit. 59min + 59s is 3599 seconds and still 59
    // whole minutes, 60min becomes hours, and 49h is two days with one hour dropped. A negative
    // difference counts as "Just now".
    const Case cases[] = {
        {0s, "Just now"},       {59s, "Just now"},
        {-5min, "Just now"}, // the clock went back
        {60s, "1 minutes ago"}, {59min + 59s, "59 minutes ago"},
        {60min, "1 hours ago"}, {23h + 59min, "23 hours ago"},
        {24h, "1 days ago"},    {49h, "2 days ago"},
    };
    for (const Case& c : cases) {
        // The elapsed time is in seconds and the clock in microseconds, so 60s adds 60,000,000.
        const DateTime now = DateTime::utcFromMicros(created.epochMicros() + c.elapsed.count() * 1'000'000);
        EXPECT_EQ(ui::relativeTimeText(created, now), QString::fromLatin1(c.text)) << c.elapsed.count();
    }

    // On the page the times come from the window's clock and move only with a rebuild.
    PageFixture f;
    // Raised directly and not through report(), which would add a minute of its own and turn the
    // expected 59 minutes into an hour.
    f.service().updateCardStatus(cardMissing());
    f.ui.advance(59min);
    f.selectTab(1);
    const auto timeOf = [&f] {
        return f.page->historyList()->cards().at(0)->findChild<QLabel*>(QStringLiteral("notificationTime"))->text();
    };
    // 59 minutes have passed, yet the text is unchanged: neither the clock nor the change of tab
    // builds the cards again.
    EXPECT_EQ(timeOf(), QStringLiteral("Just now"));
    f.service().updateCardStatus(readyToSign()); // a change: the page is built again
    f.ui.pump();
    // The new raise is now the first card, so the older one, whose time is checked, has moved to
    // index 1.
    EXPECT_EQ(f.page->historyList()->cards().at(1)->findChild<QLabel*>(QStringLiteral("notificationTime"))->text(),
              QStringLiteral("59 minutes ago"));
}

TEST(NotificationsPageTest, AMessageTakesAtMostTwoLinesCutWithAnEllipsis)
{
    PageFixture f;
    // 60 copies of a 35-character sentence make 2100 characters, far more than two lines of a card
    // hold.
    std::string longMessage;
    for (int i = 0; i < 60; ++i)
        longMessage += "The card reader reported a change. ";
    // Shown directly because the text is free here, while a card status leads to one of the fixed
    // messages.
    f.service().showNotification(longMessage, NotificationType::auditCompleted);
    f.ui.pump();
    const auto cards = f.page->activeList()->cards();
    ASSERT_EQ(cards.size(), 1u);
    auto* message = cards[0]->findChild<ui::ElidedLabel*>(QStringLiteral("notificationMessage"));
    ASSERT_NE(message, nullptr);
    // The label keeps the whole message; the cut exists just in the lines it lays out for a given
    // width.
    EXPECT_EQ(message->text(), QString::fromStdString(longMessage));
    const QStringList lines = message->linesFor(message->contentsRect().width());
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("\u2026")));
    // The height follows the two lines shown, not the full text, so a long message can't stretch
    // the card.
    EXPECT_EQ(message->height(), 2 * QFontMetrics(message->font()).lineSpacing());
}

TEST(NotificationsPageTest, FromSixHundredPixelsTheContentIsCentredAndAtMostNineHundredWide)
{
    UiHarness ui;
    // The page stands alone, without a parent or a fixture, so its size can be set freely. It is
    // declared after the harness and therefore destroyed before it.
    NotificationsPage page;
    struct Case {
        int width, contentLeft, contentWidth;
    };
    // Up to 900 pixels the content fills the page. Beyond that it stays at 900 and the rest is
    // split evenly: (1000 - 900) / 2 = 50 and (1400 - 900) / 2 = 250.
    for (const Case c : {Case{400, 0, 400}, Case{599, 0, 599}, Case{600, 0, 600}, Case{900, 0, 900},
                         Case{1000, 50, 900}, Case{1400, 250, 900}}) {
        page.resize(c.width, 500);
        page.show();
        ui.pump();
        EXPECT_EQ(page.content()->geometry(), QRect(c.contentLeft, 0, c.contentWidth, 500)) << c.width;
    }
}

TEST(NotificationsPageTest, AfterAServiceRestartThePageFollowsAndClearsTheNewService)
{
    PageFixture f;
    f.report(cardMissing());
    const auto old = f.ui.backend().notificationService;

    // The restart disposes the old service and registers a new one.
    old->clearAll();
    old->dispose();
    auto replacement = std::make_shared<NotificationService>(f.ui.scheduler().shared_from_this());
    f.ui.backend().notificationService = replacement;
    // Published after the new service is in the backend, so a listener that looks the service up
    // on this signal finds the replacement and not the disposed one.
    ui::UiContext::servicesReplaced().publish(true);
    f.ui.pump();

    replacement->updateCardStatus(cardNeedsPin());
    f.ui.pump();
    EXPECT_EQ(f.messages(f.page->activeList()->cards()),
              QStringList{QString::fromUtf8(notification_text::kEnterPinRequired)});
    // The count starts again with the new service: the notice raised before the restart is not
    // carried over.
    EXPECT_EQ(f.page->tabBar()->tabText(1), QStringLiteral("History (1)"));

    f.ui.click(f.ui.button(QStringLiteral("Clear All")));
    // Asking the service itself shows that the button reached the replacement; an empty list on
    // the page alone wouldn't prove that.
    EXPECT_TRUE(replacement->activeNotifications().empty());
    EXPECT_TRUE(f.page->activeList()->cards().empty());

    // A replacement that nobody announced is found when the page is shown again.
    auto second = std::make_shared<NotificationService>(f.ui.scheduler().shared_from_this());
    f.ui.backend().notificationService = second;
    // Hiding first is needed, since show() on a page that is already visible would do nothing.
    f.page->hide();
    f.page->show();
    f.ui.pump();
    second->updateCardStatus(readyToSign());
    f.ui.pump();
    EXPECT_EQ(f.messages(f.page->activeList()->cards()),
              QStringList{QString::fromUtf8(notification_text::kReadyToSign)});
    replacement->updateCardStatus(cardMissing()); // the previous one no longer reaches the page
    f.ui.pump();
    EXPECT_EQ(f.page->activeList()->cards().size(), 1u);
}

TEST(NotificationsPageTest, WithoutAServiceThePageShowsItsEmptyStates)
{
    PageFixture f;
    // The signal is still sent, so the page has to cope with a lookup that yields no service, and
    // falls back to zero counts and the empty text.
    f.ui.backend().notificationService = nullptr;
    ui::UiContext::servicesReplaced().publish(true);
    f.ui.pump();
    EXPECT_EQ(f.page->tabBar()->tabText(0), QStringLiteral("Active (0)"));
    EXPECT_TRUE(f.text().contains(QStringLiteral("No active notifications")));
}

TEST(NotificationsPageTest, Gallery)
{
    constexpr const char* kLongMessage = "Audit data was delivered to TaxCore and the card's audit limit has been "
                                         "reset, so the E-SDC can keep signing invoices for the rest of the day "
                                         "without any further action from the operator.";
    for (const char* language : {"en", "sr"}) {
        for (const bool dark : {false, true}) {
            PageFixture f(QString::fromLatin1(language), dark);
            // The page and the service's messages are English in both languages.
            const char* messages[] = {notification_text::kSmartCardMissing, notification_text::kSmartCardNotConfigured,
                                      notification_text::kEnterPinRequired, notification_text::kReadyToSign,
                                      kLongMessage};
            for (const char* message : messages)
                f.ui.allowEnglish(QString::fromUtf8(message));
            // Puts the pointer at a fixed spot, as a pointer resting on a button or card could
            // draw a hover state into the pictures.
            QTest::mouseMove(&f.ui.window(), QPoint(998, 698));
            f.ui.grab(QStringLiteral("notifications-empty"));
            // Each report adds its own minute, so the raises fall at minutes 0, 121, 147, 148, 151
            // and 152. The history thus mixes units: at the last raise the first one is 152
            // minutes old, which reads "2 hours ago".
            f.report(cardMissing());
            f.ui.advance(2h);
            f.report({true, false, false, false});
            f.ui.advance(25min);
            f.report(readyToSign());
            f.service().showNotification(kLongMessage, NotificationType::auditCompleted);
            f.ui.advance(3min);
            f.report({true, false, false, false});
            f.report(cardMissing()); // the removed card's notices stay
            f.ui.grab(QStringLiteral("notifications-active"));
            f.selectTab(1);
            f.ui.grab(QStringLiteral("notifications-history"));
        }
    }
}

} // namespace
} // namespace orvane::test
