/*
 * Drives the About page through a UI harness whose backend answers as each test dictates, and
 * checks the version, card reader and device sections and the separate version label. A test
 * usually sets the backend's answers first and shows the page afterwards, because the sections ask
 * for their data as soon as they are built. It then clicks, moves the harness's clock or pumps
 * events, and reads back the visible text, the snack message, the clipboard and the backend's call
 * counts. Where a state of waiting has to be seen, a gate holds one backend call until the test
 * opens it.
 */
#include "ui/screens/about/AboutPage.h"
#include "ui/screens/Screens.h"
#include "ui/screens/about/VersionSection.h"
#include "ui/support/UiHarness.h"

#include "support/LogCapture.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ui::AboutPage;
using ui::VersionSection;

// The page is handed to the harness and not deleted here. Tests use the returned pointer only
// while `ui` exists.
AboutPage* showPage(UiHarness& ui)
{
    auto* page = new AboutPage;
    ui.setRootPage(page);
    return page;
}

// Finds the area by its object name, so the name in the page and the one here must change
// together, or the search gives null.
void tapVersion(UiHarness& ui, VersionSection* section)
{
    ui.click(section->findChild<QWidget*>(QStringLiteral("versionTapArea")));
}

// The clipboard belongs to the whole process and not to one harness, so a text copied earlier
// stays there. Read it only after `copy()` has put something new in it.
QString clipboardText()
{
    return QGuiApplication::clipboard()->text();
}

// Searches inside the given section only, because the version, reader and device sections each
// have a button of this name.
void copy(UiHarness& ui, QWidget* section)
{
    ui.click(section->findChild<QAbstractButton*>(QStringLiteral("copyButton")));
}

TEST(AboutPageTest, SevenQuickTapsOnTheVersionRowSwitchTheTrack)
{
    UiHarness ui;
    VersionSection* version = showPage(ui)->versionSection();
    // Six taps, each followed by exactly two seconds, put the seventh 12 s after the first. The
    // limit applies to the gap between two taps and not to the whole run.
    for (int i = 0; i < 6; ++i) {
        tapVersion(ui, version);
        ui.advance(2000ms); // a gap of exactly two seconds still counts
    }
    // Six taps must pass without a trace: nothing is written and the user gets no hint.
    EXPECT_TRUE(ui.backend().stagingWrites.empty());
    EXPECT_TRUE(ui.navigator().snackText().isEmpty());
    tapVersion(ui, version);
    EXPECT_EQ(ui.backend().stagingWrites, std::vector<bool>{true});
    EXPECT_TRUE(version->isStaging());
    EXPECT_EQ(ui.navigator().snackText(), QStringLiteral("Staging updates enabled"));
    EXPECT_TRUE(UiHarness::visibleText(version).contains(QStringLiteral("Staging updates")));
    EXPECT_EQ(ui.backend().callCount("checkForPatch"), 0) << "no patches in this build";

    // A pause of more than two seconds anywhere starts the count again.
    for (int i = 0; i < 6; ++i)
        tapVersion(ui, version);
    // One millisecond over the limit drops the six taps just made. The next tap would have been
    // the seventh but counts as the first.
    ui.advance(2001ms);
    tapVersion(ui, version);
    EXPECT_EQ(version->tapCount(), 1);
    EXPECT_EQ(ui.backend().stagingWrites.size(), 1u);
    for (int i = 0; i < 6; ++i)
        tapVersion(ui, version);
    // The tap after the pause and these six make seven, so the track is switched again, this time
    // off. Comparing the whole list also shows that nothing was written in between.
    EXPECT_EQ(ui.backend().stagingWrites, (std::vector<bool>{true, false}));
    EXPECT_EQ(ui.navigator().snackText(), QStringLiteral("Staging updates disabled"));
    EXPECT_FALSE(UiHarness::visibleText(version).contains(QStringLiteral("Staging updates")));
}

