// The About tab's error-log export: the date-range dialog, its date picker and the flow.
#include "ui/screens/actions/ErrorLogExport.h"

#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/Screens.h"
#include "ui/screens/actions/ActionDialogs.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/Layout.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/ErrorLogExportTexts.h"
#include "ui/widgets/FilledButton.h"
#include "ui/widgets/Icons.h"

#include "services/errors/ErrorHandler.h"

#include <QCalendarWidget>
#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvane::ui {
namespace {

using namespace texts::error_log_export;

// The LL suffix makes the whole product 64-bit: 30 days come to 2,592,000,000,000 microseconds,
// far past the range of a 32-bit int.
constexpr std::int64_t kDefaultSpanMicros = 30LL * 24 * 3600 * 1'000'000;

// Takes the calendar fields as they stand, without a zone conversion, so the argument must already
// be in local time.
QDate dateOf(const DateTime& local)
{
    return QDate(local.year(), local.month(), local.day());
}

DateTime localAt(QDate day, int hour, int minute, int second)
{
    return DateTime::fromFields(day.year(), day.month(), day.day(), hour, minute, second, 0, false);
}

// Prefers the scheduler's clock when the context has one, so the dialog's idea of today agrees
// with that clock; otherwise the system clock answers.
DateTime nowLocal()
{
    const auto& scheduler = UiContext::current().scheduler;
    return (scheduler ? scheduler->clock() : Clock::system()).nowLocal();
}

// Ends the dialog that holds the widget and hands the result to whoever awaits its route. The
// default is an invalid QVariant, which the awaiting functions below read as a cancel. A widget
// that sits in no route is left alone.
void closeRouteOf(QWidget* widget, const QVariant& result = {})
{
    if (Route* route = Route::of(widget))
        route->close(result);
}

QLabel* boldTitle(Text text)
{
    auto* title = new QLabel;
    followText(title, text);
    title->setObjectName(QStringLiteral("dialogTitle"));
    QFont font = title->font();
    // The size is relative to the default font, so 10 pt becomes 14 pt; the weight is not touched.
    font.setPointSizeF(font.pointSizeF() * 1.4);
    title->setFont(font);
    return title;
}

} // namespace

ExportDateRangeDialog::ExportDateRangeDialog(DateTime now, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("exportDateRange"));
    setMaximumWidth(420);
    // Accepts UTC or local time, but dateOf reads bare fields, so a UTC value is converted first.
    // Close to midnight the two can name different days.
    const DateTime local = now.isUtc() ? now.toLocal() : now;
    // Today is fixed when the dialog is built. It stays the upper limit of the end day even if the
    // dialog is still open after midnight.
    m_today = dateOf(local);
    m_endDay = m_today;
    // 30 × 24 hours before today's midnight, as an instant: across a clock change the start
    // falls an hour off midnight, and its day is the one shown.
    const DateTime midnight = localAt(m_today, 0, 0, 0);
    // From midnight on 15 April this gives 16 March 00:00. If the clocks went forward by an hour
    // in between, it gives 15 March 23:00, and startDay() reports the 15th.
    m_start = DateTime::utcFromMicros(midnight.epochMicros() - kDefaultSpanMicros).toLocal();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(12);
    layout->addWidget(boldTitle(kSelectDateRange));
    // dateEntry also stores the new value label in m_startText; refresh() writes to it later.
    QPushButton* startEntry = dateEntry(kStartDate, &m_startText);
    startEntry->setObjectName(QStringLiteral("startEntry"));
    layout->addWidget(startEntry);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    followThemeStyle(
        line, [] { return QStringLiteral("color:%1;").arg(ThemeManager::current().scheme.outlineVariant.name()); });
    layout->addWidget(line);
    QPushButton* endEntry = dateEntry(kEndDate, &m_endText);
    endEntry->setObjectName(QStringLiteral("endEntry"));
    layout->addWidget(endEntry);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(kButtonGap);
    buttons->addStretch(1);
    auto* cancel = new QPushButton;
    followText(cancel, kCancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setFlat(true);
    QPushButton* exportButton = makeFilledButton(QString());
    followText(exportButton, kExport);
    exportButton->setObjectName(QStringLiteral("exportButton"));
    exportButton->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(exportButton);
    layout->addSpacing(8);
    layout->addLayout(buttons);

    // The picker is a coroutine, so the click only spawns it. The task outlives the click handler
    // and must check for itself that the dialog still exists.
    connect(startEntry, &QPushButton::clicked, this,
            [this] { spawn(pickStart(), category::kInternal, "ExportDateRangeDialog.pickStart"); });
    connect(endEntry, &QPushButton::clicked, this,
            [this] { spawn(pickEnd(), category::kInternal, "ExportDateRangeDialog.pickEnd"); });
    connect(cancel, &QPushButton::clicked, this, [this] { closeRouteOf(this); });
    // range() is evaluated at the click, so it carries the days held at that moment. Packing it in
    // a QVariant relies on the metatype declaration of DateRange in the header.
    connect(exportButton, &QPushButton::clicked, this, [this] { closeRouteOf(this, QVariant::fromValue(range())); });
    // Must come after both dateEntry calls, because the two text labels are null until then.
    refresh();
}

