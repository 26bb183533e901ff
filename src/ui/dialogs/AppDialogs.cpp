/*
 * Shows dialogs, sheets and full-screen pages as child widgets stacked over one root page, not as
 * separate windows. A push closes open pop-ups, remembers the focused widget, then lays out, shows
 * and raises a new route, whose state a coroutine can await until the route closes. The stack is
 * not stored anywhere: it is the order of the navigator's children with closed routes left out, so
 * raising a route and marking it closed are what change it. Keyboard focus is kept inside the top
 * route and handed back when that route closes.
 */
#include "ui/dialogs/AppDialogs.h"

#include "async/Scheduler.h"
#include "async/Stream.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/DialogTexts.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace orvane::ui {
namespace {

constexpr int kDialogMargin = 24;
constexpr int kSnackMillis = 4000;
constexpr int kSnackMaxWidth = 560;
constexpr double kSheetMaxHeight = 0.9;
constexpr int kSheetMaxWidth = 640;

QString panelStyle(RouteKind kind)
{
    // The colour is looked up on each call, so running this again after a theme change gives the
    // new surface. A sheet rounds its top corners only, because it sits on the bottom edge of the
    // window.
    const QString surface = ThemeManager::current().scheme.surface.name(QColor::HexArgb);
    switch (kind) {
    case RouteKind::sheet:
        return QStringLiteral("#routePanel{background:%1;border-top-left-radius:16px;"
                              "border-top-right-radius:16px;}")
            .arg(surface);
    case RouteKind::dialog:
        return QStringLiteral("#routePanel{background:%1;border-radius:16px;}").arg(surface);
    case RouteKind::fullScreen:
        return QStringLiteral("#routePanel{background:%1;}").arg(surface);
    }
    return {};
}

} // namespace

Route::Route(QWidget* navigator, QWidget* content, RouteOptions options)
    : QWidget(navigator), m_content(content), m_options(std::move(options))
{
    setObjectName(QStringLiteral("route"));
    // The route itself has no background of its own; paintEvent draws the dimming and only the
    // panel is opaque in style.
    setAttribute(Qt::WA_NoSystemBackground);
    m_panel = new QWidget(this);
    m_panel->setObjectName(QStringLiteral("routePanel"));
    m_panel->setAttribute(Qt::WA_StyledBackground);
    followThemeStyle(m_panel, [kind = m_options.kind] { return panelStyle(kind); });
    auto* layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    // Adding the content to the layout makes it a child of the panel, so it is deleted together
    // with the route.
    layout->addWidget(m_content);
    setFocusPolicy(Qt::StrongFocus);
}

Route::~Route()
{
    // A route destroyed with its window still releases whoever waits for it.
    if (!m_state->closed) {
        // On this path only the waiters are served: the onClosed callbacks and the closed signal
        // do not run, and the result stays as it was.
        m_state->closed = true;
        for (auto handle : std::exchange(m_state->waiters, {}))
            detail::postToLoop([handle] { handle.resume(); });
    }
}

Route* Route::of(const QWidget* widget)
{
    // The search starts at the widget itself, so passing a route returns that route; null gives
    // null.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* route = qobject_cast<const Route*>(w))
            return const_cast<Route*>(route);
    }
    return nullptr;
}

void Route::close(QVariant result)
{
    // A second close, for example from a callback that runs during the first, does nothing, and
    // the first result stands.
    if (m_state->closed)
        return;
    auto* navigator = qobject_cast<Navigator*>(parentWidget());
    // Has to be found out before the closed flag is set, because topRoute() skips closed routes
    // and would never return this one afterwards.
    const bool wasTop = navigator && navigator->topRoute() == this;
    if (navigator)
        navigator->routeClosing(this);
    // Set before hide(): hiding can move the focus, and focusNextPrevChild must by then see a
    // closing route and not hold the focus inside it.
    m_state->closed = true;
    m_state->result = result;
    hide();
    if (wasTop)
        navigator->returnFocusFrom(this);
    // The list is taken out before it is run, so a callback that touches onClosed does not disturb
    // the loop.
    for (auto& callback : std::exchange(m_state->onClosed, {}))
        callback();
    emit closed(result);
    // Waiters resume on the next turn, never inside the caller that closed the route.
    for (auto handle : std::exchange(m_state->waiters, {}))
        detail::postToLoop([handle] { handle.resume(); });
    // Deferred because close() is often called from a signal of a widget inside this route, such
    // as the OK button, which must outlive its own handler.
    deleteLater();
}

bool Route::takesTabFocus(const QWidget* widget)
{
    // A widget with a focus proxy is passed over, since setting focus on it would land on the
    // proxy instead.
    return (widget->focusPolicy() & Qt::TabFocus) && widget->isVisible() && widget->isEnabled()
        && !widget->focusProxy();
}