TEST(AboutPageTest, TheStoredTrackIsShownAsTheBadge)
{
    UiHarness ui(QStringLiteral("sr"));
    // Set before the page is shown, since the section takes up the stored track while it is being
    // built.
    ui.backend().stagingTrack = true;
    VersionSection* version = showPage(ui)->versionSection();
    EXPECT_TRUE(version->isStaging());
    EXPECT_TRUE(UiHarness::visibleText(version).contains(QStringLiteral("Staging ažuriranja")));
}

TEST(AboutPageTest, TheBuildIdTextCarriesTheCommitsFirstEightDigits)
{
    const QString build = QStringLiteral("20261029.06");
    EXPECT_EQ(ui::buildIdText(build, QStringLiteral("0123abcd4567ef890123abcd4567ef890123abcd")),
              QStringLiteral("20261029.06 (0123abcd)"));
    // Without a commit the build id stands alone, with no empty brackets after it.
    EXPECT_EQ(ui::buildIdText(build, QString()), build);
}

TEST(AboutPageTest, BuildIdRowsTellAnInstallationThatRunsOtherCode)
{
    struct Case {
        const char* name;
        std::optional<std::string> installed;
        QString expected;
    };
    // Only an installed id that differs splits the row in two. An absent one is treated like an
    // equal one, so no mismatch is claimed when nothing is known. The commit digits go with the
    // running build alone.
    const Case cases[] = {
        {"same id", std::string("20261029.06"),
         QStringLiteral("Version\nVersion: 1.4.2\nBuild: 17\nBuild ID: 20261029.06 (0123abcd)")},
        {"absent", std::nullopt,
         QStringLiteral("Version\nVersion: 1.4.2\nBuild: 17\nBuild ID: 20261029.06 (0123abcd)")},
        {"another id", std::string("20260901.02"),
         QStringLiteral("Version\nVersion: 1.4.2\nBuild: 17\nInstalled build ID: 20260901.02\n"
                        "Running build ID: 20261029.06 (0123abcd)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiHarness ui;
        ui.backend().installedBuild = c.installed;
        ui.backend().settings.commitId = QStringLiteral("0123abcd4567ef890123abcd4567ef890123abcd");
        VersionSection* version = showPage(ui)->versionSection();
        EXPECT_EQ(version->copyText(), c.expected);
        const QString shown = UiHarness::visibleText(version);
        // `std::string` makes this a comparison of text; two plain character pointers would be
        // compared by address.
        EXPECT_EQ(shown.contains(QStringLiteral("Installed build ID")), c.name == std::string("another id"));
        copy(ui, version);
        EXPECT_EQ(clipboardText(), c.expected);
        EXPECT_EQ(ui.navigator().snackText(), QStringLiteral("Copied to clipboard"));
    }
}

TEST(AboutPageTest, CopyingBeforeTheVersionIsKnownCopiesDots)
{
    UiHarness ui;
    auto gate = std::make_shared<Gate>();
    // Holds back the version answer, so the page is seen while it still waits. The build id does
    // not depend on that call and is already complete in the copied text.
    ui.backend().gates["packageVersion"] = gate;
    VersionSection* version = showPage(ui)->versionSection();
    EXPECT_TRUE(UiHarness::visibleText(version).contains(QStringLiteral("...")));
    copy(ui, version);
    EXPECT_EQ(clipboardText(), QStringLiteral("Version\nVersion: ...\nBuild: ...\nBuild ID: 20261029.06"));
    gate->open();
    // Lets the answer of the freed call reach the page before the text is read.
    ui.pump();
    EXPECT_TRUE(UiHarness::visibleText(version).contains(QStringLiteral("1.4.2")));
}

TEST(AboutPageTest, TheApplicationUpdateCheckIsOfferedOnlyWithAFeedAndTellsItsAnswer)
{
    {
        // With the harness's default settings there is no update feed, and the lookup of the
        // button gives null.
        UiHarness ui;
        showPage(ui);
        EXPECT_EQ(ui.button(QStringLiteral("Check for updates")), nullptr);
    }
    struct Case {
        const char* name;
        std::optional<PendingUpdate> update;
        bool fails;
        QString snack;
    };
    const Case cases[] = {
        {"up to date", std::nullopt, false, QStringLiteral("Up to date")},
        {"found", PendingUpdate{"1.4.2+17", "1.5.0+3"}, false, QStringLiteral("Update available: 1.5.0+3")},
        {"fails", std::nullopt, true, QStringLiteral("Could not check for updates. Please try again later.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiHarness ui;
        // In place before the button is clicked, so that the message of a failing check is caught.
        LogCapture log;
        ui.backend().settings.hasUpdateFeed = true;
        ui.backend().availableUpdate = c.update;
        if (c.fails)
            ui.backend().checkUpdatesHook = [] { throw std::runtime_error("feed down"); };
        showPage(ui);
        ui.click(ui.button(QStringLiteral("Check for updates")));
        // Exactly one call: showing the page must not start a check of its own.
        EXPECT_EQ(ui.backend().callCount("checkForUpdates"), 1);
        EXPECT_EQ(ui.navigator().snackText(), c.snack);
        // The exception's text belongs in the log only, while the user sees the general message.
        // In the two cases that do not fail the line must be absent.
        EXPECT_EQ(log.contains("VersionSection: update check failed: feed down"), c.fails);
    }
}

TEST(AboutPageTest, WithoutCodePushThereAreNoPatchRows)
{
    UiHarness ui;
    // A patch number is there to be shown, so the missing row below comes from code push being off
    // and not from a lack of data.
    ui.backend().patchNumber = 4;
    VersionSection* version = showPage(ui)->versionSection();
    EXPECT_EQ(ui.backend().callCount("checkForPatch"), 0);
    EXPECT_EQ(version->findChild<QWidget*>(QStringLiteral("updateStatusRow")), nullptr);
    EXPECT_FALSE(UiHarness::visibleText(version).contains(QStringLiteral("Patch")));
}

TEST(AboutPageTest, WithCodePushThePatchRowFollowsTheCheckAndTheDownload)
{
    UiHarness ui;
    ui.backend().codePushAvailable = true;
    ui.backend().patchWaiting = true;
    ui.backend().patchNumber = 4;
    auto check = std::make_shared<Gate>();
    ui.backend().gates["checkForPatch"] = check;
    VersionSection* version = showPage(ui)->versionSection();
    // Three states are told apart: no value while the answer is unknown, then true or false. The
    // gate keeps the check in the first one.
    EXPECT_EQ(version->updateAvailable(), std::nullopt);
    EXPECT_TRUE(UiHarness::visibleText(version).contains(QStringLiteral("Checking for updates...")));
    check->open();
    ui.pump();
    const QString shown = UiHarness::visibleText(version);
    // The row's label and its number are separate texts, which the harness joins with a line
    // break.
    EXPECT_TRUE(shown.contains(QStringLiteral("Patch\n4")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Update available")));

    auto download = std::make_shared<Gate>();
    ui.backend().gates["downloadPatch"] = download;
    ui.click(ui.button(QStringLiteral("Update")));
    // The download shows the same waiting text as the check.
    EXPECT_TRUE(UiHarness::visibleText(version).contains(QStringLiteral("Checking for updates...")));
    download->open();
    ui.pump();
    EXPECT_EQ(ui.backend().patchDownloads, 1);
    EXPECT_TRUE(UiHarness::visibleText(version).contains(QStringLiteral("Update downloaded. Restart to apply.")));
    // After the download the value is a plain false and not unknown again: there is nothing more
    // to fetch until the restart.
    EXPECT_EQ(version->updateAvailable(), false);
}

TEST(AboutPageTest, UpToDateOffersAnotherPatchCheck)
{
    UiHarness ui;
    ui.backend().codePushAvailable = true;
    VersionSection* version = showPage(ui)->versionSection();
    EXPECT_TRUE(UiHarness::visibleText(version).contains(QStringLiteral("Up to date")));
    // No update feed is set, so the button of this name is the one for patches. The search is
    // limited to the version section.
    ui.click(ui.button(QStringLiteral("Check for updates"), version));
    // The first call was made when the page was shown, the second by the click.
    EXPECT_EQ(ui.backend().callCount("checkForPatch"), 2);
}

TEST(AboutPageTest, TheReaderListIsLoadedWhenBuiltAndAgainWhenTheTabIsOpened)
{
    UiHarness ui;
    AboutPage* page = showPage(ui);
    ui::CardReadersSection* readers = page->readersSection();
    EXPECT_TRUE(UiHarness::visibleText(readers).contains(QStringLiteral("No card readers found")));
    // An empty list copies the text shown in its place, so the clipboard gets more than a bare
    // title.
    copy(ui, readers);
    EXPECT_EQ(clipboardText(), QStringLiteral("Card Readers\nNo card readers found"));

    ui.backend().readers = {"ACS ACR39U 00 00", "Virtual PCD 00 01"};
    // Hiding and showing the page stands for leaving the tab and opening it again, which loads the
    // list anew.
    page->hide();
    page->show();
    ui.pump();
    EXPECT_EQ(page->readerNames(), ui.backend().readers);
    EXPECT_TRUE(UiHarness::visibleText(readers).contains(QStringLiteral("Virtual PCD 00 01")));
    copy(ui, readers);
    EXPECT_EQ(clipboardText(), QStringLiteral("Card Readers\nACS ACR39U 00 00\nVirtual PCD 00 01"));

    // A failed listing keeps the list; a listing that still runs is not started twice.
    ui.backend().listReadersHook = [] { throw std::runtime_error("pcscd gone"); };
    page->hide();
    page->show();
    ui.pump();
    // The two readers of the last good listing are still there, so a passing failure does not
    // empty the page.
    EXPECT_EQ(page->readerNames().size(), 2u);
    ui.backend().listReadersHook = nullptr;
    auto gate = std::make_shared<Gate>();
    ui.backend().gates["listReaders"] = gate;
    // Earlier loads have already been counted, so the check below looks at the increase: two
    // openings with the gate shut may add only one call.
    const int before = ui.backend().callCount("listReaders");
    for (int i = 0; i < 2; ++i) {
        page->hide();
        page->show();
        ui.pump();
    }
    EXPECT_EQ(ui.backend().callCount("listReaders"), before + 1);
    EXPECT_TRUE(page->isLoadingReaders());
    gate->open();
    ui.pump();
    EXPECT_FALSE(page->isLoadingReaders());
}

TEST(AboutPageTest, DeviceInformationShowsWhatTheSystemTellsAndUnknownOtherwise)
{
    struct Case {
        const char* language;
        bool fails;
        QString copied;
    };
    // When the system tells nothing, model, OS and screen resolution become the translated word
    // for unknown, while the serial number becomes N/A in both languages. The memory row reads N/A
    // even when the query succeeds.
    const Case cases[] = {
        {"en", false,
         QStringLiteral("Device Information\nModel: Debian GNU/Linux 12 (bookworm)\nOS: Linux 6.1.0 (x86_64)\n"
                        "Serial Number: a1b2c3d4\nScreen Resolution: 1000 x 700\nAvailable Memory: N/A")},
        {"en", true,
         QStringLiteral("Device Information\nModel: Unknown\nOS: Unknown\nSerial Number: N/A\n"
                        "Screen Resolution: Unknown\nAvailable Memory: N/A")},
        {"sr", true,
         QStringLiteral("Informacije o uređaju\nModel: Nepoznato\nOS: Nepoznato\nSerijski broj: N/A\n"
                        "Rezolucija ekrana: Nepoznato\nDostupna memorija: N/A")},
    };
    for (const Case& c : cases) {
        // The expected text serves as the label of the case, because two of the cases share a
        // language.
        SCOPED_TRACE(c.copied.toStdString());
        UiHarness ui(QString::fromLatin1(c.language));
        if (c.fails)
            ui.backend().deviceInfoHook = [] { throw std::runtime_error("no device information"); };
        // Without the gate the answer could be there before the spinner is looked for.
        auto gate = std::make_shared<Gate>();
        ui.backend().gates["deviceInfo"] = gate;
        ui::DeviceInfoSection* device = showPage(ui)->deviceSection();
        EXPECT_TRUE(device->isLoading());
        EXPECT_NE(device->findChild<QWidget*>(QStringLiteral("progressSpinner")), nullptr);
        gate->open();
        ui.pump();
        // Has to hold for the failing cases too: an error ends the loading just as an answer does.
        EXPECT_FALSE(device->isLoading());
        EXPECT_EQ(device->copyText(), c.copied);
        const QString shown = UiHarness::visibleText(device);
        // Both texts are the same in English and Serbian, so these checks fit all three cases.
        EXPECT_TRUE(shown.contains(QStringLiteral("Model:")));
        EXPECT_TRUE(shown.contains(QStringLiteral("N/A")));
        copy(ui, device);
        EXPECT_EQ(clipboardText(), c.copied);
    }
}

TEST(AboutPageTest, TheVersionLabelIsEmptyUntilTheVersionIsKnown)
{
    UiHarness ui;
    auto gate = std::make_shared<Gate>();
    ui.backend().gates["packageVersion"] = gate;
    auto* page = new QWidget;
    auto* label = qobject_cast<QLabel*>(ui::createVersionLabel());
    // The cast gives null if the created widget is no QLabel, so this has to stop the test before
    // the pointer is used. From `setParent` on, the page owns the label.
    ASSERT_NE(label, nullptr);
    label->setParent(page);
    ui.setRootPage(page);
    EXPECT_TRUE(label->text().isEmpty());
    // While empty the label takes up no room at all, so it leaves no gap in the layout around it.
    EXPECT_EQ(label->size(), QSize(0, 0));
    gate->open();
    ui.pump();
    EXPECT_EQ(label->text(), QString::fromUtf8("1.4.2 (17) \u00B7 20261029.06"));
    EXPECT_GT(label->sizeHint().width(), 0);
}

// Takes pictures of the page in two languages and two themes, four rounds in all, and checks in
// each that wrapped text is not cut.
TEST(AboutPageTest, Gallery)
{
    for (const char* language : {"en", "sr"}) {
        for (const bool dark : {false, true}) {
            UiHarness ui(QString::fromLatin1(language), dark);
            ui.backend().readers = {"ACS ACR39U ICC Reader 00 00"};
            // A reader's name comes from the device and has no translation, so the Serbian rounds
            // need this exception. The text must match the name set above.
            ui.allowEnglish(QStringLiteral("ACS ACR39U ICC Reader 00 00"));
            // This and the next three settings bring out the optional parts: the staging badge,
            // the update button, the commit digits and the second build id row.
            ui.backend().stagingTrack = true;
            ui.backend().settings.hasUpdateFeed = true;
            ui.backend().settings.commitId = QStringLiteral("0123abcd4567ef890123abcd4567ef890123abcd");
            ui.backend().installedBuild = std::string("20260901.02");
            AboutPage* page = showPage(ui);
            // Makes sure the device information has arrived before the picture is taken.
            EXPECT_TRUE(page->deviceSection()->copyText().contains(QStringLiteral("1000 x 700")));
            ui.grab(QStringLiteral("about-page"));
            auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("aboutScroll"));
            // The page can be longer than its window, so a second picture shows its lower end.
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            ui.grab(QStringLiteral("about-page-bottom"));
            // No text is cut: each label is at least as high as its text needs.
            for (QLabel* label : page->findChildren<QLabel*>()) {
                // Only labels that wrap have a height that follows from their width, and hidden
                // ones need not have been laid out.
                if (label->wordWrap() && label->isVisible()) {
                    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
                }
            }
        }
    }
}

} // namespace
} // namespace orvane::test
