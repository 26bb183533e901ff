/*
 * Drives the error log export from the date range dialog through the progress route to the closing
 * message, with a fake backend doing the export. ExportWindow sets a manual clock, starts the flow
 * from a widget in the role of the app bar, and reaches dialogs by route name and controls by
 * object name. Tests that look at the flow halfway register a Gate under "exportErrorLogs" before
 * they press Export, inspect the progress route, then open the gate and pump. The clock has to be
 * set before the flow starts, because the default range and the latest day of the pickers follow
 * from it.
 */
#include "ActionsTestSupport.h"

#include "ui/screens/Screens.h"
#include "ui/screens/actions/ErrorLogExport.h"
#include "ui/texts/Text.h"

#include "support/LogCapture.h"

#include <QAbstractButton>
#include <QCalendarWidget>
#include <QLabel>

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::test {
namespace {

// The parse result is dereferenced directly, so text must be a well-formed timestamp.
DateTime local(const char* text)
{
    return *DateTime::parse(text);
}

// The order of the members matters: ui is declared before appBar and so is constructed first,
// which means the window exists when the app bar is created as its child. The window owns that
// child and deletes it unless a test has done so earlier.
struct ExportWindow {
    explicit ExportWindow(const char* language = "en", bool dark = false, const char* now = "2024-05-01T10:00:00")
        : ui(QString::fromLatin1(language), dark), appBar(new QWidget(&ui.window()))
    {
        ui.scheduler().manualClock().set(local(now));
    }
    void start()
    {
        ui::startErrorLogExport(appBar);
        ui.pump();
    }
    // Null when the route is not open or holds content of another type. dateTexts() and
    // openPicker() use the result directly, so they need the dialog to be open.
    ui::ExportDateRangeDialog* dialog()
    {
        ui::Route* route = routeNamed(ui, QStringLiteral("exportDateRange"));
        return route ? qobject_cast<ui::ExportDateRangeDialog*>(route->content()) : nullptr;
    }
    QStringList dateTexts()
    {
        QStringList texts;
        // The tests read this list as start, then end, so it relies on findChildren meeting the
        // two labels in that order.
        for (QLabel* label : dialog()->findChildren<QLabel*>(QStringLiteral("dateText")))
            texts << label->text();
        return texts;
    }
    // Takes the object name of the entry to click, "startEntry" or "endEntry". The calendar
    // belongs to the picker route, so fetch it again after the picker has closed.
    QCalendarWidget* openPicker(const char* entry)
    {
        ui.click(dialog()->findChild<QAbstractButton*>(QString::fromLatin1(entry)));
        ui::Route* picker = routeNamed(ui, QStringLiteral("datePicker"));
        return picker ? picker->findChild<QCalendarWidget*>() : nullptr;
    }
    // Needs an open picker, and a day between the calendar's minimum and maximum dates, or the
    // selection would not be the day asked for.
    void pick(QDate day)
    {
        ui::Route* picker = routeNamed(ui, QStringLiteral("datePicker"));
        picker->findChild<QCalendarWidget*>()->setSelectedDate(day);
        ui.click(ui.button(QStringLiteral("OK"), picker));
    }
    // Searching inside the named route keeps a button of the same object name on another route
    // from being clicked. The route must be open.
    void clickIn(const QString& route, const QString& objectName)
    {
        ui.click(routeNamed(ui, route)->findChild<QAbstractButton*>(objectName));
    }
    QString text() { return UiHarness::visibleText(&ui.navigator()); }

    UiHarness ui;
    // A QPointer turns null when its widget is deleted, so a test can delete the app bar in the
    // middle of the flow without leaving a dangling pointer here.
    QPointer<QWidget> appBar;
};

TEST(ErrorLogExportTest, TheDialogOpensOnTheLastThirtyDaysCountedInHoursFromTodaysMidnight)
{
    struct Case {
        const char* now;
        const char* start;
        const char* end;
    };
    // April has 30 days, so the first row gives 1 April whether hours or days are counted. The
    // second tells them apart: 30 calendar days before 15 April is 16 March, but 720 hours lead to
    // 23:00 on 15 March. That row needs a local time zone whose clocks go forward between the two
    // dates.
    const Case cases[] = {
        {"2024-05-01T10:00:00", "2024-04-01", "2024-05-01"},
        // Summer time began in between: 30 × 24 hours before midnight is 23:00 the day before.
        {"2024-04-15T12:00:00", "2024-03-15", "2024-04-15"},
    };
    for (const Case& c : cases) {
        ExportWindow w("en", false, c.now);
        w.start();
        ASSERT_NE(w.dialog(), nullptr);
        EXPECT_EQ(w.dateTexts(), (QStringList{QString::fromLatin1(c.start), QString::fromLatin1(c.end)})) << c.now;
        EXPECT_TRUE(w.text().contains(QStringLiteral("Select Date Range")));
    }
}

TEST(ErrorLogExportTest, ThePickersAreBoundedByEachOtherTodayAndTheFirstDayOf2020)
{
    ExportWindow w;
    w.start();
    QCalendarWidget* calendar = w.openPicker("startEntry");
    ASSERT_NE(calendar, nullptr);
    EXPECT_EQ(calendar->selectedDate(), QDate(2024, 4, 1));
    EXPECT_EQ(calendar->minimumDate(), QDate(2020, 1, 1));
    EXPECT_EQ(calendar->maximumDate(), QDate(2024, 5, 1));
    // Cancelling must leave the range as it was, here still the default start of 1 April.
    w.ui.click(w.ui.button(QStringLiteral("Cancel"), routeNamed(w.ui, QStringLiteral("datePicker"))));
    EXPECT_EQ(w.dateTexts().front(), QStringLiteral("2024-04-01"));

    // Each pick moves the other picker's bound. An end of 20 April lowers the latest start from 1
    // May to 20 April, and a start of 10 April then raises the earliest end to 10 April. The
    // latest end stays today, 1 May, not the end picked before.
    w.openPicker("endEntry");
    w.pick(QDate(2024, 4, 20));
    calendar = w.openPicker("startEntry");
    EXPECT_EQ(calendar->maximumDate(), QDate(2024, 4, 20));
    w.pick(QDate(2024, 4, 10));
    EXPECT_EQ(w.dateTexts(), (QStringList{QStringLiteral("2024-04-10"), QStringLiteral("2024-04-20")}));
    // A picked start is held at midnight.
    EXPECT_EQ(w.dialog()->start(), local("2024-04-10T00:00:00"));
    calendar = w.openPicker("endEntry");
    EXPECT_EQ(calendar->minimumDate(), QDate(2024, 4, 10));
    EXPECT_EQ(calendar->maximumDate(), QDate(2024, 5, 1));
}

TEST(ErrorLogExportTest, AOneDayRangeIsExportedAndItsPathShown)
{
    ExportWindow w;
    w.ui.backend().exportDirectory = QStringLiteral("/home/op/Downloads");
    w.start();
    // The end is already 1 May, so picking that day as the start gives the shortest range the
    // pickers allow.
    w.openPicker("startEntry");
    w.pick(QDate(2024, 5, 1));
    auto gate = std::make_shared<Gate>();
    // The gate must be in place before the click. Without one the flow is already at its message
    // when clickIn() returns, as the next test shows, and the progress route could not be seen.
    w.ui.backend().gates["exportErrorLogs"] = gate;
    w.clickIn(QStringLiteral("exportDateRange"), QStringLiteral("exportButton"));
    ui::Route* progress = routeNamed(w.ui, QStringLiteral("errorLogProgress"));
    ASSERT_NE(progress, nullptr);
    EXPECT_FALSE(progress->options().dismissOnOutsideTap);
    EXPECT_TRUE(w.text().contains(QStringLiteral("Exporting logs...")));
    gate->open();
    w.ui.pump();
    ASSERT_EQ(w.ui.backend().exportedRanges.size(), 1u);
    const DateRange range = w.ui.backend().exportedRanges.front();
    EXPECT_EQ(range.start, local("2024-05-01T00:00:00"));
    // The end is stretched to the last second of its day, so a range from 1 May to 1 May covers
    // the whole day instead of a single instant.
    EXPECT_EQ(range.end, local("2024-05-01T23:59:59"));
    // The message is the one route left: both the date range dialog and the progress dialog have
    // closed.
    EXPECT_EQ(routeNames(w.ui), std::vector<QString>{QStringLiteral("message")});
    EXPECT_TRUE(
        w.text().contains(QStringLiteral("Error logs exported successfully\n\n/home/op/Downloads/error-logs.zip")));
}

TEST(ErrorLogExportTest, NothingToExportNoServiceAFailureAndACancelEachEndTheirOwnWay)
{
    struct Case {
        const char* what;
        const char* language;
        std::function<void(FakeUiBackend&)> setUp;
        const char* message; // none: nothing shown
    };
    const Case cases[] = {
        {"no entries", "en", [](FakeUiBackend& b) { b.errorLogHasEntries = false; },
         "No logs found in selected date range"},
        {"no entries", "sr", [](FakeUiBackend& b) { b.errorLogHasEntries = false; },
         "Nema grešaka u izabranom periodu"},
        {"not registered", "en", [](FakeUiBackend& b) { b.errorLogRegistered = false; },
         "Failed to export logs: Service not initialized"},
        {"not registered", "sr", [](FakeUiBackend& b) { b.errorLogRegistered = false; },
         "Greška pri izvozu: Service not initialized"},
        {"export fails", "en",
         [](FakeUiBackend& b) {
             // The exception carries the same words as the "no entries" message, so the prefix
             // "Failed to export logs: " is what tells a failed export from an empty range.
             b.exportLogsHook = [](const DateRange&, const QString&) -> QString {
                 throw std::runtime_error("No logs found in selected date range");
             };
         },
         "Failed to export logs: No logs found in selected date range"},
    };
    for (const Case& c : cases) {
        ExportWindow w(c.language);
        c.setUp(w.ui.backend());
        // Capturing starts before the flow does, so that the line logged for a failed export is
        // caught.
        LogCapture log;
        w.start();
        w.clickIn(QStringLiteral("exportDateRange"), QStringLiteral("exportButton"));
        EXPECT_EQ(routeNames(w.ui), std::vector<QString>{QStringLiteral("message")}) << c.what;
        EXPECT_TRUE(w.text().contains(QString::fromUtf8(c.message))) << c.what << ": " << w.text().toStdString();
        // An empty log is noticed before the export, so the backend is not asked to export at all.
        if (std::string(c.what) == "no entries") {
            EXPECT_EQ(w.ui.backend().callCount("exportErrorLogs"), 0);
        }
        if (std::string(c.what) == "export fails") {
            EXPECT_TRUE(log.contains("Error exporting error logs: No logs found in selected date range"));
        }
    }

    ExportWindow w;
    w.start();
    w.clickIn(QStringLiteral("exportDateRange"), QStringLiteral("cancelButton"));
    EXPECT_TRUE(w.ui.routes().empty());
    // Leaving the dialog without a range ends the flow before the first question to the backend.
    EXPECT_EQ(w.ui.backend().callCount("hasErrorLogEntries"), 0);
    w.start();
    w.ui.click(w.ui.topRoute(), QPoint(5, 5)); // a tap outside yields nothing
    EXPECT_TRUE(w.ui.routes().empty());
    EXPECT_EQ(w.ui.backend().callCount("hasErrorLogEntries"), 0);
}

TEST(ErrorLogExportTest, AnExportWhoseAppBarWentAwayLeavesNoDialogBehind)
{
    ExportWindow w;
    auto gate = std::make_shared<Gate>();
    w.ui.backend().gates["exportErrorLogs"] = gate;
    w.start();
    w.clickIn(QStringLiteral("exportDateRange"), QStringLiteral("exportButton"));
    ASSERT_NE(routeNamed(w.ui, QStringLiteral("errorLogProgress")), nullptr);
    // The flow is waiting at the gate here. When it resumes, its app bar is gone, so it must close
    // the progress route and show no message.
    delete w.appBar.data();
    gate->open();
    w.ui.pump();
    EXPECT_TRUE(w.ui.routes().empty());
    EXPECT_EQ(w.ui.backend().exportedRanges.size(), 1u) << "the export itself ran to its end";
}

TEST(ErrorLogExportTest, Gallery)
{
    for (const GalleryLook& look : kGalleryLooks) {
        ExportWindow w(look.language, look.dark);
        w.start();
        w.ui.grab(QStringLiteral("error-log-date-range"));
        w.openPicker("startEntry");
        w.ui.grab(QStringLiteral("error-log-date-picker"));
        // textOf() picks the form of the language in use, so the button is found in each look.
        w.ui.click(w.ui.button(textOf(ui::Text{"Cancel", "Otkaži"}), routeNamed(w.ui, QStringLiteral("datePicker"))));
        auto gate = std::make_shared<Gate>();
        // Holds the export back so that the progress dialog is still up when its picture is taken.
        w.ui.backend().gates["exportErrorLogs"] = gate;
        w.clickIn(QStringLiteral("exportDateRange"), QStringLiteral("exportButton"));
        w.ui.grab(QStringLiteral("error-log-progress"));
        gate->open();
        w.ui.pump();
        w.ui.grab(QStringLiteral("error-log-exported"));
    }
}

} // namespace
} // namespace orvane::test
