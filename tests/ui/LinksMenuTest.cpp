/*
 * Checks the menu of external links: its texts in two languages, the address behind an entry, and
 * what the user sees when an address can't be opened. LinksWindow fills a menu over a UiHarness
 * window; choosing an entry triggers its action and pumps the harness, and the tests then read the
 * recorded URLs, the log, the routes and the snack text. Backend answers such as the server URL
 * are set before an entry is chosen.
 */
#include "ActionsTestSupport.h"

#include "orvane/BuildSettings.h"
#include "ui/screens/Screens.h"
#include "ui/screens/actions/LinksMenu.h"

#include "support/LogCapture.h"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

struct LinksWindow {
    // The member order matters: ui comes first, so its window exists when appBar is created as
    // that window's child. The window owns the widget, and the QPointer only watches it.
    explicit LinksWindow(const char* language = "en", bool dark = false)
        : ui(QString::fromLatin1(language), dark), appBar(new QWidget(&ui.window()))
    {
        ui::fillLinksMenu(&menu, appBar);
    }
    void choose(int index)
    {
        // Triggering the action runs its handler without popping the menu up. The index must be
        // within menu.actions().
        menu.actions().at(index)->trigger();
        ui.pump();
    }

    UiHarness ui;
    QPointer<QWidget> appBar;
    QMenu menu;
};

TEST(LinksMenuTest, TheEntriesAreTheTwoSitesAndTheLocalApiDocs)
{
    for (const auto& [language, texts] :
         {std::pair{
              "en",
              QStringList{QStringLiteral("Documentation"), QStringLiteral("Website"), QStringLiteral("API Docs")}},
          std::pair{"sr",
                    QStringList{QStringLiteral("Dokumentacija"), QStringLiteral("Veb sajt"),
                                QStringLiteral("API Dokumentacija")}}}) {
        LinksWindow w(language);
        QStringList shown;
        for (QAction* a : w.menu.actions())
            shown << a->text();
        EXPECT_EQ(shown, texts);
    }
    const auto items = ui::linksMenuItems();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].value, QString::fromUtf8(build::kDocumentationUrl));
    EXPECT_EQ(items[1].value, QString::fromUtf8(build::kWebsiteUrl));
    // The third value is a key, not an address, so the URL checks below stop after the first two
    // items.
    EXPECT_EQ(items[2].value, QStringLiteral("api_docs"));
    for (int i = 0; i < 2; ++i) {
        const QUrl url(items[i].value);
        EXPECT_EQ(url.scheme(), QStringLiteral("https"));
        EXPECT_FALSE(url.host().isEmpty());
    }
}

TEST(LinksMenuTest, EachEntryOpensItsAddressAndTheApiDocsFollowTheLocalServer)
{
    struct Case {
        const char* what;
        int entry;
        std::optional<std::string> serverUrl;
        QString opened;
        const char* warning;
    };
    const Case cases[] = {
        {"documentation", 0, std::nullopt, QString::fromUtf8(build::kDocumentationUrl), nullptr},
        {"website", 1, std::nullopt, QString::fromUtf8(build::kWebsiteUrl), nullptr},
        {"server running", 2, "http://192.168.1.20:8080", QStringLiteral("http://192.168.1.20:8080/docs"), nullptr},
        {"server stopped", 2, std::nullopt, QStringLiteral("http://localhost:8080/docs"),
         "Could not get server URL, using localhost: Server not started"},
    };
    for (const Case& c : cases) {
        LinksWindow w;
        w.ui.backend().serverUrl = c.serverUrl;
        LogCapture log;
        w.choose(c.entry);
        // Asserted, not expected, because front() on an empty list would be undefined.
        ASSERT_EQ(w.ui.openedUrls().size(), 1u) << c.what;
        EXPECT_EQ(w.ui.openedUrls().front(), QUrl(c.opened)) << c.what;
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning)) << c.what;
        }
        EXPECT_TRUE(w.ui.routes().empty());
    }
}

TEST(LinksMenuTest, AnAddressNoApplicationTakesIsOnlyLogged)
{
    LinksWindow w;
    w.ui.openUrlSucceeds = false;
    LogCapture log;
    w.choose(1);
    // The log line is the one trace of the failure: no dialog opens and no snack appears.
    EXPECT_TRUE(log.contains("Could not open URL " + std::string(build::kWebsiteUrl) + ": "));
    EXPECT_TRUE(w.ui.routes().empty());
    EXPECT_TRUE(w.ui.navigator().snackText().isEmpty());
}

TEST(LinksMenuTest, Gallery)
{
    for (const GalleryLook& look : kGalleryLooks) {
        LinksWindow w(look.language, look.dark);
        grabWithMenu(w.ui, w.menu, QStringLiteral("links-menu"));
    }
}

} // namespace
} // namespace orvane::test
