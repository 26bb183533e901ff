/*
 * Checks the frame around the tabs: navigation, app bar, quick actions, badges and page widths.
 * Most tests put a HomeShell into a window of fixed width with showShell, change the width, the
 * state or the notifications through the harness, pump, and read the shell's parts back. Width
 * decides the layout, with steps at 600 and 1200 pixels, while state and notifications come from
 * services that can be replaced at run time. Two tests therefore swap a service, announce it
 * through servicesReplaced, and check that the old one no longer has any effect.
 */
#include "ui/shell/HomeShell.h"

#include "services/registry/ServiceRegistry.h"
#include "ui/shell/MainAppBar.h"
#include "ui/shell/NavigationScaffold.h"
#include "ui/shell/NotificationBadge.h"
#include "ui/shell/QuickActions.h"
#include "ui/shell/ScrollablePage.h"
#include "ui/shell/UiContext.h"
#include "ui/support/UiHarness.h"
#include "ui/widgets/ConstrainedContent.h"

#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QToolButton>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using ui::HomeShell;
using ui::NavigationType;

// A shell in a window of the given width.
HomeShell* showShell(UiHarness& ui, int width)
{
    // The size is fixed before the shell is built, so its first layout already has the width under
    // test. Tests change it later the same way.
    ui.window().setFixedSize(width, 700);
    auto* shell = new HomeShell;
    ui.setRootPage(shell);
    return shell;
}

// There are 11 kinds, and raise reads them from the front without a bounds check, so its count
// must not exceed 11. Each entry has to be a different kind, otherwise fewer notifications would
// be active than were raised.
const std::vector<NotificationType> kKinds{
    NotificationType::smartCardMissing,        NotificationType::smartCardNotConfigured,
    NotificationType::enterPinRequired,        NotificationType::readyToSign,
    NotificationType::auditTransferInProgress, NotificationType::firmwareUpdateInProgress,
    NotificationType::commandInProgress,       NotificationType::timeForAudit,
    NotificationType::certificateExpiringSoon, NotificationType::taxCoreUnreachable,
    NotificationType::signingLimitReached,
};

// Raises one notification of each of the first `count` kinds (one is active per kind), a
// millisecond apart: a notification's id is its creation time in milliseconds.
void raise(UiHarness& ui, NotificationService& service, int count)
{
    for (int i = 0; i < count; ++i) {
        ui.scheduler().advance(std::chrono::milliseconds(1));
        service.showNotification("notification " + std::to_string(i), kKinds[std::size_t(i)]);
    }
}

TEST(LayoutTest, NavigationTypeAndLabelSizeByTheirTextForms)
{
    struct Case {
        int width;
        NavigationType type;
        const char* text;
    };
    // The widths sit on both sides of each step: 599 is still bottom and 600 is rail, 1199 is
    // still rail and 1200 is extended. Zero checks that a window without width also gets a type.
    for (const Case c : {Case{0, NavigationType::bottom, "NavigationType.bottom"},
                         Case{599, NavigationType::bottom, "NavigationType.bottom"},
                         Case{600, NavigationType::rail, "NavigationType.rail"},
                         Case{1199, NavigationType::rail, "NavigationType.rail"},
                         Case{1200, NavigationType::railExtended, "NavigationType.railExtended"}}) {
        EXPECT_EQ(ui::navigationTypeFor(c.width), c.type) << c.width;
        EXPECT_EQ(ui::toString(c.type), QString::fromLatin1(c.text));
    }
    EXPECT_EQ(ui::toString(ui::LabelSize::small), QStringLiteral("LabelSize.small"));
    EXPECT_EQ(ui::toString(ui::LabelSize::medium), QStringLiteral("LabelSize.medium"));
    EXPECT_EQ(ui::toString(ui::LabelSize::large), QStringLiteral("LabelSize.large"));
    // Only the order of the sizes is fixed, not the sizes themselves, so they can be tuned without
    // touching this test.
    EXPECT_LT(ui::titlePointSize(ui::LabelSize::small), ui::titlePointSize(ui::LabelSize::large));
}

