/*
 * Checks the status panel by publishing an AppScreenState, letting the panel catch up and then
 * reading the rows' texts, colours, spinner and environment badge. Clicks on the rows are judged
 * by what they bring: a sheet or dialog as the top route, a snack, or a call to the backend. What
 * a row shows comes from the published state, while the audit time, environment text and tax rates
 * in the sheets come from the fake backend. Most tests start from cardState() and change just the
 * fields they examine.
 */
#include "ui/StatusTestSupport.h"
#include "ui/screens/Screens.h"
#include "ui/screens/status/AppStatus.h"
#include "ui/shell/Layout.h"
#include "ui/shell/Theme.h"
#include "ui/widgets/ProgressSpinner.h"

#include <QRadioButton>
#include <QToolButton>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using namespace ui;

// Any language but "sr" gets the English text. The expected words are written out in the tests
// rather than taken from the program's own text table, so a wrong entry there is noticed.
QString tr(const UiHarness& ui, const char* en, const char* sr)
{
    return QString::fromUtf8(ui.languageName() == QLatin1String("sr") ? sr : en);
}

// fromRgba reads the number as 0xAARRGGBB and keeps the alpha, here FF for fully opaque. Expected
// on rows whose condition is met, and on the production badge.
QColor teal()
{
    return QColor::fromRgba(0xFF26A69A);
}
// Expected on rows where something is missing: no reader, no card or a card not initialised.
QColor red()
{
    return QColor::fromRgba(0xFFFF5252);
}
// Expected on the amount row when an audit is due, and on the sandbox badge.
QColor orange()
{
    return QColor::fromRgba(0xFFFF9800);
}

// The badge test varies the first OID to get different environments. The second extension carries
// a value that the secure element sheet has to show. Passing std::nullopt gives a certificate
// without a serial number.
std::shared_ptr<CertificateInfo> certificate(const char* firstOid, std::optional<std::string> serial = "AB12CD34")
{
    auto cert = std::make_shared<CertificateInfo>();
    cert->serialNumber = std::move(serial);
    cert->extensions.push_back({firstOid, "value"});
    cert->extensions.push_back({"1.3.6.1.4.1.49952.3.6", "100200300"});
    return cert;
}

// A readable card with nothing done on it yet: audit, PIN, initialisation and configuration keep
// their defaults, and a test sets only the flags it is about.
AppScreenState cardState()
{
    AppScreenState s;
    s.readers = {"ACS ACR39U"};
    s.selectedReader = "ACS ACR39U";
    s.isCardPresent = true;
    s.seCertInfo = certificate("1.3.6.1.4.1.49952.3.1");
    s.amount = "12.5 / 1000000.0";
    return s;
}

// The panel as the Home tab shows it, following the harness' state manager.
struct Panel {
    // Makes the panel the root page of the harness. Only a reference is kept, so the harness must
    // be declared before the Panel and outlive it.
    explicit Panel(UiHarness& harness) : ui(harness)
    {
        ui.setRootPage(createAppStatus());
        status = qobject_cast<AppStatus*>(ui.navigator().rootPage());
    }
    // Replaces the whole state, so a field not set in the argument falls back to its default.
    // Tests therefore keep one state and alter it between calls. The pump lets the panel take the
    // change in before anything is read.
    void publish(const AppScreenState& state)
    {
        ui.state().replaceState(state);
        ui.pump();
    }
    // The five rows that need a card. The reader row is left out because it has its own behaviour
    // without one.
    std::vector<StatusRow*> cardRows() const
    {
        return {status->secureElementRow(), status->amountRow(), status->pinRow(), status->initializedRow(),
                status->configuredRow()};
    }
    UiHarness& ui;
    AppStatus* status = nullptr;
};

