#pragma once

#include "async/Async.h"

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;

namespace orvane {
struct InvoiceResult;
struct StatusInfo;
} // namespace orvane

namespace orvane::ui {

enum class RouteKind { dialog, sheet, fullScreen };

// What a route is about, so that a service's close event closes the routes it concerns and
// no other: a card removal closes what shows the card's state, never the update dialog.
enum RouteTag : unsigned {
    kNoTag = 0,
    kAboutCard = 1u << 0, // shows or acts on the inserted card: closed when it goes
    kBlocking = 1u << 1,  // the operator must answer it: no close event touches it
};

struct RouteOptions {
    RouteKind kind = RouteKind::dialog;
    bool dismissOnOutsideTap = true;
    bool dismissOnEscape = true;
    unsigned tags = kNoTag;
    QString name; // what tests and the gallery call it
};

// An opening on its way: its opener still waits (for a card look-up, say) before it pushes
// the route. A close event for its tags cancels it, as it would close the route once open.
struct PendingRoute {
    unsigned tags = kNoTag;
    bool cancelled = false;
};

// The result of a route, shared with whoever awaits it: it outlives the route's widgets.
struct RouteState {
    bool closed = false;
    QVariant result;
    std::vector<std::coroutine_handle<>> waiters;
    std::vector<std::function<void()>> onClosed;
};

// One dialog, sheet or full-screen dialog above the root page: a scrim and a panel that
// holds the content. It is deleted after it closes; its result stays in its RouteState.
class Route final : public QWidget {
    Q_OBJECT
public:
    Route(QWidget* navigator, QWidget* content, RouteOptions options);
    ~Route() override;

    QWidget* content() const { return m_content; }
    QWidget* panel() const { return m_panel; }
    const RouteOptions& options() const { return m_options; }
    const std::shared_ptr<RouteState>& state() const { return m_state; }
    bool isClosed() const { return m_state->closed; }
    // Closes with the result: the waiters resume on the loop's next turn.
    void close(QVariant result = {});
    // The route that holds a widget, or null.
    static Route* of(const QWidget* widget);

    void relayout();
    // Gives the keyboard to the control last focused inside, else to the route itself.
    void takeFocus();

    // Whether Tab and Shift-Tab stop at the widget: it takes focus by Tab, is shown and enabled.
    static bool takesTabFocus(const QWidget* widget);

signals:
    void closed(const QVariant& result);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Tab and Shift-Tab cycle through the route's own controls: nothing under it gets the keyboard.
    bool focusNextPrevChild(bool next) override;

private:
    friend class Navigator;

    QWidget* m_panel = nullptr;
    QWidget* m_content = nullptr;
    RouteOptions m_options;
    std::shared_ptr<RouteState> m_state = std::make_shared<RouteState>();
    // Where the keyboard was when the route opened, and its last control inside.
    QPointer<QWidget> m_returnFocus;
    QPointer<QWidget> m_lastFocus;
};

// The window's root navigator: one root page and the routes stacked above it, and the snack
// bar floating over both. The top route owns the keyboard: focus that lands below it (a
// screen that focuses one of its own widgets) goes back into it, and when it closes focus
// returns where it was before it opened. A route pushed while a pop-up menu is open closes
// the menu first.
class Navigator final : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget* parent = nullptr);
    ~Navigator() override;

    // Replaces the root page (the old one is deleted); nothing can go back to it.
    void setRootPage(QWidget* page);
    QWidget* rootPage() const { return m_root; }

    Route* push(QWidget* content, const RouteOptions& options);
    // The open routes, bottom first.
    std::vector<Route*> routes() const;
    Route* topRoute() const;
    bool canPop() const { return topRoute() != nullptr; }

    void showSnack(const QString& text);
    // The snack bar's text while one is shown, else empty.
    QString snackText() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class Route;
    void placeSnack();
    // Closes the open pop-up menus (every open pop-up), topmost first.
    void closePopups();
    void keepFocusInTopRoute(QWidget* now);
    void routeClosing(Route* route);
    void returnFocusFrom(Route* route);

    QWidget* m_root = nullptr;
    QLabel* m_snack = nullptr;
    std::uint64_t m_snackGeneration = 0;
    QMetaObject::Connection m_focusWatch;
};

// Awaits a route's result; a route already closed (or gone) does not wait. Name it before
// co_await (`auto closing = AppDialogs::awaitRoute(r); co_await closing;`): GCC 12 may
// destroy a temporary awaiter twice across the suspension.
struct RouteAwaiter {
    std::shared_ptr<RouteState> state;
    bool await_ready() const noexcept { return !state || state->closed; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
    QVariant await_resume() const { return state ? state->result : QVariant(); }
};

// The one service through which services and screens show dialogs, sheets and snack
// messages on the main window. Every operation finds the navigator at the moment of the
// call; without one (before the window exists, headless, after it is gone) it does nothing.
class AppDialogs final {
public:
    static QPointer<Navigator>& navigatorKey();
    static Navigator* navigator() { return navigatorKey().data(); }

    // The top route, unless the operator must answer it.
    static void closeOpenDialog();
    // Every open route carrying one of the tags, topmost first; blocking routes stay. Openings
    // on their way with one of the tags are cancelled.
    static void closeRoutesAbout(unsigned tags);
    // Held by an opener from before its wait until it pushes; cancelled() tells it not to.
    static std::shared_ptr<PendingRoute> expectRoute(unsigned tags);

    static Route* push(QWidget* content, const RouteOptions& options);
    static RouteAwaiter awaitRoute(Route* route);

    static Task<> showMessageDialog(QString message, QString title, unsigned tags = kNoTag);
    static Task<> showUnsupportedCardDialog();
    static void showSnackMessage(const QString& text);
    // A modal bottom sheet as high as its content, at most 90 % of the window.
    static Task<QVariant> showSheet(QWidget* context, QWidget* content, unsigned tags = kAboutCard);

    // Screen dialogs; each is built beside its screen.
    static Task<> openDataExplorer();
    static Task<> showSdcStatusSheet(StatusInfo status);
    static Task<> showPinDialog(std::optional<int> attemptsRemaining, std::optional<QString> errorText,
                                std::function<void()> onCancel, std::function<void(QString)> onSubmit);
    static Task<> showCardInvoice(InvoiceResult result);
    static Task<> showInvoicePreview(InvoiceResult result);
};

// A message dialog's content: the title, the message in a scrolling area and "OK".
QWidget* buildMessageDialog(const QString& message, const QString& title);

} // namespace orvane::ui
