/*
 * Drives the data explorer dialog and its file viewer through a UI harness against a real folder
 * tree in a temporary directory, and tests the listing, path and UTF-8 helpers behind them
 * directly. A test builds the tree first and then the harness, so the files outlive the windows.
 * The fixture points the harness backend at a root, opens the dialog and keeps a pointer to it,
 * which the other helpers read. Listing and reading finish later than the click that starts them,
 * so a test has to wait for them to settle before it checks texts, entries or routes.
 */
#include "ui/screens/explorer/DataExplorerDialog.h"

#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/explorer/ExplorerFiles.h"
#include "ui/support/UiHarness.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using ui::DataExplorerDialog;
using ui::FileViewerDialog;
using ui::explorer::EntryIcon;
using ui::explorer::EntryKind;
using ui::explorer::ExplorerEntry;

// The explorer shows this text alone, while the viewer puts "Error reading file: " in front of it.
const QString kAccessDenied = QStringLiteral("Access denied: Cannot navigate outside environment root");

// Creates missing parent folders and replaces a file that is already there. A failed ASSERT leaves
// only this helper, not the calling test, so the test runs on without the file.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// The target need not exist: several tests link to a missing name on purpose to get an entry that
// is neither folder nor file.
void link(const QString& target, const QString& at)
{
    ASSERT_TRUE(QFile::link(target, at)) << at.toStdString();
}

// A data folder on disk: ORVD/<environment>/<uid> with the per-card folders and files,
// and beside the environment folder a sibling whose name begins like it.
struct DataFolder {
    // Must stay the first member: the paths below are built from it in declaration order, and its
    // destructor removes the whole tree.
    QTemporaryDir temp;
    QString base = temp.path();
    QString root = base + QStringLiteral("/ORVD/api.sandbox.example");
    QString uid = root + QStringLiteral("/AB12CD34");
    QString outside = base + QStringLiteral("/ORVD/api.sandbox.example-evil");