void Route::takeFocus()
{
    // Returns to the control last used in this route if it can still take focus. Otherwise the
    // route takes it, so that Escape and Tab keep working.
    if (m_lastFocus && isAncestorOf(m_lastFocus) && m_lastFocus->isVisible() && m_lastFocus->isEnabled())
        m_lastFocus->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

bool Route::focusNextPrevChild(bool next)
{
    // A closing route lets the focus go on as usual; the navigator then puts it back.
    if (m_state->closed || !isVisible())
        return QWidget::focusNextPrevChild(next);
    QWidget* from = window()->focusWidget();
    // When the focus is outside this route, the walk starts from the route itself.
    if (!from || (from != this && !isAncestorOf(from)))
        from = this;
    // The window's focus chain is a ring: walk it once and stop at the next control inside.
    for (QWidget* w = from;;) {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        if (!w || w == from)
            break;
        // The ring also holds widgets of the page and of routes underneath; they are stepped over
        // here, which is what confines Tab to this route.
        if (w != this && isAncestorOf(w) && takesTabFocus(w)) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    if (from == this)
        setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // Reports the key as handled even when no other control was found. Returning false would let
    // the parent look for a target outside the route.
    return true;
}

void Route::relayout()
{
    const QRect area = parentWidget() ? parentWidget()->rect() : rect();
    setGeometry(area);
    switch (m_options.kind) {
    case RouteKind::fullScreen:
        m_panel->setGeometry(rect());
        break;
    case RouteKind::dialog: {
        const QSize hint = m_panel->sizeHint();
        // In an area 400 wide, a panel hinting 500 with a content maximum of 560 gets min(500,
        // 352, 560) = 352, which leaves 24 on each side.
        const int width = std::min({hint.width(), area.width() - 2 * kDialogMargin, m_content->maximumWidth()});
        // heightForWidth is negative when the layout has no width-dependent height; the size hint
        // then decides. Wrapped text needs the former, as it grows taller when the width is cut.
        const int height = std::min(m_panel->heightForWidth(width) > 0 ? m_panel->heightForWidth(width) : hint.height(),
                                    area.height() - 2 * kDialogMargin);
        m_panel->setGeometry((area.width() - width) / 2, (area.height() - height) / 2, width, height);
        break;
    }
    case RouteKind::sheet: {
        const int width = std::min(area.width(), kSheetMaxWidth);
        const int wanted = m_panel->heightForWidth(width) > 0 ? m_panel->heightForWidth(width)
                                                              : m_panel->sizeHint().height();
        // In an area of 1000 by 800 the sheet is 640 wide at x 180 and at most 720 high, so a
        // strip of 80 stays visible above it.
        const int height = std::min(wanted, int(area.height() * kSheetMaxHeight));
        m_panel->setGeometry((area.width() - width) / 2, area.height() - height, width, height);
        break;
    }
    }
}

void Route::paintEvent(QPaintEvent*)
{
    // The panel of a full-screen route covers the whole area, so there is nothing to dim.
    if (m_options.kind == RouteKind::fullScreen)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 82));
}

void Route::mousePressEvent(QMouseEvent* event)
{
    if (!m_panel->geometry().contains(event->position().toPoint()) && m_options.dismissOnOutsideTap)
        close();
    // Accepted whether or not the route closes; an ignored press would travel on to the parent
    // widgets.
    event->accept();
}

Navigator::Navigator(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("navigator"));
    m_snack = new QLabel(this);
    m_snack->setObjectName(QStringLiteral("snackBar"));
    followThemeStyle(m_snack, [] {
        const auto& theme = ThemeManager::current();
        return QStringLiteral("#snackBar{background:%1;color:%2;border-radius:8px;padding:14px 16px;}")
            .arg(theme.scheme.onSurface.name(), theme.scheme.surface.name());
    });
    m_snack->setWordWrap(true);
    m_snack->hide();
    // A plain child widget does not follow its parent's size, so the parent's resize events are
    // watched in eventFilter.
    if (parent)
        parent->installEventFilter(this);
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        m_focusWatch = connect(app, &QApplication::focusChanged, this,
                               [this](QWidget*, QWidget* now) { keepFocusInTopRoute(now); });
}

Navigator::~Navigator()
{
    // The children go after this body: the focus moves they cause are not ours to follow.
    disconnect(m_focusWatch);
}

void Navigator::setRootPage(QWidget* page)
{
    QWidget* old = std::exchange(m_root, page);
    page->setParent(this);
    page->setGeometry(rect());
    page->show();
    // Showing a page puts it in front of existing siblings; lowering it keeps open routes and the
    // snack bar above.
    page->lower();
    if (old) {
        // Gone from view and from the focus chain at once; deleted on the next turn.
        old->hide();
        old->deleteLater();
    }
    // Hiding the old page may have moved the focus, so an open route claims it again.
    if (Route* top = topRoute())
        top->takeFocus();
}