TEST(LayoutTest, ThePageFrameAndTheConstrainedContentFollowTheirOwnWidth)
{
    UiHarness ui;
    struct Case {
        int width, padding, contentWidth, constrained;
    };
    // The page content is the width less the padding on both sides, but at most 900: 600 gives 600
    // - 48 = 552, while 1199 would give 1151 and is cut to 900. ConstrainedContent has no padding,
    // so it is 599 wide at 599 and 900 from there on once the limit is passed.
    for (const Case c : {Case{599, 16, 599 - 32, 599}, Case{600, 24, 600 - 48, 600}, Case{1199, 24, 900, 900},
                         Case{1200, 32, 900, 900}, Case{1300, 32, 900, 900}}) {
        // The page stands alone and not in the harness's window, so only its own width can decide
        // the padding.
        ui::ScrollablePage page(new QLabel(QStringLiteral("content")));
        page.resize(c.width, 400);
        page.show();
        ui.pump();
        EXPECT_EQ(page.padding(), c.padding) << c.width;
        EXPECT_EQ(page.contentWidth(), c.contentWidth) << c.width;
        EXPECT_EQ(page.content()->width(), c.contentWidth) << c.width;
        // Centred: what the limit leaves over is shared by both sides.
        const int left = page.content()->mapTo(&page, QPoint(0, 0)).x();
        // One pixel of tolerance allows for an odd remainder: at 1199 there are 299 pixels left
        // over, which cannot be halved evenly.
        EXPECT_NEAR(left, (c.width - c.contentWidth) / 2, 1) << c.width;

        ui::ConstrainedContent constrained(new QLabel(QStringLiteral("child")));
        constrained.resize(c.width, 100);
        constrained.show();
        ui.pump();
        EXPECT_EQ(constrained.child()->width(), c.constrained) << c.width;
        // No tolerance here: the left side gets the half rounded down, so 299 left over puts the
        // child at x = 149.
        EXPECT_EQ(constrained.child()->x(), (c.width - c.constrained) / 2) << c.width;
    }
}

TEST(HomeShellTest, TheNavigationFollowsTheWindowWidthAndKeepsTheSelectedTab)
{
    UiHarness ui;
    struct Case {
        int width;
        NavigationType type;
    };
    HomeShell* shell = showShell(ui, 1000);
    // The tab is chosen before the widths change, so every switch between bottom bar and rail has
    // to carry it along. About is used because it is not the tab the shell starts with.
    shell->selectTab(HomeShell::about);
    for (const Case c : {Case{599, NavigationType::bottom}, Case{600, NavigationType::rail},
                         Case{1199, NavigationType::rail}, Case{1200, NavigationType::railExtended}}) {
        ui.window().setFixedSize(c.width, 700);
        ui.pump();
        SCOPED_TRACE(c.width);
        EXPECT_EQ(shell->width(), c.width);
        EXPECT_EQ(shell->scaffold()->navigationType(), c.type);
        const bool bottom = c.type == NavigationType::bottom;
        EXPECT_EQ(shell->scaffold()->bottomBar()->isVisible(), bottom);
        EXPECT_EQ(shell->scaffold()->rail()->isVisible(), !bottom);
        EXPECT_EQ(shell->quickActions()->isVisible(), !bottom);
        if (!bottom) {
            // The rail is 180 wide in both of its forms, and the pages lose one pixel more than
            // that: at 1199 they get 1018. The quick actions are also 180 wide but take nothing
            // further from the pages.
            EXPECT_EQ(shell->scaffold()->rail()->width(), 180);
            EXPECT_EQ(shell->quickActions()->width(), 180);
            EXPECT_EQ(shell->pages()->width(), c.width - 181);
        }
        EXPECT_EQ(shell->selectedTab(), HomeShell::about);
        EXPECT_EQ(shell->pages()->currentIndex(), HomeShell::about);
    }
}

