#pragma once

#include "async/Async.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/texts/Text.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace orvane::ui {

// The modal progress dialog of an operator action: a tap outside does not close it. It
// shows the action's latest text and, once a count is above zero, "count / total". The
// action closes it only while it is still open: a card removal may have closed it first.
// It keeps the language it opened in: the action's texts go on in that language, so none
// of its own texts follows a later one.
class ProgressDialog final {
public:
    struct Options {
        std::optional<QString> title;
        QString text;
        bool inRow = false;                // spinner beside the text instead of above it
        std::optional<QString> cancelText; // a button that only closes the dialog
        std::optional<int> total;          // shows the count line once the count is above zero
        unsigned tags = kNoTag;
        QString name = QStringLiteral("progress");
    };
    ProgressDialog() = default;
    static ProgressDialog open(const Options& options);

    bool isOpen() const { return m_route && !m_route->isClosed(); }
    void setText(const QString& text) const;
    void setCount(int current, int total) const;
    void closeIfOpen() const;
    Route* route() const { return m_route.data(); }

private:
    QPointer<Route> m_route;
    QPointer<QLabel> m_text;
    QPointer<QLabel> m_count;
};

// A question with a title, a text (both made again in a new language) and two buttons; true
// only when the confirming one was chosen (a tap outside or Escape is a no).
Task<bool> askConfirmation(std::function<QString()> title, std::function<QString()> text, Text cancel, Text confirm,
                           QString name);

} // namespace orvane::ui
