/*
 * Checks the status sheets and the building blocks they are made of. The first group covers the
 * rows, titles and copy actions that the sheets share; the second opens each sheet with chosen
 * input and reads it back by label or object name. Most tests follow one path: build a widget,
 * open it as a route with openTestSheet, click, then look at the route, the clipboard and the
 * snack text. A copy of a row closes its sheet, so a test that copies twice needs two sheets.
 */
#include "ui/screens/status/Sheets.h"
#include "ui/StatusTestSupport.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/InfoSheet.h"

#include "services/state/AppScreenState.h"

#include <QApplication>
#include <QClipboard>
#include <QRadioButton>
#include <QToolButton>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using namespace ui;

QString tr(const UiHarness& ui, const char* en, const char* sr)
{
    // Both texts are decoded as UTF-8 because the Serbian ones contain letters outside ASCII.
    // Languages other than sr get the English text.
    return QString::fromUtf8(ui.languageName() == QLatin1String("sr") ? sr : en);
}

// --- The building blocks

TEST(InfoSheetTest, AFlagRowShowsItsTextWithATickOrACrossAndInvertFlipsOnlyTheIcon)
{
    UiHarness ui;
    // The four cases are all combinations of value and invert. The text follows value alone, while
    // the icon is green when value and invert differ: true with invert still reads yes but turns
    // red, and false with invert reads no in green.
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
        // The row is never put into a sheet here and has no parent, so the test has to delete it
        // itself.
        std::unique_ptr<QWidget> widget(buildInfoRow(row));
        EXPECT_EQ(copyButtonOf(widget.get()), nullptr);
        EXPECT_EQ(iconColorIn(widget.get()), c.color);
    }
}

TEST(InfoSheetTest, CopyingARowPutsItsValueOnTheClipboardClosesTheSheetAndSaysSo)
{
    for (const char* language : {"en", "sr"}) {
        UiHarness ui(QString::fromLatin1(language));
        // Only the address row is marked copyable, by its last argument, so there is one Copy
        // button to find among these blocks. The gap, status line and setup steps are there to
        // show that they can share a sheet with it.
        QWidget* sheet = buildInfoSheet(
            buildDialogTitle(DialogTitle{glyph::kInfo, QStringLiteral("Title"), {}, QStringLiteral("subtitle")}),
            {buildInfoRow(InfoRow{glyph::kLink, {}, QStringLiteral("Address"), QStringLiteral("http://x:8080"), true}),
             buildGap(16), buildStatusLine(glyph::kWarning, sheetOrange(), QStringLiteral("status")),
             buildSetupStep(1, QStringLiteral("first"), true), buildSetupStep(2, QStringLiteral("second"), false)});
        Route* route = openTestSheet(ui, sheet);
        ASSERT_NE(route, nullptr);
        // The button is found under the same name in both languages, while the confirmation in the
        // snack bar is translated.
        ui.click(ui.button(QStringLiteral("Copy")));
        EXPECT_TRUE(route->isClosed());
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("http://x:8080"));
        EXPECT_EQ(ui.navigator().snackText(), tr(ui, "Copied to clipboard", "Kopirano u clipboard"));
    }
}

TEST(InfoSheetTest, TheCloseButtonClosesTheSheetAndATitleCopyRunsItsOwnAction)
{
    UiHarness ui(QStringLiteral("sr"));
    int copies = 0;
    // The title's copy action is supplied by the caller, and so is its button text, which is why
    // it stays English in a Serbian window while the close button reads Zatvori.
    Route* route = openTestSheet(
        ui,
        buildInfoSheet(
            buildDialogTitle(DialogTitle{
                glyph::kInfo, QStringLiteral("T"), {}, {}, [&copies] { ++copies; }, QStringLiteral("Copy all")}),
            {}));
    ui.click(ui.button(QStringLiteral("Copy all")));
    EXPECT_EQ(copies, 1);
    // Unlike the copy button of a row, the title's action leaves the sheet open; closing it would
    // be up to the action itself.
    EXPECT_FALSE(route->isClosed());
    ui.click(ui.button(QStringLiteral("Zatvori")));
    EXPECT_TRUE(route->isClosed());
}

// --- The sheets