TEST(HomeShellTest, TheHomePageIsPaddedByItsOwnWidthNotTheWindows)
{
    UiHarness ui;
    HomeShell* shell = showShell(ui, 1300);
    EXPECT_EQ(shell->scaffold()->navigationType(), NavigationType::railExtended);
    // The two decisions use different widths. The window's 1300 selects the extended rail, but the
    // page inside is left with less than 1200 and so gets the padding of 24 that belongs to the
    // middle range, not 32.
    EXPECT_LT(shell->homePage()->page()->width(), 1200);
    EXPECT_EQ(shell->homePage()->page()->padding(), 24);
    ui.window().setFixedSize(599, 700);
    ui.pump();
    EXPECT_EQ(shell->homePage()->page()->padding(), 16);
}

TEST(HomeShellTest, QuickActionsAreEnabledByTheCardAndItsPin)
{
    // The first three fields are input, the last two the expected enabled state of the buttons.
    struct Case {
        bool present, unsupported, pin;
        bool status, explore;
    };
    UiHarness ui;
    HomeShell* shell = showShell(ui, 1000);
    // Status needs a card that is present and supported, whatever the PIN. Explore needs a card
    // with its PIN entered and does not mind an unsupported one, as the third case shows: Status
    // is off there and Explore on.
    for (const Case c : {Case{false, false, false, false, false}, Case{true, true, false, false, false},
                         Case{true, true, true, false, true}, Case{true, false, false, true, false},
                         Case{true, false, true, true, true}}) {
        AppScreenState state;
        state.isCardPresent = c.present;
        state.isCardUnsupported = c.unsupported;
        state.isPinEntered = c.pin;
        ui.state().replaceState(state);
        ui.pump();
        SCOPED_TRACE(testing::Message() << c.present << c.unsupported << c.pin);
        EXPECT_EQ(shell->quickActions()->statusButton()->isEnabled(), c.status);
        EXPECT_EQ(shell->quickActions()->exploreButton()->isEnabled(), c.explore);
        EXPECT_EQ(shell->state(), state);
    }
}

TEST(HomeShellTest, AfterAServiceRestartTheShellFollowsTheStateManagerOfTheMoment)
{
    UiHarness ui;
    HomeShell* shell = showShell(ui, 1000);
    auto replacement = AppStateManager::create(ui.scheduler().shared_from_this(), ServiceRegistry::instance());
    // The new manager is put into the context before the announcement, because listeners told of
    // the change look up the current services there.
    ui::UiContext::current().stateManager = replacement;
    ui::UiContext::servicesReplaced().publish(true);
    ui.pump();
    AppScreenState state;
    state.isCardPresent = true;
    replacement->replaceState(state);
    ui.pump();
    EXPECT_TRUE(shell->quickActions()->statusButton()->isEnabled());
    // The old one is no longer listened to.
    ui.state().replaceState(AppScreenState{});
    ui.pump();
    // The old manager has just been given an empty state, so a shell still listening to it would
    // report no card.
    EXPECT_TRUE(shell->state().isCardPresent);
}

TEST(HomeShellTest, TheTabsAndQuickActionsSpeakTheWindowsLanguageAndStatusReadsTheSameInBoth)
{
    struct Case {
        const char* language;
        std::vector<const char*> labels;
        const char* explore;
    };
    for (const Case& c : {Case{"en", {"Home", "Notifications", "About"}, "Explore"},
                          Case{"sr", {"Početna", "Obaveštenja", "O aplikaciji"}, "Istraži"}}) {
        UiHarness ui(QString::fromLatin1(c.language));
        HomeShell* shell = showShell(ui, 1000);
        // At this width only the rail is visible, but the hidden bottom bar must hold translated
        // labels as well, since a resize can bring it up at any time.
        for (std::size_t i = 0; i < c.labels.size(); ++i) {
            EXPECT_EQ(shell->scaffold()->rail()->items()[i]->text(), QString::fromUtf8(c.labels[i]));
            EXPECT_EQ(shell->scaffold()->bottomBar()->items()[i]->text(), QString::fromUtf8(c.labels[i]));
        }
        EXPECT_EQ(shell->quickActions()->statusButton()->text(), QStringLiteral("Status"));
        EXPECT_EQ(shell->quickActions()->exploreButton()->text(), QString::fromUtf8(c.explore));
    }
}