TEST(StatusPanelTest, TheReaderRowTellsTheReadersAndOffersARefreshOnlyWithoutAny)
{
    for (const char* language : {"en", "sr"}) {
        UiHarness ui(QString::fromLatin1(language));
        // Nothing is published yet, so the first checks see the harness's initial state, which has
        // no readers.
        Panel panel(ui);
        ASSERT_NE(panel.status, nullptr);
        StatusRow* row = panel.status->readerRow();
        auto* refresh = row->findChild<QToolButton*>(QStringLiteral("refreshReadersButton"));

        EXPECT_EQ(row->text(), tr(ui, "No readers detected", "Nema detektovanih čitača"));
        EXPECT_EQ(row->fillColor(), red());
        // isVisibleTo asks whether the button would show if the row did, so the answer does not
        // depend on the window being on screen.
        EXPECT_TRUE(refresh->isVisibleTo(row));
        EXPECT_EQ(refresh->toolTip(), tr(ui, "Refresh Readers", "Osveži Čitače"));
        ui.click(refresh);
        EXPECT_EQ(ui.backend().callCount("listReaders"), 1);
        // Without readers there is nothing to choose from: a tap opens no sheet and repeats the
        // row's text as a snack.
        ui.click(row);
        EXPECT_EQ(ui.topRoute(), nullptr);
        EXPECT_EQ(ui.navigator().snackText(), tr(ui, "No readers detected", "Nema detektovanih čitača"));

        AppScreenState s;
        s.readers = {"R1", "R2"};
        panel.publish(s);
        // Two readers but none selected: the row says that one is connected and leaves out the
        // name. Selecting R2 adds it.
        EXPECT_EQ(row->text(), tr(ui, "Reader connected", "Čitač povezan"));
        EXPECT_EQ(row->fillColor(), teal());
        EXPECT_FALSE(refresh->isVisibleTo(row));
        s.selectedReader = "R2";
        panel.publish(s);
        EXPECT_EQ(row->text(), tr(ui, "Reader connected: R2", "Čitač povezan: R2"));

        // A name too long for two lines is cut with an ellipsis on the second.
        std::string longName;
        // Eighty times seven characters make a name of 560, far more than two lines hold.
        for (int i = 0; i < 80; ++i)
            longName += "Reader ";
        s.readers = {longName};
        s.selectedReader = longName;
        panel.publish(s);
        auto* shown = row->findChild<QLabel*>(QStringLiteral("statusRowText"));
        // text() keeps the full name, while the label inside the row holds the shortened text
        // ending in the ellipsis character.
        EXPECT_TRUE(row->text().endsWith(QString::fromStdString(longName)));
        EXPECT_TRUE(shown->text().endsWith(QChar(0x2026)));
        // At most two lines high, with 4 pixels to spare; a line spacing of 17, for example,
        // allows 38.
        EXPECT_LE(shown->height(), 2 * shown->fontMetrics().lineSpacing() + 4);
    }
}

// The two actions of the sheet differ in what follows: refreshing lists the readers and leaves the
// sheet open, choosing one passes it to the backend and closes the sheet.
TEST(StatusPanelTest, TheReaderRowOpensTheReadersSheetWhoseChoiceSelectsAndWhoseRefreshLists)
{
    UiHarness ui;
    Panel panel(ui);
    AppScreenState s;
    s.readers = {"R1", "R2"};
    s.selectedReader = "R1";
    panel.publish(s);
    ui.click(panel.status->readerRow());
    Route* route = ui.topRoute();
    ASSERT_NE(route, nullptr);
    EXPECT_TRUE(route->options().tags & kAboutCard);
    ui.click(ui.button(QStringLiteral("Refresh Readers"), route));
    EXPECT_EQ(ui.backend().callCount("listReaders"), 1);
    EXPECT_FALSE(route->isClosed());
    // Index 1 is the second reader, R2; R1 was already selected when the sheet opened.
    ui.click(route->findChildren<QRadioButton*>().at(1));
    EXPECT_TRUE(route->isClosed());
    EXPECT_EQ(ui.backend().selectedReaders, std::vector<std::string>{"R2"});
}

