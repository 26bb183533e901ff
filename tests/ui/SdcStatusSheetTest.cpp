/*
 * Checks the SDC status sheet from two sides: the plain text copyText makes from a StatusInfo, and
 * the rows the opened sheet shows. fullStatus supplies a record with every field filled, a default
 * StatusInfo one with empty fields, and openStatus puts either on the harness's navigator. Rows
 * are looked up by their translated label, then their value, icon colour and copy button are
 * compared. The later tests follow a copy to the clipboard, and showSdcStatus from the backend
 * read to the open sheet.
 */
#include "ui/screens/status_sheet/SdcStatusSheet.h"
#include "ui/StatusTestSupport.h"
#include "ui/screens/Screens.h"
#include "ui/widgets/InfoSheet.h"

#include "fiscal/StatusInfo.h"

#include "support/RunTask.h"

#include <QApplication>
#include <QClipboard>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using namespace ui;

StatusInfo fullStatus()
{
    // The two flags differ so that both Yes and No appear in one text. The general codes have two
    // entries to show the comma between them, the manufacturer codes a single one without it.
    StatusInfo s;
    s.make = "Quenvik LLC";
    s.model = "Orvane";
    s.deviceSerialNumber = "01-0001-AB12CD34";
    s.uid = "AB12CD34";
    s.protocolVersion = "1.0.0.0";
    s.secureElementVersion = "3.2.5";
    s.hardwareVersion = "1.0.0.0";
    s.softwareVersion = "3.0.0";
    s.isPinRequired = true;
    s.auditRequired = false;
    s.lastInvoiceNumber = "AB12CD34-AB12CD34-42";
    s.sdcDateTime = "2026-03-05T14:07:00.000+01:00";
    s.taxCoreApi = "https://api.sandbox.example";
    s.supportedLanguages = {"sr-Cyrl-RS", "en-US"};
    s.mssc = {"1300"};
    s.gsc = {9999, 2110};
    return s;
}

// The sheet on the navigator, opened as the Actions menu does.
Route* openStatus(UiHarness& ui, const StatusInfo& status)
{
    // Spawned and not run to completion, because the caller inspects the sheet while it is open.
    // After the pump, a null return means that no route was opened.
    spawn(AppDialogs::showSdcStatusSheet(status), "test", "test");
    ui.pump();
    return ui.topRoute();
}

TEST(SdcStatusSheetTest, TheCopiedTextListsEveryRowInTheWindowsLanguage)
{
    // Not used by name, but it must be alive during the call: copyText takes no language argument
    // and follows the window's language, which is English here.
    UiHarness en;
    // The title and 16 rows joined by newlines, with none after the last row. Code lists and
    // languages are joined with a comma and a space, and the date keeps its offset exactly as
    // received.
    EXPECT_EQ(SdcStatusSheet::copyText(fullStatus()),
              QStringLiteral("SDC Status\n"
                             "Manufacturer: Quenvik LLC\n"
                             "Model: Orvane\n"
                             "Device Serial Number (MRC): 01-0001-AB12CD34\n"
                             "Device UID: AB12CD34\n"
                             "Protocol Version: 1.0.0.0\n"
                             "SE Version: 3.2.5\n"
                             "Hardware Version: 1.0.0.0\n"
                             "Software Version: 3.0.0\n"
                             "PIN Required: Yes\n"
                             "Audit Required: No\n"
                             "Last Invoice Number: AB12CD34-AB12CD34-42\n"
                             "SDC Date/Time: 2026-03-05T14:07:00.000+01:00\n"
                             "TaxCore API: https://api.sandbox.example\n"
                             "Supported Languages: sr-Cyrl-RS, en-US\n"
                             "Manufacturer Status Codes: 1300\n"
                             "General Status Codes: 9999, 2110"));
}