std::shared_ptr<CertificateInfo> certificate(bool withTin)
{
    // One extension is present in both variants, so a certificate without a TIN still has a
    // non-empty list. The sheet must therefore pick the TIN by its identifier and not by taking
    // whatever extension comes first.
    auto cert = std::make_shared<CertificateInfo>();
    cert->serialNumber = "AB12CD34";
    cert->extensions.push_back({"1.3.6.1.4.1.49952.3.1", "x"});
    if (withTin)
        cert->extensions.push_back({"1.3.6.1.4.1.49952.3.6", "100200300"});
    // The time is half an hour before midnight, so moving it forward by 30 minutes or more would
    // turn the expected 2025-03-05 into 2025-03-06. The date row thus also checks that no such
    // shift takes place.
    cert->notBefore = DateTime::fromFields(2025, 3, 5, 23, 30, 0, 0, true);
    cert->notAfter = DateTime::fromFields(2030, 1, 2, 8, 0, 0, 0, true);
    return cert;
}

TEST(StatusSheetsTest, TheCardInformationSheetShowsTheCertificateAndNaForAMissingTin)
{
    struct Case {
        bool withTin, pin;
        const char* tin;
        const char* pinText;
    };
    // TIN and PIN change together: the first case has both, the second neither. The certificate
    // itself is there in both, so the serial number and the dates must not change.
    for (const Case c : {Case{true, true, "100200300", "PIN ok"}, Case{false, false, "n/a", "PIN is not entered"}}) {
        UiHarness ui;
        AppScreenState state;
        state.isCardPresent = true;
        state.isPinEntered = c.pin;
        state.seCertInfo = certificate(c.withTin);
        Route* route = openTestSheet(ui, buildCardInfoSheet(state));
        EXPECT_EQ(valueOf(infoRowLabelled(route, QStringLiteral("Secure Element"))), QStringLiteral("SE present"));
        EXPECT_EQ(valueOf(infoRowLabelled(route, QStringLiteral("Serial Number"))), QStringLiteral("AB12CD34"));
        EXPECT_EQ(valueOf(infoRowLabelled(route, QStringLiteral("TIN"))), QString::fromLatin1(c.tin));
        QWidget* pinRow = infoRowLabelled(route, QStringLiteral("PIN Status"));
        EXPECT_EQ(valueOf(pinRow), QString::fromLatin1(c.pinText));
        EXPECT_EQ(iconColorIn(pinRow), c.pin ? sheetGreen() : sheetRed());
        // Only the date part is shown; the hours set in the fixture do not appear.
        EXPECT_EQ(valueOf(infoRowLabelled(route, QStringLiteral("Certificate Valid From"))),
                  QStringLiteral("2025-03-05"));
        EXPECT_EQ(valueOf(infoRowLabelled(route, QStringLiteral("Certificate Valid To"))),
                  QStringLiteral("2030-01-02"));
    }
    // Without a certificate only the presence and the PIN rows remain.
    UiHarness ui(QStringLiteral("sr"));
    AppScreenState state;
    state.isCardPresent = true;
    Route* route = openTestSheet(ui, buildCardInfoSheet(state));
    EXPECT_EQ(valueOf(infoRowLabelled(route, QStringLiteral("Sigurnosni Element"))), QStringLiteral("SE prisutan"));
    // A missing certificate removes the row, whereas a certificate without a TIN keeps it and
    // shows n/a. The two cases look different on purpose and must not be merged.
    EXPECT_EQ(infoRowLabelled(route, QStringLiteral("PIB")), nullptr);
    EXPECT_EQ(infoRowLabelled(route, QStringLiteral("Serijski broj")), nullptr);
    EXPECT_EQ(valueOf(infoRowLabelled(route, QStringLiteral("PIN Status"))), QStringLiteral("PIN nije unet"));
}