Route* Navigator::push(QWidget* content, const RouteOptions& options)
{
    closePopups();
    // Read before the new route exists and takes the focus. It is remembered only if it lies
    // inside this navigator, and is where the focus returns when the route closes.
    QWidget* before = window()->focusWidget();
    auto* route = new Route(this, content, options);
    if (before && isAncestorOf(before))
        route->m_returnFocus = before;
    route->relayout();
    route->show();
    route->raise();
    // Raising the route covered the snack bar, so a message still showing is brought back to the
    // front.
    m_snack->raise();
    route->setFocus();
    return route;
}

void Navigator::closePopups()
{
    // A pop-up is a window of its own: one left open would stay above the new route and
    // could still start its action there.
    while (QWidget* popup = QApplication::activePopupWidget()) {
        popup->close();
        if (QApplication::activePopupWidget() == popup)
            break; // it refused to close: nothing more to do
    }
}

void Navigator::keepFocusInTopRoute(QWidget* now)
{
    // Null means the application has no focused widget, and widgets in other windows are not
    // descendants; both are left alone.
    if (!now || !isAncestorOf(now))
        return;
    Route* top = topRoute();
    if (!top)
        return;
    if (now == top || top->isAncestorOf(now))
        top->m_lastFocus = now;
    else
        top->takeFocus();
}

void Navigator::routeClosing(Route* route)
{
    // A route above that would give the keyboard back into this one gives it where this one would.
    for (Route* other : routes()) {
        if (other != route && other->m_returnFocus
            && (other->m_returnFocus == route || route->isAncestorOf(other->m_returnFocus)))
            other->m_returnFocus = route->m_returnFocus;
    }
}

void Navigator::returnFocusFrom(Route* route)
{
    QWidget* target = route->m_returnFocus;
    // The closing route is already marked closed, so this is the route beneath it. The remembered
    // widget is used only if it lies inside that route; otherwise the focus would land behind it.
    if (Route* top = topRoute()) {
        if (target && top->isAncestorOf(target) && target->isVisible() && target->isEnabled())
            target->setFocus(Qt::OtherFocusReason);
        else
            top->takeFocus();
        return;
    }
    if (target && target->isVisible() && target->isEnabled())
        target->setFocus(Qt::OtherFocusReason);
}

std::vector<Route*> Navigator::routes() const
{
    std::vector<Route*> open;
    // QWidget::raise moves a widget to the end of its parent's child list, so this order runs from
    // bottom to top and topRoute() can take the last entry. Closed routes remain children until
    // their deferred deletion and must be skipped.
    for (QObject* child : children()) {
        auto* route = qobject_cast<Route*>(child);
        if (route && !route->isClosed())
            open.push_back(route);
    }
    return open;
}

Route* Navigator::topRoute() const
{
    const auto open = routes();
    return open.empty() ? nullptr : open.back();
}

void Navigator::showSnack(const QString& text)
{
    m_snack->setText(text);
    placeSnack();
    m_snack->show();
    m_snack->raise();
    // Each message gets its own number, so an older timer cannot hide a newer message: with
    // messages at 0 s and 3 s, the timer at 4 s finds a different number and does nothing, and the
    // one at 7 s hides the bar. The QPointer covers a navigator destroyed in the meantime.
    const std::uint64_t generation = ++m_snackGeneration;
    QPointer<Navigator> self(this);
    auto scheduler = uiScheduler();
    scheduler
        ->start(
            std::chrono::milliseconds(kSnackMillis),
            [self, generation] {
        if (self && self->m_snackGeneration == generation)
            self->m_snack->hide();
            })
        .release();
}

QString Navigator::snackText() const
{
    return m_snack->isVisible() ? m_snack->text() : QString();
}

void Navigator::placeSnack()
{
    const int width = std::min(kSnackMaxWidth, this->width() - 2 * kDialogMargin);
    const int height = m_snack->heightForWidth(width);
    // Floating above the content, not on the bottom edge.
    m_snack->setGeometry((this->width() - width) / 2, this->height() - height - kDialogMargin, width, height);
}

void Navigator::resizeEvent(QResizeEvent*)
{
    if (m_root)
        m_root->setGeometry(rect());
    for (Route* route : routes())
        route->relayout();
    if (m_snack->isVisible())
        placeSnack();
}