TEST(StatusPanelTest, WithoutACardEveryRowButTheReaderSaysSoAndAnUnsupportedCardShowsItsDialog)
{
    for (const char* language : {"en", "sr"}) {
        UiHarness ui(QString::fromLatin1(language));
        Panel panel(ui);
        AppScreenState absent;
        absent.readers = {"R1"};
        panel.publish(absent);
        for (StatusRow* row : panel.cardRows()) {
            // Otherwise the text left by the row before would satisfy the check, even if this tap
            // brought no snack.
            ui.advance(std::chrono::seconds(5)); // the previous snack is gone
            ui.click(row);
            EXPECT_EQ(ui.topRoute(), nullptr) << row->text().toStdString();
            EXPECT_EQ(ui.navigator().snackText(), tr(ui, "Card not present", "Kartica nije prisutna"));
        }

        AppScreenState unsupported = cardState();
        // The card is present and has a certificate and an amount, so this shows that the
        // unsupported flag comes before the sheets the rows would open.
        unsupported.isCardUnsupported = true;
        panel.publish(unsupported);
        for (StatusRow* row : panel.cardRows()) {
            ui.click(row);
            Route* route = ui.topRoute();
            ASSERT_NE(route, nullptr);
            EXPECT_TRUE(UiHarness::visibleText(route).contains(tr(ui, "Card not supported", "Kartica nije podržana")));
            // Closed and pumped within the loop, so that the next row is judged by a route of its
            // own and not by this one.
            route->close();
            ui.pump();
        }
        EXPECT_EQ(ui.backend().callCount("listReaders"), 0);
    }
}

// An audit that is due turns only the amount row orange; the secure element row depends on the
// card's presence alone and stays teal.
TEST(StatusPanelTest, TheSecureElementAndAmountRowsShowTheCardAndTheAuditState)
{
    struct Case {
        bool present, audit;
        std::optional<std::string> serial;
        const char* seText;
        const char* amountText;
        QColor amountColor;
    };
    // In the first row the state still holds a certificate and an amount, but without a card
    // neither may be shown. In the last, the missing serial number takes its brackets with it and
    // leaves the space at the end.
    const Case cases[] = {
        {false, false, "AB12CD34", "Secure Element", "Amount", red()},
        {true, false, "AB12CD34", "SE present (AB12CD34)", "Amount: 12.5 / 1000000.0", teal()},
        {true, true, std::nullopt, "SE present ", "Amount: 12.5 / 1000000.0", orange()},
    };
    UiHarness ui;
    Panel panel(ui);
    for (const Case& c : cases) {
        AppScreenState s = cardState();
        s.isCardPresent = c.present;
        s.isAuditRequired = c.audit;
        s.seCertInfo = certificate("1.3.6.1.4.1.49952.3.1", c.serial);
        panel.publish(s);
        EXPECT_EQ(panel.status->secureElementRow()->text(), QString::fromLatin1(c.seText));
        EXPECT_EQ(panel.status->secureElementRow()->fillColor(), c.present ? teal() : red());
        EXPECT_EQ(panel.status->amountRow()->text(), QString::fromLatin1(c.amountText));
        EXPECT_EQ(panel.status->amountRow()->fillColor(), c.amountColor);
    }
    // A present card without an amount yet reads the prefix alone.
    AppScreenState s = cardState();
    s.amount.reset();
    panel.publish(s);
    EXPECT_EQ(panel.status->amountRow()->text(), QStringLiteral("Amount: "));
}

