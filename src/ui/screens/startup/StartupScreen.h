#pragma once

#include "async/Async.h"

#include <QWidget>

#include <chrono>
#include <optional>

class QLabel;

namespace orvane::ui {

class Navigator;

// The window's first screen: a spinner and, 20 px below it, the status line, both centred.
// On the loop's next turn after its creation (right after its first frame when the window
// is shown, and all the same while the window starts hidden) it checks for a mandatory
// update, starts the card reader service and then gives the navigator's root to the main
// screen.
class StartupScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StartupScreen)
public:
    static constexpr std::chrono::milliseconds kPause{1000};

    explicit StartupScreen(QWidget* parent = nullptr);

    QString statusText() const;

private:
    Task<> run();
    void setStatus(const QString& text);
    // The navigator this screen is the root page of.
    Navigator* navigator() const;
    // Still the navigator's root page: nothing has replaced it.
    bool isShown() const;
    // The main screen replaces this one; a reader failure is then said in a message dialog.
    void goToMainScreen(std::optional<QString> readerFailure);

    QLabel* m_status;
};

// The message shown when the card reader service did not start.
QString cardReaderFailureMessage(const QString& error);

} // namespace orvane::ui