ExportDateRangeDialog::~ExportDateRangeDialog() = default;

QDate ExportDateRangeDialog::startDay() const
{
    return dateOf(m_start);
}

// The start keeps its time of day, while the end is widened to the last second of its day. With
// both on 5 May, a picked start gives 00:00:00 to 23:59:59 of that one day.
DateRange ExportDateRangeDialog::range() const
{
    return DateRange{m_start, localAt(m_endDay, 23, 59, 59)};
}

// Builds a button that shows a caption, a date and a calendar icon, and returns the date label
// through value so that refresh() can change it.
QPushButton* ExportDateRangeDialog::dateEntry(Text label, QLabel** value)
{
    auto* entry = new QPushButton;
    entry->setFlat(true);
    // A push button takes its size hint from its own text and icon, both empty here, and not from
    // a layout placed inside it. Without these minimums the labels would be squeezed.
    entry->setMinimumHeight(60);
    entry->setMinimumWidth(320);
    auto* row = new QHBoxLayout(entry);
    row->setContentsMargins(8, 6, 8, 6);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new QLabel;
    followText(name, label);
    followThemeStyle(name, [] { return QStringLiteral("color:%1;").arg(mutedColor().name()); });
    *value = new QLabel;
    (*value)->setObjectName(QStringLiteral("dateText"));
    QFont font = (*value)->font();
    font.setPointSizeF(font.pointSizeF() * 1.2);
    (*value)->setFont(font);
    texts->addWidget(name);
    texts->addWidget(*value);
    row->addLayout(texts, 1);
    auto* icon = new QLabel;
    followTheme(icon,
                [icon] { icon->setPixmap(glyphPixmap(glyph::kCalendar, ThemeManager::current().scheme.primary, 22)); });
    row->addWidget(icon);
    // The labels cover the button, so they let mouse events through and the whole entry reacts as
    // one button.
    for (QLabel* part : {name, *value, icon})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    return entry;
}

void ExportDateRangeDialog::refresh()
{
    const QString format = QString::fromLatin1(kDateFormat);
    m_startText->setText(startDay().toString(format));
    m_endText->setText(m_endDay.toString(format));
}

// The picker is limited to the days from earliestDay() to the end day, so the start cannot pass
// the end.
Task<> ExportDateRangeDialog::pickStart()
{
    // The dialog can be destroyed while the picker is open, so after the wait its members are
    // reached only through this pointer, once it is known not to be null.
    QPointer<ExportDateRangeDialog> self(this);
    auto picking = showDatePicker(startDay(), earliestDay(), m_endDay);
    const std::optional<QDate> picked = co_await picking;
    // Confirming the day already shown changes nothing. A default start that lies an hour off
    // midnight therefore keeps its time, and only a different day moves it to 00:00.
    if (!self || !picked || *picked == self->startDay())
        co_return;
    self->m_start = localAt(*picked, 0, 0, 0);
    self->refresh();
}

Task<> ExportDateRangeDialog::pickEnd()
{
    QPointer<ExportDateRangeDialog> self(this);
    // The lower limit is the current start day and the upper one today, which keeps the range in
    // order from this side as well.
    auto picking = showDatePicker(m_endDay, startDay(), m_today);
    const std::optional<QDate> picked = co_await picking;
    if (!self || !picked || *picked == self->m_endDay)
        co_return;
    self->m_endDay = *picked;
    self->refresh();
}

