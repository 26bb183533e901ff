#pragma once

#include <QString>

class QWidget;

namespace orvane {
struct StatusInfo;
}

namespace orvane::ui {

// The E-SDC's own status record, row by row, with a copy of all of it for a support ticket.
// It keeps the record it was opened with.
struct SdcStatusSheet {
    static QWidget* build(const StatusInfo& status);
    // "SDC Status", then one "label: value" line per row as the sheet shows it, in the
    // window's language.
    static QString copyText(const StatusInfo& status);
};

} // namespace orvane::ui