TEST(HomeShellTest, BadgesCountTheActiveNotificationsAndFollowARestartedService)
{
    // Zero gives an empty text, 1 to 9 the number itself, and anything from 10 on the same "9+",
    // so the badge never grows beyond two characters.
    EXPECT_EQ(ui::NotificationBadge::textFor(0), QString());
    EXPECT_EQ(ui::NotificationBadge::textFor(9), QStringLiteral("9"));
    EXPECT_EQ(ui::NotificationBadge::textFor(10), QStringLiteral("9+"));
    EXPECT_EQ(ui::NotificationBadge::textFor(150), QStringLiteral("9+"));

    UiHarness ui;
    HomeShell* shell = showShell(ui, 1000);
    // Index 1 is the notifications tab, which has a badge in both bars; the home item has none.
    // The bottom bar keeps its badge inside the icon, hence the longer path.
    ui::NotificationBadge* rail = shell->scaffold()->rail()->items()[1]->badge();
    ui::NotificationBadge* bottom = shell->scaffold()->bottomBar()->items()[1]->badgeIcon()->badge();
    ASSERT_NE(rail, nullptr);
    EXPECT_FALSE(rail->isVisible());
    EXPECT_EQ(shell->scaffold()->rail()->items()[0]->badge(), nullptr);
    struct Case {
        int count;
        const char* text;
    };
    for (const Case c : {Case{1, "1"}, Case{9, "9"}, Case{10, "9+"}, Case{11, "9+"}}) {
        // Cleared for each case so that the number of active notifications is exactly the count
        // raised and not a mix with the previous case.
        ui.notifications().clearActive();
        raise(ui, ui.notifications(), c.count);
        ui.pump();
        EXPECT_TRUE(rail->isVisible()) << c.count;
        EXPECT_EQ(rail->text(), QString::fromLatin1(c.text));
        // Only the text is compared for the bottom badge: at this width its bar is hidden, so it
        // would not count as visible.
        EXPECT_EQ(bottom->text(), QString::fromLatin1(c.text));
    }
    ui.notifications().clearActive();
    // There is no pump before this check, so the badge has to react to the change at once and not
    // in a later event.
    EXPECT_FALSE(rail->isVisible());

    // A service restart replaces the notification service: the badges follow the new one.
    auto old = ui.backend().notificationService;
    ui.backend().notificationService = std::make_shared<NotificationService>(ui.scheduler().shared_from_this());
    ui::UiContext::servicesReplaced().publish(true);
    ui.pump();
    raise(ui, *ui.backend().notificationService, 2);
    EXPECT_EQ(rail->text(), QStringLiteral("2"));
    raise(ui, *old, 5);
    // The old service now has five active notifications, so a badge still connected to it would
    // show 5, and one that added both would show 7.
    EXPECT_EQ(rail->text(), QStringLiteral("2"));
}

TEST(HomeShellTest, TheAppBarShowsTheSelectedTabsControls)
{
    UiHarness ui;
    HomeShell* shell = showShell(ui, 1000);
    ui::MainAppBar* bar = shell->appBar();
    struct Case {
        int tab;
        bool actions, links;
    };
    for (const Case c : {Case{HomeShell::home, true, false}, Case{HomeShell::notifications, false, false},
                         Case{HomeShell::about, false, true}}) {
        // Goes through the rail item and not selectTab, which also proves that a click changes the
        // tab.
        ui.click(shell->scaffold()->rail()->items()[std::size_t(c.tab)]);
        SCOPED_TRACE(c.tab);
        EXPECT_EQ(shell->selectedTab(), c.tab);
        // The lookup gives null for a button that is not shown, so comparing with the expected
        // flag checks both presence and absence.
        EXPECT_EQ(ui.button(QStringLiteral("Actions")) != nullptr, c.actions);
        EXPECT_EQ(ui.button(QStringLiteral("Links")) != nullptr, c.links);
        EXPECT_EQ(ui.button(QStringLiteral("Export Error Logs")) != nullptr, c.links);
    }
    EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("productName"))->text(), QStringLiteral("Orvane"));
    EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("appIcon"))->pixmap().size(), QSize(32, 32));

    // The menus are filled as they open, without a loop of their own.
    ui.click(ui.button(QStringLiteral("Links")));
    // The click has already returned while the menu is open. A menu that ran its own event loop
    // would hold the test inside the click until it closed.
    EXPECT_TRUE(bar->linksMenu()->isVisible());
    bar->linksMenu()->close();
    // The Actions button exists on the home tab only, so the shell must leave About before the
    // lookup.
    shell->selectTab(HomeShell::home);
    ui.pump();
    ui.click(ui.button(QStringLiteral("Actions")));
    EXPECT_TRUE(bar->actionsMenu()->isVisible());
    bar->actionsMenu()->close();
    ui.pump();
}