TEST(StatusSheetsTest, TheReadersSheetCountsInOneWordMarksTheSelectionAndChoosingClosesItFirst)
{
    for (const char* language : {"en", "sr"}) {
        UiHarness ui(QString::fromLatin1(language));
        std::vector<QString> chosen;
        int refreshes = 0;
        // Starts as true so that the check for false further down can pass only if the callback
        // ran and found the route closed.
        bool openWhenChosen = true;
        // Declared before the sheet is built because the callback captures it by reference. It is
        // null until openTestSheet returns, which is early enough since the callback runs only on
        // a later click.
        Route* route = nullptr;
        route = openTestSheet(ui,
                              buildCardReadersSheet(
                                  {"Reader A", "Reader B"}, std::string("Reader B"),
                                  [&](QString name) {
            openWhenChosen = !route->isClosed();
            chosen.push_back(name);
                                  },
                                  [&refreshes] { ++refreshes; }));
        // The noun keeps one form whatever the number, so two readers still give "2 reader
        // connected", and likewise in Serbian.
        EXPECT_TRUE(UiHarness::visibleText(route).contains(tr(ui, "2 reader connected", "2 čitač povezan")));
        const auto entries = route->findChildren<QRadioButton*>();
        ASSERT_EQ(entries.size(), 2);
        EXPECT_FALSE(entries[0]->isChecked());
        EXPECT_TRUE(entries[1]->isChecked());
        // The selected reader is marked twice, by the checked button and by bold type, and the
        // other one by neither.
        EXPECT_EQ(entries[1]->font().weight(), QFont::Bold);
        EXPECT_EQ(entries[0]->font().weight(), QFont::Normal);

        // Refreshing only calls the callback. The sheet stays open with the entries it was built
        // from, here still two, because the reader list was passed in as a value and nothing in
        // this test supplies a new one.
        ui.click(ui.button(tr(ui, "Refresh Readers", "Osveži Čitače")));
        EXPECT_EQ(refreshes, 1);
        EXPECT_FALSE(route->isClosed());
        EXPECT_EQ(route->findChildren<QRadioButton*>().size(), 2);

        // This pointer was taken before the refresh. A sheet that rebuilt its entries on refresh
        // would leave it pointing at a deleted button.
        ui.click(entries[0]);
        EXPECT_TRUE(route->isClosed());
        EXPECT_FALSE(openWhenChosen);
        // Comparing the whole list also proves that the callback ran once, and with the reader
        // clicked and not the one selected before.
        EXPECT_EQ(chosen, std::vector<QString>{QStringLiteral("Reader A")});
    }
}

TEST(StatusSheetsTest, TheAuditSheetShowsNaWithoutAmountTheResetOnlyWhenKnownAndTimeForAudit)
{
    UiHarness ui;
    // The two missing values are handled differently: without an amount the row stays and reads
    // N/A, without a reset time the row is left out.
    Route* route = openTestSheet(ui, buildAuditInfoSheet(std::nullopt, true, std::nullopt));
    EXPECT_EQ(valueOf(infoRowLabelled(route, QStringLiteral("Amount"))), QStringLiteral("N/A"));
    EXPECT_EQ(infoRowLabelled(route, QStringLiteral("Last limit reset")), nullptr);
    // The status line has no label to search by, so it is found by its object name.
    auto* status = route->findChild<QWidget*>(QStringLiteral("statusLine"));
    EXPECT_TRUE(UiHarness::visibleText(status).contains(QStringLiteral("Time for audit")));
    EXPECT_EQ(iconColorIn(status), sheetOrange());
    route->close();

    // The opposite input: both values known and no audit due, which turns the status to Ok in
    // green.
    route = openTestSheet(
        ui, buildAuditInfoSheet(QStringLiteral("12.50 / 1000.0"), false, QStringLiteral("05.03.2026. 14:07")));
    EXPECT_EQ(valueOf(infoRowLabelled(route, QStringLiteral("Amount"))), QStringLiteral("12.50 / 1000.0"));
    EXPECT_EQ(valueOf(infoRowLabelled(route, QStringLiteral("Last limit reset"))), QStringLiteral("05.03.2026. 14:07"));
    status = route->findChild<QWidget*>(QStringLiteral("statusLine"));
    EXPECT_TRUE(UiHarness::visibleText(status).contains(QStringLiteral("Ok")));
    EXPECT_EQ(iconColorIn(status), sheetGreen());
}

