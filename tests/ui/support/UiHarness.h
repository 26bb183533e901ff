#pragma once

#include "services/state/AppStateManager.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/support/FakeUiBackend.h"

#include "support/ManualScheduler.h"

#include <QSet>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <memory>
#include <source_location>
#include <vector>

class QAbstractButton;

namespace orvane::test {

// The window's test bed: a 1000 × 700 window with the root navigator, the real state
// manager and notification service on virtual time, fakes behind the service port, and a
// URL sink in place of the browser. One per test; it installs itself as the UI context.
class UiHarness final {
public:
    explicit UiHarness(const QString& language = QStringLiteral("en"), bool dark = false);
    ~UiHarness();

    QWidget& window() { return *m_window; }
    ui::Navigator& navigator() { return *m_navigator; }
    FakeUiBackend& backend() { return *m_backend; }
    const std::shared_ptr<FakeUiBackend>& backendPtr() const { return m_backend; }
    AppStateManager& state() { return *m_state; }
    ManualScheduler& scheduler() { return *m_scheduler; }
    NotificationService& notifications() { return *m_backend->notificationService; }
    std::vector<QUrl>& openedUrls() { return m_openedUrls; }
    bool openUrlSucceeds = true;

    // Publishes the changes as the state manager does (its 50 ms merge included).
    void setState(const StateChanges& changes);
    // Runs what is due now: posted events, resumed coroutines.
    void pump();
    // Moves virtual time forward, running what falls due.
    void advance(std::chrono::milliseconds by);

    // The root page shown under the routes.
    void setRootPage(QWidget* page);
    std::vector<ui::Route*> routes() const { return m_navigator->routes(); }
    ui::Route* topRoute() const { return m_navigator->topRoute(); }

    // Every visible text of the widget and its children (labels, buttons), joined by
    // line feeds, in child order.
    static QString visibleText(const QWidget* root);
    QString visibleText() const { return visibleText(m_window.get()); }
    // The visible button whose text or tool tip is the given one.
    QAbstractButton* button(const QString& textOrToolTip, const QWidget* within = nullptr) const;
    // A click on a button or widget that is not there fails the test at the caller.
    void click(QAbstractButton* button, std::source_location where = std::source_location::current());
    void click(QWidget* widget, QPoint at = {}, std::source_location where = std::source_location::current());
    void pressKey(Qt::Key key, QWidget* target = nullptr);
    void typeText(const QString& text, QWidget* target = nullptr);

    // Writes a PNG of the whole window to the build's gallery folder, under the language
    // and the theme: ui-gallery/<language>-<light|dark>/<name>.png, and checks what it
    // shows (GalleryChecks.h): no text cut but the ones allowed with allowCut, and on a
    // Serbian window no English text but the ones allowed with allowEnglish.
    QString grab(const QString& name, std::source_location where = std::source_location::current());
    // The same with an open pop-up (a menu: a window of its own) drawn where it stands over
    // the window; the checks run on what the pop-up shows too.
    QString grab(const QString& name, QWidget& popup, std::source_location where = std::source_location::current());
    // A text a screen cuts on purpose (a long message in a box of fixed lines).
    void allowCut(const QString& text) { m_allowedCuts.insert(text); }
    // A text in English on a Serbian screen on purpose (data, a service's message).
    void allowEnglish(const QString& text) { m_allowedEnglish.insert(text); }
    QString languageName() const { return m_language; }
    bool isDark() const { return m_dark; }

private:
    QString grabShown(const QString& name, QWidget* popup, std::source_location where);

    QString m_language;
    bool m_dark;
    std::shared_ptr<ManualScheduler> m_scheduler;
    std::shared_ptr<AppStateManager> m_state;
    std::shared_ptr<FakeUiBackend> m_backend;
    std::unique_ptr<QWidget> m_window;
    ui::Navigator* m_navigator = nullptr;
    std::vector<QUrl> m_openedUrls;
    QSet<QString> m_allowedCuts;
    QSet<QString> m_allowedEnglish;
};

} // namespace orvane::test