TEST(HomeShellTest, TheAppBarsToolTipsInSerbian)
{
    UiHarness ui(QStringLiteral("sr"));
    HomeShell* shell = showShell(ui, 1000);
    EXPECT_NE(ui.button(QStringLiteral("Akcije")), nullptr);
    shell->selectTab(HomeShell::about);
    ui.pump();
    EXPECT_NE(ui.button(QStringLiteral("Linkovi")), nullptr);
    EXPECT_NE(ui.button(QString::fromUtf8("Izvezi dnevnik grešaka")), nullptr);
}

TEST(HomeShellTest, TabPagesStayAliveWhileHidden)
{
    UiHarness ui;
    HomeShell* shell = showShell(ui, 480);
    // The original pointers are kept so that each later visit can be compared with the very same
    // widget.
    QWidget* pages[3] = {shell->pages()->widget(0), shell->pages()->widget(1), shell->pages()->widget(2)};
    // A property set from outside would be lost if the page were rebuilt, so finding 7 at the end
    // proves that it was kept.
    pages[1]->setProperty("marker", 7);
    // The order leaves tabs 2 and 1 and comes back to both, which is when a page that was thrown
    // away would show. The width of 480 makes the bottom bar the one to click.
    for (int tab : {2, 1, 0, 2, 1}) {
        ui.click(shell->scaffold()->bottomBar()->items()[std::size_t(tab)]);
        EXPECT_EQ(shell->selectedTab(), tab);
        EXPECT_EQ(shell->pages()->currentWidget(), pages[tab]);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(pages[i]->isVisible(), i == tab);
    }
    EXPECT_EQ(shell->pages()->widget(1)->property("marker").toInt(), 7);
    EXPECT_EQ(shell->pages()->count(), 3);
}

TEST(HomeShellTest, GalleryOfTheShellAtEachTab)
{
    const char* names[] = {"shell-home", "shell-notifications", "shell-about"};
    for (const char* language : {"en", "sr"}) {
        for (const bool dark : {false, true}) {
            // A new harness for each of the four combinations of language and theme, so no
            // notification or tab choice carries over between them.
            UiHarness ui(QString::fromLatin1(language), dark);
            AppScreenState state;
            state.isCardPresent = true;
            ui.state().replaceState(state);
            HomeShell* shell = showShell(ui, 1000);
            raise(ui, ui.notifications(), 3);
            ui.pump();
            for (int tab = 0; tab < 3; ++tab) {
                shell->selectTab(tab);
                ui.grab(QString::fromLatin1(names[tab]));
            }
            // One notification is active per kind, so the first three kinds are raised again and
            // not added: ten are active, enough for the "9+" badge in the narrow picture.
            raise(ui, ui.notifications(), 10);
            // At 420 the shell switches to the bottom bar, the one layout the pictures at 1000 do
            // not show together with its badge.
            ui.window().setFixedSize(420, 700);
            shell->selectTab(HomeShell::home);
            processEventsFor(std::chrono::milliseconds(300)); // the selection bar's 200 ms change
            ui.grab(QStringLiteral("shell-home-narrow"));
        }
    }
}

} // namespace
} // namespace orvane::test