TEST(StatusSheetsTest, SetupStepsStrikeThroughWhatIsDoneAndNumberTheRest)
{
    UiHarness ui;
    // With both flags true the first two of three steps are done, and only loading the tax
    // configuration is left.
    Route* route = openTestSheet(ui, buildNotConfiguredSheet(/*isInitialized=*/true, /*isPinEntered=*/true));
    const auto steps = route->findChildren<QWidget*>(QStringLiteral("setupStep"));
    ASSERT_EQ(steps.size(), 3);
    const char* texts[] = {"PIN code entered", "Environment initialized",
                           "Load tax configuration (automatic with internet, or via Install Commands)"};
    for (int i = 0; i < 3; ++i) {
        auto* text = steps[i]->findChild<QLabel*>(QStringLiteral("stepText"));
        auto* circle = steps[i]->findChild<QLabel*>(QStringLiteral("stepCircle"));
        EXPECT_EQ(text->text(), QString::fromLatin1(texts[i]));
        EXPECT_EQ(text->font().strikeOut(), i < 2);
        // A finished step loses its number but still counts, so the one remaining step shows 3 and
        // not 1.
        EXPECT_EQ(circle->text(), i < 2 ? QString() : QStringLiteral("3"));
    }
    route->close();

    // The other sheet has two steps, and without a PIN the first is open: it keeps its number and
    // its done property is false.
    route = openTestSheet(ui, buildNotInitializedSheet(false));
    const auto initSteps = route->findChildren<QWidget*>(QStringLiteral("setupStep"));
    ASSERT_EQ(initSteps.size(), 2);
    EXPECT_EQ(initSteps[0]->findChild<QLabel*>(QStringLiteral("stepText"))->text(),
              QStringLiteral("Enter PIN code for the smart card"));
    EXPECT_EQ(initSteps[0]->findChild<QLabel*>(QStringLiteral("stepCircle"))->text(), QStringLiteral("1"));
    EXPECT_FALSE(initSteps[0]->property("done").toBool());
}

TEST(StatusSheetsTest, TheSdcServiceSheetShowsTheAddressOfTheBestReachAndCopiesEither)
{
    // firstLabel and firstValue describe the upper address row. secondRow tells whether a further
    // row with the local address is expected below it.
    struct Case {
        const char* language;
        bool internet, lan;
        const char* firstLabel;
        const char* firstValue;
        bool secondRow;
        const char* status;
    };
    // Internet reach wins over LAN reach: the last case has both and gets the network label. With
    // neither, the network address is not shown although it was passed in, and the local address
    // takes the first row alone.
    const Case cases[] = {
        {"en", true, false, "Network URL", "http://192.0.2.7:8080", true, "Running"},
        {"en", false, true, "LAN URL", "http://192.0.2.7:8080", true, "Running"},
        {"en", false, false, "Local URL", "http://127.0.0.1:8080", false, "Running"},
        {"sr", true, true, "Mrežna adresa", "http://192.0.2.7:8080", true, "Pokrenut"},
    };
    for (const Case& c : cases) {
        // A click on copy closes the sheet, so each address row is tried in a harness of its own.
        // Cases without a second row skip the second round.
        for (bool copySecond : {false, true}) {
            if (copySecond && !c.secondRow)
                continue;
            UiHarness ui(QString::fromLatin1(c.language));
            Route* route = openTestSheet(ui,
                                         buildSdcServiceSheet(true, QStringLiteral("http://192.0.2.7:8080"),
                                                              QStringLiteral("http://127.0.0.1:8080"), c.internet,
                                                              c.lan));
            EXPECT_EQ(valueOf(infoRowLabelled(route, QStringLiteral("Status"))), QString::fromUtf8(c.status));
            QWidget* first = infoRowLabelled(route, QString::fromUtf8(c.firstLabel));
            ASSERT_NE(first, nullptr) << c.firstLabel;
            EXPECT_EQ(valueOf(first), QString::fromLatin1(c.firstValue));
            const auto rows = route->findChildren<QWidget*>(QStringLiteral("infoRow"));
            // The status row counts too, so one address gives 2 rows and two addresses give 3,
            // with the local address at index 2. The ASSERT guards that index.
            ASSERT_EQ(rows.size(), c.secondRow ? 3 : 2);
            QWidget* copied = copySecond ? rows[2] : first;
            if (copySecond) {
                EXPECT_EQ(valueOf(rows[2]), QStringLiteral("http://127.0.0.1:8080"));
            }
            ui.click(copyButtonOf(copied));
            EXPECT_TRUE(route->isClosed());
            // The row's value is read after the sheet has closed, so its widgets must still exist
            // at this point.
            EXPECT_EQ(QApplication::clipboard()->text(), valueOf(copied));
            EXPECT_EQ(ui.navigator().snackText(), tr(ui, "Copied to clipboard", "Kopirano u clipboard"));
        }
    }
}