// Goes through the sheets three times: before initialisation, after it, and once the backend has
// nothing left to tell.
TEST(StatusPanelTest, TheRowsOfACardOpenTheirSheetsWithTheValuesOfTheMoment)
{
    UiHarness ui;
    ui.backend().lastLimitReset = QStringLiteral("05.03.2026. 14:07");
    ui.backend().environmentText = "Organization: \nTaxCore\n";
    ui.backend().rates = RatesInForce{QStringLiteral("VAT (20.0000%) | A\n"), QStringLiteral("01.01.2026. 00:00")};
    Panel panel(ui);
    AppScreenState s = cardState();
    s.isAuditRequired = true;
    panel.publish(s);

    // Reads the text before closing the sheet, and closes it so that the next tap starts with none
    // open. If no sheet came, the result is empty and the caller's contains() check fails instead
    // of the test crashing.
    const auto openAndRead = [&](StatusRow* row) {
        ui.click(row);
        Route* route = ui.topRoute();
        const QString text = route ? UiHarness::visibleText(route) : QString();
        if (route) {
            EXPECT_TRUE(route->options().tags & kAboutCard);
            route->close();
        }
        ui.pump();
        return text;
    };
    EXPECT_TRUE(openAndRead(panel.status->secureElementRow()).contains(QStringLiteral("100200300")));
    const QString audit = openAndRead(panel.status->amountRow());
    EXPECT_TRUE(audit.contains(QStringLiteral("05.03.2026. 14:07")));
    EXPECT_TRUE(audit.contains(QStringLiteral("Time for audit")));
    // The backend already has an environment text and rates, but the state's flags decide: until
    // they are set, these two sheets only say what is missing.
    EXPECT_TRUE(openAndRead(panel.status->initializedRow()).contains(QStringLiteral("Not Initialized")));
    EXPECT_TRUE(openAndRead(panel.status->configuredRow()).contains(QStringLiteral("Not Configured")));

    s.isInitialized = true;
    s.isConfigured = true;
    s.isPinEntered = true;
    panel.publish(s);
    EXPECT_EQ(panel.status->pinRow()->text(), QStringLiteral("PIN entered - OK"));
    EXPECT_EQ(panel.status->initializedRow()->text(), QStringLiteral("Initialized"));
    EXPECT_EQ(panel.status->configuredRow()->text(), QStringLiteral("Configured"));
    // The line break inside the environment text has to reach the sheet unchanged.
    EXPECT_TRUE(openAndRead(panel.status->initializedRow()).contains(QStringLiteral("Organization: \nTaxCore")));
    const QString rates = openAndRead(panel.status->configuredRow());
    EXPECT_TRUE(rates.contains(QStringLiteral("VAT (20.0000%) | A")));
    EXPECT_TRUE(rates.contains(QStringLiteral("01.01.2026. 00:00")));

    // Nothing readable behind a configured card: the sheets still open and say N/A.
    ui.backend().environmentText.reset();
    ui.backend().rates.reset();
    // No state was published after the reset, so the sheets must ask the backend when they open
    // rather than show values kept from before.
    EXPECT_TRUE(openAndRead(panel.status->initializedRow()).contains(QStringLiteral("N/A")));
    EXPECT_TRUE(openAndRead(panel.status->configuredRow()).contains(QStringLiteral("N/A")));
}

// The row counts as busy only while isInitializing is set and the running operation is the card
// initialisation. The end of the test takes away one condition at a time.
TEST(StatusPanelTest, TheInitialisedRowFollowsTheProgressOfTheCardInitialisationAndIgnoresTaps)
{
    UiHarness ui;
    Panel panel(ui);
    AppScreenState s = cardState();
    s.isInitializing = true;
    s.loadingOperation = LoadingOperation::cardInitialization;
    s.progress = 0.4;
    panel.publish(s);
    StatusRow* row = panel.status->initializedRow();
    EXPECT_TRUE(row->isOperationRunning());
    EXPECT_TRUE(row->spinner()->isVisibleTo(row));
    EXPECT_EQ(row->spinner()->value(), 0.4);
    // While busy the row is a faint teal, although the card is not initialised and the row would
    // otherwise be red. The text does not change.
    EXPECT_EQ(row->fillColor(), withOpacity(teal(), 0.3));
    EXPECT_EQ(row->text(), QStringLiteral("Not Initialized"));
    // The tap has to be without effect while the operation runs; the same tap opens the sheet at
    // the end of the test.
    ui.click(row);
    EXPECT_EQ(ui.topRoute(), nullptr);

    // The other rows stay tappable; the PIN row's own kind is not running.
    EXPECT_FALSE(panel.status->pinRow()->isOperationRunning());
    ui.click(panel.status->configuredRow());
    ASSERT_NE(ui.topRoute(), nullptr);
    ui.topRoute()->close();
    ui.pump();

    s.progress = 0.75;
    panel.publish(s);
    EXPECT_EQ(row->spinner()->value(), 0.75);
    s.progress.reset();
    panel.publish(s);
    EXPECT_EQ(row->spinner()->value(), std::nullopt); // turning without a fraction

    // Another kind of operation, or none running, leaves the row as it is.
    s.loadingOperation = LoadingOperation::invoiceSigning;
    panel.publish(s);
    EXPECT_FALSE(row->isOperationRunning());
    // The other half of the condition: the right kind of operation, but isInitializing is off.
    s.loadingOperation = LoadingOperation::cardInitialization;
    s.isInitializing = false;
    panel.publish(s);
    EXPECT_FALSE(row->isOperationRunning());
    EXPECT_FALSE(row->spinner()->isVisibleTo(row));
    EXPECT_EQ(row->fillColor(), red());
    ui.click(row);
    EXPECT_NE(ui.topRoute(), nullptr);
}