bool Navigator::eventFilter(QObject* watched, QEvent* event)
{
    // Taking over the parent's size leads to resizeEvent, which lays out the page, the open routes
    // and the snack bar.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void Route::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // Escape is swallowed even when it may not dismiss this route, so it cannot reach a parent
        // widget.
        if (m_options.dismissOnEscape)
            close();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

QPointer<Navigator>& AppDialogs::navigatorKey()
{
    // The QPointer becomes null by itself when the navigator is destroyed, so the functions here
    // have to allow for having no navigator.
    static QPointer<Navigator> key;
    return key;
}

void AppDialogs::closeOpenDialog()
{
    Navigator* nav = navigator();
    Route* top = nav ? nav->topRoute() : nullptr;
    // Looks at the top route only: if that one is blocking, nothing beneath it is closed either.
    if (top && !(top->options().tags & kBlocking))
        top->close();
}

namespace {

std::vector<std::weak_ptr<PendingRoute>>& pendingRoutes()
{
    static std::vector<std::weak_ptr<PendingRoute>> list;
    return list;
}

} // namespace

std::shared_ptr<PendingRoute> AppDialogs::expectRoute(unsigned tags)
{
    auto pending = std::make_shared<PendingRoute>(PendingRoute{tags, false});
    auto& list = pendingRoutes();
    // The list holds weak pointers, so an expectation lasts only as long as the caller keeps the
    // returned pointer. Expired entries are dropped here, on the next registration.
    std::erase_if(list, [](const std::weak_ptr<PendingRoute>& p) { return p.expired(); });
    list.push_back(pending);
    return pending;
}

void AppDialogs::closeRoutesAbout(unsigned tags)
{
    // Routes still being prepared are flagged first, and this happens even without a navigator.
    // Setting the flag is all that is done to them; it is up to the holder to look at it.
    for (const auto& weak : pendingRoutes()) {
        if (auto pending = weak.lock(); pending && (pending->tags & tags))
            pending->cancelled = true;
    }
    Navigator* nav = navigator();
    if (!nav)
        return;
    auto open = nav->routes();
    // Works on a copy of the stack, top first, so each closing route can hand the focus to one
    // beneath it. Deletion is deferred, so the pointers stay valid through the loop. One shared
    // tag bit is enough to match, but a blocking route stays open.
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        const unsigned routeTags = (*it)->options().tags;
        if ((routeTags & tags) && !(routeTags & kBlocking))
            (*it)->close();
    }
}

Route* AppDialogs::push(QWidget* content, const RouteOptions& options)
{
    Navigator* nav = navigator();
    if (!nav) {
        // The content is owned from the call on, so it is deleted when there is nowhere to show
        // it.
        delete content;
        return nullptr;
    }
    return nav->push(content, options);
}

RouteAwaiter AppDialogs::awaitRoute(Route* route)
{
    return RouteAwaiter{route ? route->state() : nullptr};
}

QWidget* buildMessageDialog(const QString& message, const QString& title)
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("messageDialog"));
    box->setMaximumWidth(560);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(16);
    auto* titleLabel = new QLabel(title);
    titleLabel->setObjectName(QStringLiteral("dialogTitle"));
    QFont titleFont = titleLabel->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleLabel->setFont(titleFont);
    titleLabel->setWordWrap(true);
    layout->addWidget(titleLabel);
    auto* text = new QLabel(message);
    text->setObjectName(QStringLiteral("dialogMessage"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("dialogScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(text);
    scroll->setMinimumWidth(360);
    // The stretch gives spare height to the message alone; a long one scrolls while the title and
    // the button stay in view.
    layout->addWidget(scroll, 1);
    auto* ok = new QPushButton(textOf(texts::kOk));
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setFlat(true);
    layout->addWidget(ok, 0, Qt::AlignRight);
    QObject::connect(ok, &QPushButton::clicked, box, [box] {
        // Looked up at the click because the box is built before it is placed in a route.
        if (Route* route = Route::of(box))
            route->close();
    });
    return box;
}

Task<> AppDialogs::showMessageDialog(QString message, QString title, unsigned tags)
{
    Route* route = push(buildMessageDialog(message, title),
                        RouteOptions{RouteKind::dialog, true, true, tags, QStringLiteral("message")});
    auto closing = awaitRoute(route);
    co_await closing;
}

Task<> AppDialogs::showUnsupportedCardDialog()
{
    if (!navigator())
        co_return;
    auto pending = showMessageDialog(textOf(texts::kUnsupportedCardMessage), textOf(texts::kUnsupportedCardTitle),
                                     kAboutCard);
    co_await pending;
}

void AppDialogs::showSnackMessage(const QString& text)
{
    // Without a navigator the message is dropped silently.
    if (Navigator* nav = navigator())
        nav->showSnack(text);
}

Task<QVariant> AppDialogs::showSheet(QWidget* context, QWidget* content, unsigned tags)
{
    Q_UNUSED(context); // one window: the sheet goes on the root navigator
    Route* route = push(content, RouteOptions{RouteKind::sheet, true, true, tags, QStringLiteral("sheet")});
    auto closing = awaitRoute(route);
    // Passes on the value the sheet's route was closed with.
    co_return co_await closing;
}

} // namespace orvane::ui