// Pushes a calendar as a dialog and waits for its route to close. OK, activating a day and Cancel
// all end in closeRouteOf, and only the first two pass a date.
Task<std::optional<QDate>> showDatePicker(QDate selected, QDate first, QDate last)
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("datePicker"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(16, 16, 16, 8);
    auto* calendar = new QCalendarWidget;
    calendar->setObjectName(QStringLiteral("calendar"));
    calendar->setMinimumDate(first);
    calendar->setMaximumDate(last);
    calendar->setSelectedDate(selected);
    calendar->setLocale(AppLocalizations::current().locale());
    calendar->setGridVisible(false);
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    calendar->setMinimumSize(360, 260);
    layout->addWidget(calendar);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(kButtonGap);
    buttons->addStretch(1);
    auto* cancel = new QPushButton;
    followText(cancel, kCancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setFlat(true);
    auto* ok = new QPushButton;
    followText(ok, kOk);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setFlat(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, box, [box] { closeRouteOf(box); });
    // The calendar keeps its selection within the minimum and maximum set above, so the date goes
    // out without another check.
    QObject::connect(ok, &QPushButton::clicked, box, [box, calendar] { closeRouteOf(box, calendar->selectedDate()); });
    // A double click or Enter on a day counts as choosing it, without a press on OK.
    QObject::connect(calendar, &QCalendarWidget::activated, box, [box](QDate day) { closeRouteOf(box, day); });

    Route* route = AppDialogs::push(box,
                                    RouteOptions{RouteKind::dialog, true, true, kNoTag, QStringLiteral("datePicker")});
    auto waiting = AppDialogs::awaitRoute(route);
    const QVariant picked = co_await waiting;
    // Closing without a date leaves an invalid QVariant, which becomes an empty optional.
    if (!picked.isValid())
        co_return std::nullopt;
    co_return picked.toDate();
}

Task<std::optional<DateRange>> showExportDateRangeDialog(QWidget* context)
{
    Q_UNUSED(context); // one window: the dialog goes on the root navigator
    // With no navigator there is nowhere to show the dialog, and the caller gets the same answer
    // as for a cancel.
    if (!AppDialogs::navigator())
        co_return std::nullopt;
    Route* route = AppDialogs::push(
        new ExportDateRangeDialog(nowLocal()),
        RouteOptions{RouteKind::dialog, true, true, kNoTag, QStringLiteral("exportDateRange")});
    auto waiting = AppDialogs::awaitRoute(route);
    const QVariant chosen = co_await waiting;
    // An empty result cannot be converted to a DateRange, so this check tells a cancel from a
    // chosen range.
    if (!chosen.canConvert<DateRange>())
        co_return std::nullopt;
    co_return chosen.value<DateRange>();
}

namespace main_app_bar {
namespace {

Task<> showMessage(QString message, Text title)
{
    auto showing = AppDialogs::showMessageDialog(message, textOf(title));
    co_await showing;
}

} // namespace

// Runs the steps in order: range, service check, search for entries, folder, export, message. The
// app bar may vanish during a wait, so appBar is tested again before anything is shown after one.
Task<> exportErrorLogs(QPointer<QWidget> appBar)
{
    auto choosing = showExportDateRangeDialog(appBar.data());
    const std::optional<DateRange> range = co_await choosing;
    if (!range || !appBar)
        co_return;
    if (!backend().isErrorLogRegistered()) {
        auto showing = showMessage(textOf(kFailed) + QLatin1String(kServiceNotInitialized), kError);
        co_await showing;
        co_return;
    }
    // Both are declared outside the try block because the failure path below it needs them:
    // progress to close a dialog left open, failure for the text.
    ProgressDialog progress;
    std::optional<QString> failure;
    try {
        auto checking = backend().hasErrorLogEntries(*range);
        const bool hasEntries = co_await checking;
        if (!hasEntries) {
            if (appBar) {
                auto showing = showMessage(textOf(kNoLogs), kInformation);
                co_await showing;
            }
            co_return;
        }
        // The folder is asked for only once entries are known to exist, and the progress dialog
        // opens only after that, just before the export itself.
        auto locating = backend().getExportDirectory();
        const QString folder = co_await locating;
        if (!appBar)
            co_return;
        ProgressDialog::Options options;
        options.text = textOf(kExporting);
        options.inRow = true;
        options.name = QStringLiteral("errorLogProgress");
        progress = ProgressDialog::open(options);
        auto exporting = backend().exportErrorLogs(*range, folder);
        const QString path = co_await exporting;
        // Closed before the app bar is tested, so the progress dialog goes away even when the
        // success message is no longer shown.
        progress.closeIfOpen();
        if (!appBar)
            co_return;
        auto showing = showMessage(textOf(kExported) + QStringLiteral("\n\n") + path, kSuccess);
        co_await showing;
        co_return;
    } catch (...) {
        // C++ allows no co_await inside a catch handler, so the text is kept here and the message
        // is shown after the block.
        failure = QString::fromStdString(errorText(std::current_exception()));
    }
    // Logged before the app bar is tested, so the failure is recorded even when nobody is left to
    // see the message.
    qCritical().noquote() << QLatin1String(kFailedLog) + *failure;
    progress.closeIfOpen();
    if (!appBar)
        co_return;
    auto showing = showMessage(textOf(kFailed) + *failure, kError);
    co_await showing;
}

} // namespace main_app_bar

void startErrorLogExport(QWidget* appBar)
{
    // The raw pointer is wrapped at once, because the task can outlive the app bar.
    spawn(main_app_bar::exportErrorLogs(QPointer<QWidget>(appBar)), category::kInternal, "MainAppBar.exportErrorLogs");
}

} // namespace orvane::ui