TEST(SdcStatusSheetTest, EmptyTextsReadUnknownOrNoneAndEmptyCodeListsLeaveNoLine)
{
    for (const char* language : {"en", "sr"}) {
        UiHarness ui(QString::fromLatin1(language));
        const bool sr = ui.languageName() == QLatin1String("sr");
        StatusInfo s;
        // Both flags are the reverse of those in fullStatus, so between the tests each flag is
        // seen with both answers. All other fields stay empty.
        s.isPinRequired = false;
        s.auditRequired = true;
        const QString text = SdcStatusSheet::copyText(s);
        const QStringList lines = text.split(QLatin1Char('\n'));
        // The full text has 17 lines; the two empty code lists drop theirs, which leaves the title
        // and 14 rows. This is an ASSERT because the indexes below go up to 14 and would run past
        // a shorter list.
        ASSERT_EQ(lines.size(), 15);
        EXPECT_EQ(lines[0], QStringLiteral("SDC Status"));
        EXPECT_EQ(lines[1], QString::fromUtf8(sr ? "Proizvođač: Nepoznato" : "Manufacturer: Unknown"));
        EXPECT_EQ(lines[9], QString::fromUtf8(sr ? "PIN potreban: Ne" : "PIN Required: No"));
        EXPECT_EQ(lines[10], QString::fromUtf8(sr ? "Revizija potrebna: Da" : "Audit Required: Yes"));
        EXPECT_EQ(lines[11], QString::fromUtf8(sr ? "Poslednji broj računa: Nema" : "Last Invoice Number: None"));
        EXPECT_EQ(lines[13], QString::fromUtf8(sr ? "TaxCore API: Nepoznato" : "TaxCore API: Unknown"));
        EXPECT_EQ(lines[14], QString::fromUtf8(sr ? "Podržani jezici: Nema" : "Supported Languages: None"));

        // The same record as a sheet: the rows for empty code lists must be absent here too, not
        // shown with a placeholder.
        Route* route = openStatus(ui, s);
        ASSERT_NE(route, nullptr);
        EXPECT_EQ(
            infoRowLabelled(route, QString::fromUtf8(sr ? "Statusni kodovi proizvođača" : "Manufacturer Status Codes")),
            nullptr);
        EXPECT_EQ(infoRowLabelled(route, QString::fromUtf8(sr ? "Opšti statusni kodovi" : "General Status Codes")),
                  nullptr);
        QWidget* last = infoRowLabelled(route, QString::fromUtf8(sr ? "Poslednji broj računa" : "Last Invoice Number"));
        EXPECT_EQ(valueOf(last), QString::fromUtf8(sr ? "Nema" : "None"));
        // A placeholder such as None or Unknown is no value to copy, so its row has no copy
        // button.
        EXPECT_EQ(copyButtonOf(last), nullptr);
        EXPECT_EQ(copyButtonOf(infoRowLabelled(route, QStringLiteral("TaxCore API"))), nullptr);
        // Audit required is the unfavourable case: "Yes" with a red cross.
        QWidget* audit = infoRowLabelled(route, QString::fromUtf8(sr ? "Revizija potrebna" : "Audit Required"));
        EXPECT_EQ(valueOf(audit), QString::fromUtf8(sr ? "Da" : "Yes"));
        EXPECT_EQ(iconColorIn(audit), sheetRed());
        // For the PIN, not being required is the favourable answer, so No comes with the green
        // icon.
        EXPECT_EQ(iconColorIn(infoRowLabelled(route, QString::fromUtf8(sr ? "PIN potreban" : "PIN Required"))),
                  sheetGreen());
    }
}