// The environment follows from the certificate's OID: the same one gives PRODUCTION in English and
// PRODUKCIJA in Serbian, and one that is not known gives no badge at all.
TEST(StatusPanelTest, TheEnvironmentBadgeNamesAKnownEnvironmentInCapitals)
{
    struct Case {
        const char* language;
        const char* oid;
        const char* badge; // null: no badge
        QColor color;
    };
    // An invalid QColor stands for the theme's own onSurfaceVariant, which can only be looked up
    // once the harness has set a theme.
    const Case cases[] = {
        {"en", "1.3.6.1.4.1.49952.3.1", "PRODUCTION", teal()}, {"sr", "1.3.6.1.4.1.49952.3.1", "PRODUKCIJA", teal()},
        {"en", "1.3.6.1.4.1.49952.5.2", "SANDBOX", orange()},  {"sr", "1.3.6.1.4.1.49952.1.2", "INTERNO", QColor()},
        {"en", "1.3.6.1.4.1.49952.9.1", nullptr, QColor()},
    };
    for (const Case& c : cases) {
        UiHarness ui(QString::fromLatin1(c.language));
        Panel panel(ui);
        AppScreenState s = cardState();
        s.seCertInfo = certificate(c.oid);
        panel.publish(s);
        QLabel* badge = panel.status->environmentBadge();
        if (!c.badge) {
            EXPECT_EQ(badge, nullptr);
            continue;
        }
        ASSERT_NE(badge, nullptr) << c.oid;
        EXPECT_EQ(badge->text(), QString::fromLatin1(c.badge));
        const QColor expected = c.color.isValid() ? c.color : ThemeManager::current().scheme.onSurfaceVariant;
        // The colour is read from a dynamic property. If the property were missing, value() would
        // give an invalid colour and the comparison would fail.
        EXPECT_EQ(badge->property("badgeColor").value<QColor>(), expected);
        // The badge goes with the card.
        AppScreenState gone = s;
        // The certificate stays in the state, so the badge must depend on the card's presence too.
        // It is asked for again after publishing, since the earlier pointer may no longer be
        // valid.
        gone.isCardPresent = false;
        panel.publish(gone);
        EXPECT_EQ(panel.status->environmentBadge(), nullptr);
    }
}

// The titles are found by object name, so a new section with that name must be added to the list
// below, in its place.
TEST(StatusPanelTest, TheSectionTitlesTakeTheMediumTitleSize)
{
    UiHarness ui;
    Panel panel(ui);
    panel.publish(cardState());
    std::vector<QString> titles;
    for (QLabel* title : panel.status->findChildren<QLabel*>(QStringLiteral("sectionTitle"))) {
        titles.push_back(title->text());
        // pointSizeF() gives -1 for a font sized in pixels, so this also requires the size to be
        // set in points.
        EXPECT_DOUBLE_EQ(title->font().pointSizeF(), titlePointSize(LabelSize::medium)) << title->text().toStdString();
        EXPECT_EQ(title->font().weight(), QFont::Medium);
    }
    EXPECT_EQ(titles,
              (std::vector<QString>{QStringLiteral("Service Status"), QStringLiteral("Smart Card"),
                                    QStringLiteral("Environment")}));
}

// Three pictures for each look, taken from one panel: no card, a card that is ready, and an
// initialisation under way.
TEST(StatusPanelTest, Gallery)
{
    forEachLook([](UiHarness& ui) {
        Panel panel(ui);
        AppScreenState none;
        panel.publish(none);
        ui.grab(QStringLiteral("status-panel-no-card"));

        AppScreenState ready = cardState();
        ready.isPinEntered = true;
        ready.isInitialized = true;
        ready.isConfigured = true;
        panel.publish(ready);
        ui.grab(QStringLiteral("status-panel-card-pin"));

        // Puts the orange amount row, the spinner at 0.6 and a badge from another OID into a
        // single picture.
        AppScreenState initialising = cardState();
        initialising.seCertInfo = certificate("1.3.6.1.4.1.49952.5.1");
        initialising.isPinEntered = true;
        initialising.isAuditRequired = true;
        initialising.isInitializing = true;
        initialising.loadingOperation = LoadingOperation::cardInitialization;
        initialising.progress = 0.6;
        panel.publish(initialising);
        ui.grab(QStringLiteral("status-panel-initialising"));
    });
}

} // namespace
} // namespace orvane::test