TEST(StatusSheetsTest, AStoppedServerReadsNotRunningWithoutAnAddressToCopy)
{
    for (const char* language : {"en", "sr"}) {
        UiHarness ui(QString::fromLatin1(language));
        // Without a server the address row stays, under the local label, and carries an
        // explanation in place of an address. An explanation is not worth copying, so the button
        // is missing.
        Route* route = openTestSheet(ui, buildSdcServiceSheet(false, std::nullopt, std::nullopt, false, false));
        QWidget* status = infoRowLabelled(route, QStringLiteral("Status"));
        EXPECT_EQ(valueOf(status), tr(ui, "Not Running", "Nije pokrenut"));
        EXPECT_EQ(iconColorIn(status), sheetRed());
        QWidget* address = infoRowLabelled(route, tr(ui, "Local URL", "Lokalna adresa"));
        EXPECT_EQ(valueOf(address), tr(ui, "Service not running", "Servis nije pokrenut"));
        EXPECT_EQ(copyButtonOf(address), nullptr);
        EXPECT_EQ(route->findChildren<QWidget*>(QStringLiteral("infoRow")).size(), 2);
    }
    // Running but without a local address to show: nothing to copy either.
    UiHarness ui;
    // The missing address alone is enough for the placeholder, even though the running flag is
    // true.
    Route* route = openTestSheet(ui, buildSdcServiceSheet(true, std::nullopt, std::nullopt, false, false));
    QWidget* address = infoRowLabelled(route, QStringLiteral("Local URL"));
    EXPECT_EQ(valueOf(address), QStringLiteral("Service not running"));
    EXPECT_EQ(copyButtonOf(address), nullptr);
}

TEST(StatusSheetsTest, Gallery)
{
    forEachLook([](UiHarness& ui) {
        AppScreenState state;
        state.isCardPresent = true;
        state.isPinEntered = true;
        state.seCertInfo = certificate(true);
        const QString rates = QStringLiteral("VAT (20.0000%) | Ђ\nVAT (10.0000%) | Е\nNo VAT (0.0000%) | Г\n");
        const QString environment = QStringLiteral(
            "Organization: \nTaxCore Sandbox\n\nTime Zone: \nEurope/Belgrade\n\nEnvironment: Sandbox\nNTP Server: "
            "pool.ntp.org\n");
        ui.allowEnglish(environment); // its headings are English in both languages
        // All the sheets are built before the first one is opened, but inside the look's function,
        // so their texts and colours belong to the current language and theme. The empty callbacks
        // are fine because nothing is clicked here.
        const std::pair<const char*, QWidget*> sheets[] = {
            {"sheet-card-readers",
             buildCardReadersSheet({"ACS ACR39U", "Gemalto PC Twin"}, std::string("ACS ACR39U"), {}, {})},
            {"sheet-card-info", buildCardInfoSheet(state)},
            {"sheet-audit-info",
             buildAuditInfoSheet(QStringLiteral("12.50 / 1000000.0"), true, QStringLiteral("05.03.2026. 14:07"))},
            {"sheet-environment", buildEnvironmentSheet(environment)},
            {"sheet-tax-rates", buildTaxRatesSheet(rates, QStringLiteral("01.01.2026. 00:00"))},
            {"sheet-not-initialized", buildNotInitializedSheet(true)},
            {"sheet-not-configured", buildNotConfiguredSheet(false, true)},
            {"sheet-sdc-service",
             buildSdcServiceSheet(true, QStringLiteral("http://192.0.2.7:8080"),
                                  QStringLiteral("http://127.0.0.1:8080"), true, false)},
            {"sheet-sdc-service-stopped", buildSdcServiceSheet(false, std::nullopt, std::nullopt, false, false)},
        };
        for (const auto& [name, sheet] : sheets) {
            // Each sheet is closed and pumped away before the next opens, so a picture never
            // contains two of them.
            Route* route = openTestSheet(ui, sheet);
            ui.grab(QString::fromLatin1(name));
            route->close();
            ui.pump();
        }
    });
}

} // namespace
} // namespace orvane::test
