#pragma once

#include "ui/texts/Text.h"

#include "async/Async.h"
#include "base/DateTime.h"
#include "services/errors/ErrorLogService.h"

#include <QDate>
#include <QMetaType>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace orvane::ui {

// The days of an error-log export: the operator picks the first and the last day. It opens
// on the last 30 days: the end today, the start 30 × 24 hours before today's midnight.
class ExportDateRangeDialog final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExportDateRangeDialog)
public:
    explicit ExportDateRangeDialog(DateTime now, QWidget* parent = nullptr);
    ~ExportDateRangeDialog() override;

    // The held start (at 00:00 once picked) and end day.
    DateTime start() const { return m_start; }
    QDate startDay() const;
    QDate endDay() const { return m_endDay; }
    QDate today() const { return m_today; }
    // The start and the end day at 23:59:59.
    DateRange range() const;

    // Opens the picker for the start (at most the end day, from 1 January 2020) or the
    // end (from the start day up to today).
    Task<> pickStart();
    Task<> pickEnd();

    static QDate earliestDay() { return QDate(2020, 1, 1); }

private:
    QPushButton* dateEntry(Text label, QLabel** value);
    void refresh();

    DateTime m_start;
    QDate m_endDay;
    QDate m_today;
    QLabel* m_startText = nullptr;
    QLabel* m_endText = nullptr;
};

// A day from the date picker, bounded by first and last; none when cancelled.
Task<std::optional<QDate>> showDatePicker(QDate selected, QDate first, QDate last);
// The chosen range, or none when the operator cancels or taps outside.
Task<std::optional<DateRange>> showExportDateRangeDialog(QWidget* context);

namespace main_app_bar {
// The About tab's error-log export: the range, the check for entries, the ZIP and its path.
Task<> exportErrorLogs(QPointer<QWidget> appBar);
} // namespace main_app_bar

} // namespace orvane::ui

Q_DECLARE_METATYPE(orvane::DateRange)
