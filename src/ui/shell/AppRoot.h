#pragma once

#include "async/Async.h"

#include <QWidget>

namespace orvane::ui {

class Navigator;

// The top of the window's content: the root navigator (the one AppDialogs reaches), the
// theme of the system's light or dark setting, and the saved language. It starts in
// English with the start-up screen; when the saved language arrives the interface is built
// again in it (texts already shown, such as a status line, stay as they are).
class AppRoot final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppRoot)
public:
    explicit AppRoot(QWidget* parent = nullptr);
    ~AppRoot() override;

    Navigator* navigator() const { return m_navigator; }
    // The language the interface is in: "en" or "sr".
    QString locale() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Reads the saved language once; a value is applied while this root still exists.
    Task<> loadLanguage();
    void setLanguage(const QString& code);
    void followSystemTheme();

    Navigator* m_navigator;
    // Set from a theme event until the loop has run what the theme change itself posted.
    bool m_themeCheckPending = false;
};

} // namespace orvane::ui