TEST(SdcStatusSheetTest, APresentLastInvoiceCopiesAndCopyAllClosesTheSheetWithTheWholeText)
{
    for (const char* language : {"en", "sr"}) {
        UiHarness ui(QString::fromLatin1(language));
        const bool sr = ui.languageName() == QLatin1String("sr");
        Route* route = openStatus(ui, fullStatus());
        ASSERT_NE(route, nullptr);
        // The tags are a bit mask, so this tests for one bit and allows others beside it.
        EXPECT_TRUE(route->options().tags & kAboutCard);
        QWidget* pin = infoRowLabelled(route, QString::fromUtf8(sr ? "PIN potreban" : "PIN Required"));
        EXPECT_EQ(valueOf(pin), QString::fromUtf8(sr ? "Da" : "Yes"));
        // The colour follows the meaning and not the word: Yes is red here because a PIN is
        // required.
        EXPECT_EQ(iconColorIn(pin), sheetRed());
        QWidget* codes = infoRowLabelled(route,
                                         QString::fromUtf8(sr ? "Opšti statusni kodovi" : "General Status Codes"));
        EXPECT_EQ(valueOf(codes), QStringLiteral("9999, 2110"));
        EXPECT_EQ(iconColorIn(infoRowLabelled(
                      route, QString::fromUtf8(sr ? "Statusni kodovi proizvođača" : "Manufacturer Status Codes"))),
                  sheetOrange());

        QWidget* last = infoRowLabelled(route, QString::fromUtf8(sr ? "Poslednji broj računa" : "Last Invoice Number"));
        // The route is read again after the click has closed it, so this relies on a closed route
        // outliving the click.
        ui.click(copyButtonOf(last));
        EXPECT_TRUE(route->isClosed());
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("AB12CD34-AB12CD34-42"));

        // Copying one row closed the first sheet, so the button that copies everything needs a new
        // one.
        route = openStatus(ui, fullStatus());
        ui.click(ui.button(QString::fromUtf8(sr ? "Kopiraj sve informacije" : "Copy all information"), route));
        EXPECT_TRUE(route->isClosed());
        const QString copied = QApplication::clipboard()->text();
        EXPECT_EQ(copied, SdcStatusSheet::copyText(fullStatus()));
        EXPECT_TRUE(copied.startsWith(QStringLiteral("SDC Status\n")));
        // The newlines on both sides make this match a complete line and not a part of a longer
        // one.
        EXPECT_TRUE(copied.contains(QString::fromUtf8(sr ? "\nUID uređaja: AB12CD34\n" : "\nDevice UID: AB12CD34\n")));
        EXPECT_EQ(ui.navigator().snackText(), QString::fromUtf8(sr ? "Kopirano u clipboard" : "Copied to clipboard"));
    }
}

TEST(SdcStatusSheetTest, ShowSdcStatusReadsAFreshRecordAndNothingOpensWithoutAWindow)
{
    {
        // The harness lives only in this block, because the last check needs to run after its
        // window is gone.
        UiHarness ui;
        ui.backend().status = fullStatus();
        spawn(showSdcStatus(), "test", "test");
        ui.pump();
        EXPECT_EQ(ui.backend().callCount("getStatus"), 1);
        ASSERT_NE(ui.topRoute(), nullptr);
        EXPECT_EQ(valueOf(infoRowLabelled(ui.topRoute(), QStringLiteral("Device UID"))), QStringLiteral("AB12CD34"));
        // A failed read opens nothing and reaches the caller.
        ui.topRoute()->close();
        ui.pump();
        ui.backend().statusHook = [] { throw std::runtime_error("no card"); };
        // runTask hands the exception to the caller, which the spawned call above could not show.
        EXPECT_THROW(runTask(showSdcStatus()), std::runtime_error);
        EXPECT_EQ(ui.topRoute(), nullptr);
    }
    // navigatorKey returns a reference to shared state, so this assignment takes the navigator
    // away for the code called next. With no sheet to close, the task has to finish by itself or
    // runTask would not get its result.
    AppDialogs::navigatorKey() = nullptr;
    runTask(AppDialogs::showSdcStatusSheet(fullStatus())); // completes at once, shows nothing
}

TEST(SdcStatusSheetTest, Gallery)
{
    forEachLook([](UiHarness& ui) {
        Route* route = openStatus(ui, fullStatus());
        ui.grab(QStringLiteral("sdc-status-sheet"));
        // Closed and pumped before the empty record is opened, so the second picture shows one
        // sheet only.
        route->close();
        ui.pump();
        openStatus(ui, StatusInfo{});
        ui.grab(QStringLiteral("sdc-status-sheet-empty"));
    });
}

} // namespace
} // namespace orvane::test