    DataFolder()
    {
        // Only outbox gets a file below. The tests for the empty list rely on "sent" staying
        // empty.
        for (const char* name : {"outbox", "sent", "response", "bad", "trash"})
            QDir().mkpath(uid + QLatin1Char('/') + QLatin1String(name));
        writeFile(uid + QStringLiteral("/AB12CD34.config"), R"({"lastSync":"2024-05-01"})");
        writeFile(uid + QStringLiteral("/AB12CD34.env"), R"({"endpoints":{"taxCoreApi":"https://api.example"}})");
        writeFile(uid + QStringLiteral("/outbox/AB12CD34-AB12CD34-12.json"),
                  R"({"iv":"AAA=","key":"BBB=","payload":"CCC=","invoiceNumber":"AB12CD34-AB12CD34-12"})");
        writeFile(outside + QStringLiteral("/secret.txt"), "not for the operator");
    }
};

class ExplorerTest : public ::testing::Test {
protected:
    // Sets up the backend before the dialog starts, since the first load reads it. A root of
    // nullopt stands for no current environment, and configured is set again on each call, so a
    // later open() undoes an earlier false. Ends with the first listing finished and the explorer
    // pointer fresh.
    void open(UiHarness& ui, const std::optional<QString>& root, bool configured = true)
    {
        ui.backend().configured = configured;
        ui.backend().environmentRoot = root;
        spawn(ui::AppDialogs::openDataExplorer(), "test", "openDataExplorer");
        ui.pump();
        ASSERT_NE(ui.topRoute(), nullptr);
        explorer = qobject_cast<DataExplorerDialog*>(ui.topRoute()->content());
        ASSERT_NE(explorer, nullptr);
        settle(ui);
    }
    // Listing runs on a worker: wait for it to come back to the loop.
    void settle(UiHarness& ui)
    {
        // The loop has to be pumped inside the condition so that the worker's result can arrive.
        // The wait gives up after five seconds and fails the test step instead of hanging.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
            ui.pump();
            return !explorer->isLoading();
            },
            5000));
        // One more round after the loading flag has dropped, so that work still queued is done
        // before the caller looks at the screen.
        ui.pump();
    }
    // Waits for the viewer on top to finish reading, which settle() does not cover because it
    // watches the explorer only. Returns null if the top route holds something else, so callers
    // assert on the result.
    FileViewerDialog* settledViewer(UiHarness& ui)
    {
        auto* viewer = qobject_cast<FileViewerDialog*>(ui.topRoute()->content());
        if (!viewer)
            return nullptr;
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
        // After a timeout the viewer is still returned and the test is marked failed.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
            ui.pump();
            return !viewer->isReading();
            },
            5000));
        ui.pump();
        return viewer;
    }
    // Gives the index within entries(), or -1 if the name is not listed. tap() uses that index as
    // the list row, so entries and rows must be in the same order.
    int rowOf(const QString& name) const
    {
        for (std::size_t i = 0; i < explorer->entries().size(); ++i)
            if (ui::explorer::entryName(explorer->entries()[i].path) == name)
                return int(i);
        return -1;
    }
    // Sends a real mouse click to the row instead of calling the dialog, so the dialog's own click
    // handling is tested too. Nothing is scrolled, so the row must already be in view. Waits for
    // the explorer afterwards, which therefore has to survive the click.
    void tap(UiHarness& ui, const QString& name)
    {
        const int row = rowOf(name);
        ASSERT_GE(row, 0) << name.toStdString();
        QListWidget* list = explorer->entryList();
        // The rectangle is in viewport coordinates, which is why the click goes to the viewport
        // and not to the list widget.
        const QRect rect = list->visualItemRect(list->item(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
        ui.pump();
        settle(ui);
    }
    QStringList names() const
    {
        QStringList out;
        for (const auto& entry : explorer->entries())
            out << ui::explorer::entryName(entry.path);
        return out;
    }

    // Not owned. It is valid only while the dialog that open() found still exists, and each open()
    // replaces it.
    DataExplorerDialog* explorer = nullptr;
};

TEST_F(ExplorerTest, WithoutAConfiguredEnvironmentItSaysSoAndRetryLoadsTheRootOnceThereIsOne)
{
    DataFolder data;
    UiHarness ui;
    // The root is already known here, so the configured flag alone causes the error and turning it
    // on is enough for Retry to succeed.
    open(ui, data.root, false);
    EXPECT_EQ(explorer->errorText(), QStringLiteral("Environment not initialized"));
    EXPECT_TRUE(ui.visibleText().contains(QStringLiteral("Environment not initialized")));
    EXPECT_EQ(ui.button(QStringLiteral("Go up")), nullptr); // no folder yet
    ASSERT_NE(ui.button(QStringLiteral("Retry")), nullptr);

    ui.backend().configured = true;
    ui.click(ui.button(QStringLiteral("Retry")));
    settle(ui);
    EXPECT_TRUE(explorer->errorText().isEmpty());
    // Compared with the canonical path because the temporary directory may itself lie behind a
    // symbolic link, and the explorer reports the resolved folder.
    EXPECT_EQ(explorer->currentFolder(), QFileInfo(data.root).canonicalFilePath());
    EXPECT_EQ(names(), QStringList{QStringLiteral("AB12CD34")});
}

TEST_F(ExplorerTest, LoadAndListingFailuresShowTheirTextInPlaceOfTheList)
{
    DataFolder data;
    struct Case {
        std::optional<QString> root;
        QString text;
    };
    // The first two cases differ only in kind: no value at all, and a value that is a null string.
    // QDir takes an empty path as the working directory, so the second must be caught before any
    // listing starts.
    const Case cases[] = {
        {std::nullopt, QStringLiteral("Error loading data: 1300")}, // no current environment
        {QString(), QStringLiteral("Error loading data: 1300")},    // never the working folder
        {data.base + QStringLiteral("/missing"),
         QStringLiteral("Error loading directory: Cannot list folder %1/missing: No such file or directory")
             .arg(data.base)},
    };
    for (const Case& c : cases) {
        // A new harness for each case, so no error text or route carries over from the one before.
        UiHarness ui;
        open(ui, c.root);
        EXPECT_EQ(explorer->errorText(), c.text);
        EXPECT_NE(ui.button(QStringLiteral("Retry")), nullptr);
        EXPECT_EQ(explorer->entryList()->isVisibleTo(&ui.window()), false);
    }
}

// Calls the listing function directly, without a dialog. Character code order puts capitals before
// small letters: B (66), X (88), a (97), d (100). Folders lead, files follow, and the dangling
// link comes last although "broken" would sort between a.txt and data.json.
TEST_F(ExplorerTest, FoldersComeFirstAndEachGroupFollowsItsPathsInCharacterCodeOrder)
{
    DataFolder data;
    const QString folder = data.uid + QStringLiteral("/response");
    for (const char* name : {"a.txt", "B.txt", "notes.log", "X.JSON", "data.json", "plain"})
        writeFile(folder + QLatin1Char('/') + QLatin1String(name), "x");
    QDir().mkpath(folder + QStringLiteral("/zeta"));
    QDir().mkpath(folder + QStringLiteral("/Alpha"));
    link(folder + QStringLiteral("/gone"), folder + QStringLiteral("/broken")); // neither folder nor file

    const auto listed = ui::explorer::listFolder(folder);
    QStringList order;
    for (const auto& entry : listed)
        order << ui::explorer::entryName(entry.path);
    EXPECT_EQ(order.join(QLatin1Char(' ')),
              QStringLiteral("Alpha zeta B.txt X.JSON a.txt data.json notes.log plain broken"));

    // The suffix match is case sensitive: data.json gets the document icon, but X.JSON gets the
    // plain file icon, just like a name with no suffix.
    struct IconCase {
        const char* name;
        EntryKind kind;
        EntryIcon icon;
    };
    for (const IconCase c :
         {IconCase{"Alpha", EntryKind::folder, EntryIcon::folder},
          IconCase{"data.json", EntryKind::file, EntryIcon::document},
          IconCase{"X.JSON", EntryKind::file, EntryIcon::file}, IconCase{"notes.log", EntryKind::file, EntryIcon::text},
          IconCase{"B.txt", EntryKind::file, EntryIcon::text}, IconCase{"plain", EntryKind::file, EntryIcon::file}}) {
        const ExplorerEntry entry{folder + QLatin1Char('/') + QLatin1String(c.name), c.kind};
        EXPECT_EQ(ui::explorer::entryIconOf(entry), c.icon) << c.name;
        // Finding an entry built by hand from path and kind shows that the listing gave it the
        // same kind.
        EXPECT_NE(std::find(listed.begin(), listed.end(), entry), listed.end()) << c.name;
    }
}

TEST_F(ExplorerTest, GoUpIsDisabledAtTheRootAndLeadsBackToItFromBelow)
{
    DataFolder data;
    UiHarness ui;
    open(ui, data.root);
    const QString root = QFileInfo(data.root).canonicalFilePath();
    EXPECT_EQ(explorer->rootFolder(), root);
    ASSERT_NE(ui.button(QStringLiteral("Go up")), nullptr);
    EXPECT_FALSE(ui.button(QStringLiteral("Go up"))->isEnabled());
    EXPECT_TRUE(ui.visibleText().contains(QStringLiteral("Explore Data")));
    EXPECT_EQ(explorer->findChild<QLabel*>(QStringLiteral("pathText"))->text(), root);

    tap(ui, QStringLiteral("AB12CD34"));
    EXPECT_EQ(explorer->currentFolder(), root + QStringLiteral("/AB12CD34"));
    // Only the first five names are compared: these are the folders, and the .config and .env
    // files come after them.
    EXPECT_EQ(names().mid(0, 5),
              (QStringList{QStringLiteral("bad"), QStringLiteral("outbox"), QStringLiteral("response"),
                           QStringLiteral("sent"), QStringLiteral("trash")}));
    EXPECT_TRUE(ui.button(QStringLiteral("Go up"))->isEnabled());
    ui.click(ui.button(QStringLiteral("Go up")));
    settle(ui);
    EXPECT_EQ(explorer->currentFolder(), root);
    EXPECT_FALSE(ui.button(QStringLiteral("Go up"))->isEnabled());
    ui.click(ui.button(QStringLiteral("Go up"))); // disabled: nothing happens
    settle(ui);
    EXPECT_EQ(explorer->currentFolder(), root);
}

TEST_F(ExplorerTest, AnEmptyFolderSaysNoItemsFound)
{
    DataFolder data;
    UiHarness ui;
    // Taking the card's folder as the root saves a step, so one tap reaches the subfolder.
    open(ui, data.uid);
    tap(ui, QStringLiteral("sent"));
    EXPECT_TRUE(explorer->entries().empty());
    EXPECT_TRUE(ui.visibleText().contains(QStringLiteral("No items found")));
}

TEST_F(ExplorerTest, TheViewerShowsAFileAsItIsAndReturnsToTheSameFolder)
{
    DataFolder data;
    UiHarness ui;
    open(ui, data.uid);
    tap(ui, QStringLiteral("outbox"));
    tap(ui, QStringLiteral("AB12CD34-AB12CD34-12.json"));
    FileViewerDialog* viewer = settledViewer(ui);
    ASSERT_NE(viewer, nullptr);
    // closeRoutesAbout() is called with this tag to close the card's dialogs, so the viewer has to
    // carry it.
    EXPECT_TRUE(ui.topRoute()->options().tags & ui::kAboutCard);
    // The text as stored, not re-formatted.
    EXPECT_EQ(viewer->shownText(),
              QStringLiteral(R"({"iv":"AAA=","key":"BBB=","payload":"CCC=","invoiceNumber":"AB12CD34-AB12CD34-12"})"));
    EXPECT_TRUE(ui.visibleText(viewer).contains(QStringLiteral("AB12CD34-AB12CD34-12.json")));
    auto* text = viewer->findChild<QPlainTextEdit*>(QStringLiteral("fileText"));
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(text->font().families().value(0), QStringLiteral("monospace"));

    // Searched within the viewer, because the explorer underneath has a Close button of its own.
    ui.click(ui.button(QStringLiteral("Close"), viewer));
    EXPECT_EQ(ui.routes().size(), 1u);
    EXPECT_EQ(explorer->currentFolder(), QFileInfo(data.uid).canonicalFilePath() + QStringLiteral("/outbox"));
}

TEST_F(ExplorerTest, AFileThatIsNotUtf8ShowsTheDecodingErrorInTheViewer)
{
    DataFolder data;
    // The literal is split because a hex escape takes in all hex digits that follow, so the "a"
    // would become part of it. "Dobro jutro " is 12 bytes long, which puts \xe8 at offset 12. It
    // announces a three-byte sequence, but "a" is no continuation byte.
    writeFile(data.uid + QStringLiteral("/response/latin1.txt"),
              QByteArray("Dobro jutro \xe8"
                         "ao"));
    UiHarness ui;
    open(ui, data.uid + QStringLiteral("/response"));
    tap(ui, QStringLiteral("latin1.txt"));
    FileViewerDialog* viewer = settledViewer(ui);
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(viewer->hasError());
    EXPECT_EQ(viewer->shownText(), QStringLiteral("Error reading file: Invalid UTF-8 data (at offset 12)"));
}

TEST(ExplorerFilesTest, OnlyWellFormedUtf8PassesTheCheck)
{
    struct Case {
        QByteArray bytes;
        std::optional<qsizetype> bad;
    };
    // The expected number is the offset where the bad sequence starts, not the byte that breaks
    // it: in e2 28 a1 the fault shows at byte 1, yet the answer is 0. In "ab\xc5" the unfinished
    // sequence starts at 2. No value means that all bytes are well formed.
    const Case cases[] = {
        {"plain ascii", std::nullopt},
        {"\xc5\xa1\xc4\x8d \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt}, // š č € and an emoji
        {"ab\xc5", 2},                                                    // cut short
        {"\xc0\x80", 0},                                                  // overlong NUL
        {"x\xed\xa0\x80", 1},                                             // a surrogate
        {"\xf4\x90\x80\x80", 0},                                          // above U+10FFFF
        {"ok\x80", 2},                                                    // a lone continuation byte
        {"\xe2\x28\xa1", 0},                                              // a broken sequence
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui::explorer::firstInvalidUtf8(c.bytes), c.bad) << c.bytes.toHex().toStdString();
}

TEST(ExplorerFilesTest, InsideTheRootMeansByWholeComponentsWithLinksFollowed)
{
    DataFolder data;
    // Three links: a folder outside, a file outside, and a folder inside. The link's own location
    // is within the root each time, so only following it tells them apart.
    link(data.outside, data.uid + QStringLiteral("/escape"));
    link(data.outside + QStringLiteral("/secret.txt"), data.uid + QStringLiteral("/secret.txt"));
    link(data.uid + QStringLiteral("/outbox"), data.uid + QStringLiteral("/shortcut"));
    struct Case {
        QString path;
        bool inside;
    };
    // The path "outbox/not-yet-there" must count as inside although nothing exists there;
    // canonicalFilePath() returns an empty string for such a path, so resolving the whole path at
    // once is not enough. In "escape/secret.txt" the link is a middle component, so checking the
    // last one alone would miss it.
    const Case cases[] = {
        {data.root, true},
        {data.root + QStringLiteral("/"), true},
        {data.uid + QStringLiteral("/outbox"), true},
        {data.uid + QStringLiteral("/shortcut"), true}, // a link that stays inside
        {data.uid + QStringLiteral("/outbox/not-yet-there"), true},
        {data.outside, false}, // begins with the root's text, but is its sibling
        {data.outside + QStringLiteral("/secret.txt"), false},
        {data.uid + QStringLiteral("/escape"), false},
        {data.uid + QStringLiteral("/escape/secret.txt"), false},
        {data.uid + QStringLiteral("/secret.txt"), false},
        {data.root + QStringLiteral("/../api.sandbox.example-evil"), false},
        {data.base, false},
        {QStringLiteral("/"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui::explorer::isInsideRoot(c.path, data.root), c.inside) << c.path.toStdString();
}

TEST_F(ExplorerTest, NoLinkOrLookalikePathLeadsOutOfTheRoot)
{
    DataFolder data;
    link(data.outside, data.uid + QStringLiteral("/escape"));
    link(data.outside + QStringLiteral("/secret.txt"), data.uid + QStringLiteral("/secret.txt"));
    link(data.uid + QStringLiteral("/outbox"), data.uid + QStringLiteral("/shortcut"));
    UiHarness ui;
    open(ui, data.root);
    tap(ui, QStringLiteral("AB12CD34"));
    // Kept to show that a refused folder leaves the listed entries as they were, even while the
    // error is set.
    const auto listed = explorer->entries();

    // A link to a folder outside is refused; the folder and its entries stay.
    tap(ui, QStringLiteral("escape"));
    EXPECT_EQ(explorer->errorText(), kAccessDenied);
    EXPECT_EQ(explorer->currentFolder(), QFileInfo(data.uid).canonicalFilePath());
    EXPECT_EQ(explorer->entries(), listed);

    // A link to a file outside opens no viewer.
    ui.click(ui.button(QStringLiteral("Retry")));
    settle(ui);
    // Retry loads the root again and not the card's folder, so the test has to step down once
    // more.
    tap(ui, QStringLiteral("AB12CD34"));
    tap(ui, QStringLiteral("secret.txt"));
    EXPECT_EQ(explorer->errorText(), kAccessDenied);
    // One route means that only the explorer is open.
    EXPECT_EQ(ui.routes().size(), 1u);

    // A sibling whose name begins with the root's name is outside.
    explorer->openFolder(data.outside);
    // These paths have no row to tap, so openFolder() is called directly; it has to apply the same
    // check as a click.
    settle(ui);
    EXPECT_EQ(explorer->errorText(), kAccessDenied);
    explorer->openFolder(data.root + QStringLiteral("/../api.sandbox.example-evil"));
    settle(ui);
    EXPECT_EQ(explorer->errorText(), kAccessDenied);

    // A link that stays inside is followed.
    explorer->openFolder(data.uid + QStringLiteral("/shortcut"));
    settle(ui);
    EXPECT_TRUE(explorer->errorText().isEmpty());
    // The current folder is the link's target, not the path through "shortcut".
    EXPECT_EQ(explorer->currentFolder(), QFileInfo(data.uid).canonicalFilePath() + QStringLiteral("/outbox"));

    // The viewer checks for itself: the link may have been replaced after the listing.
    FileViewerDialog viewer(data.uid + QStringLiteral("/secret.txt"), explorer->rootFolder());
    // This viewer lives on the stack and is on no route, so settledViewer() cannot find it and the
    // wait is written out here.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
        ui.pump();
        return !viewer.isReading();
        },
        5000));
    EXPECT_EQ(viewer.shownText(), QStringLiteral("Error reading file: ") + kAccessDenied);
}

TEST_F(ExplorerTest, AnEntryThatIsNeitherFolderNorFileDoesNothingWhenTapped)
{
    DataFolder data;
    link(data.uid + QStringLiteral("/gone"), data.uid + QStringLiteral("/broken"));
    UiHarness ui;
    open(ui, data.uid);
    // Entries that are neither folder nor file sort last, so this confirms the dangling link is
    // listed before it is tapped.
    ASSERT_EQ(names().constLast(), QStringLiteral("broken"));
    tap(ui, QStringLiteral("broken"));
    EXPECT_EQ(ui.routes().size(), 1u);
    EXPECT_TRUE(explorer->errorText().isEmpty());
    EXPECT_EQ(explorer->currentFolder(), QFileInfo(data.uid).canonicalFilePath());
}

TEST_F(ExplorerTest, ExplorerAndViewerGoWithTheCardAndCloseWithTheirButton)
{
    DataFolder data;
    UiHarness ui;
    open(ui, data.uid);
    tap(ui, QStringLiteral("AB12CD34.config"));
    // Explorer and viewer are both open, so the single call below has to close two routes.
    ASSERT_EQ(ui.routes().size(), 2u);
    ui::AppDialogs::closeRoutesAbout(ui::kAboutCard);
    ui.pump();
    EXPECT_TRUE(ui.routes().empty());

    open(ui, data.uid);
    ui.click(ui.button(QStringLiteral("Close")));
    EXPECT_TRUE(ui.routes().empty());

    // Gone while its listing still runs: the listing's end changes nothing.
    spawn(ui::AppDialogs::openDataExplorer(), "test", "openDataExplorer");
    // Checked without pumping first, so that the listing has had no chance to deliver its result
    // before the dialog is closed.
    ASSERT_EQ(ui.routes().size(), 1u);
    ui::AppDialogs::closeRoutesAbout(ui::kAboutCard);
    ui.pump();
    // The fixture's pointer was not renewed for this dialog, so settle() cannot be used. A fixed
    // wait gives the worker time to end and report back.
    processEventsFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(ui.routes().empty());
}

// Takes six pictures for each pairing of two languages with light and dark, 24 in all. The
// pictures are not compared here; the assertions only make sure that each step reached the right
// screen.
TEST_F(ExplorerTest, Gallery)
{
    DataFolder data;
    // The byte 0xff never occurs in UTF-8, so opening this file leads to the viewer's error
    // display.
    writeFile(data.uid + QStringLiteral("/response/broken.txt"), QByteArray("\xff\xfe", 2));
    writeFile(
        data.uid + QStringLiteral("/response/R7H2K9QX.json"),
        R"({"request":{"invoiceType":"Normal","transactionType":"Sale"},"result":{"invoiceNumber":)"
        R"("AB12CD34-AB12CD34-12","invoiceCounter":"12/12ПП","journal":"============ FISCAL INVOICE ============"}})");
    for (const char* language : {"en", "sr"}) {
        for (const bool dark : {false, true}) {
            UiHarness ui(QString::fromLatin1(language), dark);
            const auto shot = [&ui](const char* name) {
                // Moves the pointer into the bottom right corner, so that the row or button
                // clicked last is not drawn as hovered.
                QTest::mouseMove(&ui.window(), QPoint(ui.window().width() - 2, ui.window().height() - 2));
                ui.grab(QString::fromLatin1(name));
            };
            open(ui, data.root, false);
            shot("explorer-not-initialized");
            // The unconfigured dialog is closed first, so the next open() starts a new one, this
            // time with the configured flag back at true.
            ui.topRoute()->close();
            ui.pump();
            open(ui, data.root);
            shot("explorer-root");
            tap(ui, QStringLiteral("AB12CD34"));
            shot("explorer-folder");
            tap(ui, QStringLiteral("response"));
            tap(ui, QStringLiteral("R7H2K9QX.json"));
            ASSERT_NE(settledViewer(ui), nullptr);
            shot("explorer-viewer-json");
            ui.topRoute()->close();
            ui.pump();
            tap(ui, QStringLiteral("broken.txt"));
            ASSERT_NE(settledViewer(ui), nullptr);
            shot("explorer-viewer-error");
            ui.topRoute()->close();
            ui.pump();
            // Closing the viewer leaves the explorer in "response", so it goes up to the card's
            // folder before entering the empty "sent".
            ui.click(ui.button(QStringLiteral("Go up")));
            settle(ui);
            tap(ui, QStringLiteral("sent"));
            shot("explorer-empty");
        }
    }
}

} // namespace
} // namespace orvane::test
