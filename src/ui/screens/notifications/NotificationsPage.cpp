/*
 * Shows the active notifications and the history in two tabs, as columns of cards or as an empty
 * state. The page looks the service up anew through service(), and bind() listens to the one
 * found. A change leads to scheduleRebuild(), which queues one rebuild(); that reads both lists,
 * updates the tab counts and replaces the cards. The clear buttons only call the service, so the
 * cards change when its notice comes back through the same path. m_bound remembers which service
 * is listened to, and rebuild() and showEvent() compare against it to notice a replacement.
 */
#include "ui/screens/notifications/NotificationsPage.h"

#include "ui/widgets/ConstrainedContent.h"

#include "async/Scheduler.h"
#include "ui/screens/Screens.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/Layout.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/NotificationsTexts.h"
#include "ui/widgets/ElidedLabel.h"
#include "ui/widgets/Icons.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace orvane::ui {
namespace {

Q_LOGGING_CATEGORY(lcNotificationsPage, "NotificationsPage")

constexpr int kCardIconSize = 28;
constexpr const char* kClearAllIcon = "\uE0B8"; // clear_all
constexpr const char* kSweepIcon = "\uF0FF";    // cleaning_services
constexpr const char* kClearIcon = "\uE14C";    // clear
constexpr int kEmptyIconSize = 64;
constexpr double kHistoryOpacity = 0.7;
constexpr std::int64_t kMicrosPerMinute = 60'000'000;

// The values are the stack's indices, so buildListPages has to insert the empty page first and the
// cards page second.
enum ListPage { kEmptyPage, kCardsPage };

// The theme callback keeps the glyphText pointer, so the string must live as long as the button,
// as the literals above do. The button starts without a parent and gets one when buildListPages
// places it in a layout.
QPushButton* clearButton(const char* objectName, const char* glyphText, const Text& text,
                         const std::function<void()>& action)
{
    auto* button = new QPushButton;
    followText(button, text);
    followTheme(button, [button, glyphText] {
        button->setIcon(glyphIcon(glyphText, ThemeManager::current().scheme.primary, 18));
    });
    button->setObjectName(QString::fromLatin1(objectName));
    button->setFlat(true);
    button->setFocusPolicy(Qt::TabFocus);
    QObject::connect(button, &QPushButton::clicked, button, [action] { action(); });
    return button;
}

// The tab body's two pages: the empty state, and the bar of buttons over a scrolling column
// of cards. Answers the column.
QVBoxLayout* buildListPages(QWidget* owner, QStackedWidget*& pages, EmptyState* empty,
                            const std::vector<QPushButton*>& buttons)
{
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    // Hands the stack back through the reference: the lists' m_pages is set here and is needed by
    // their setNotifications.
    pages = new QStackedWidget;
    layout->addWidget(pages);
    pages->insertWidget(kEmptyPage, empty);
    auto* cardsPage = new QWidget;
    auto* cardsLayout = new QVBoxLayout(cardsPage);
    cardsLayout->setContentsMargins(0, 0, 0, 0);
    cardsLayout->setSpacing(0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(16, 8, 16, 0);
    bar->setSpacing(kButtonGap);
    bar->addStretch(1);
    for (QPushButton* button : buttons)
        bar->addWidget(button);
    cardsLayout->addLayout(bar);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("notificationScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the column grow to the viewport's size, which gives the stretch below room to push a
    // few cards to the top.
    scroll->setWidgetResizable(true);
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("notificationColumn"));
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(16, 8, 16, 16);
    columnLayout->setSpacing(8);
    // This stretch must stay the column's last and only permanent item: replaceCards removes
    // everything in front of it and stops when one item is left.
    columnLayout->addStretch(1);
    scroll->setWidget(column);
    cardsLayout->addWidget(scroll, 1);
    pages->insertWidget(kCardsPage, cardsPage);
    return columnLayout;
}

// Replaces the cards of a column (the trailing stretch stays).
void replaceCards(QVBoxLayout* column, const std::vector<NotificationCard*>& cards)
{
    while (column->count() > 1) {
        QLayoutItem* item = column->takeAt(0);
        // takeAt hands over the layout item, but deleting an item does not delete its widget, so
        // both are deleted here. Pointers obtained earlier from cards() are invalid afterwards.
        delete item->widget();
        delete item;
    }
    int at = 0;
    for (NotificationCard* card : cards)
        column->insertWidget(at++, card);
}

std::vector<NotificationCard*> cardsOf(const QVBoxLayout* column)
{
    std::vector<NotificationCard*> cards;
    // The stretch is an item without a widget; the cast of its null pointer gives null, and it is
    // skipped.
    for (int i = 0; i < column->count(); ++i)
        if (auto* card = qobject_cast<NotificationCard*>(column->itemAt(i)->widget()))
            cards.push_back(card);
    return cards;
}

// Prefers the scheduler's clock, so the ages shown follow the same time as the scheduler's work;
// the system clock serves only when there is no scheduler.
DateTime nowOfWindow()
{
    const auto& scheduler = UiContext::current().scheduler;
    return scheduler ? scheduler->clock().nowUtc() : Clock::system().nowUtc();
}

} // namespace

// Each unit is cut off, not rounded: 119 seconds are 1 minute, 90 minutes are 1 hour. 1439 minutes
// give 23 hours, while 1440 give 24, which passes the hour limit and becomes 1 day. A creation
// time later than now gives zero or negative minutes and reads as just now.
QString relativeTimeText(const DateTime& createdAt, const DateTime& now)
{
    const std::int64_t minutes = (now.epochMicros() - createdAt.epochMicros()) / kMicrosPerMinute;
    if (minutes < 1)
        return textOf(texts::kNotificationsJustNow);
    if (minutes < 60)
        return QString::number(minutes) + textOf(texts::kNotificationsMinutesAgo);
    const std::int64_t hours = minutes / 60;
    if (hours <= 23)
        return QString::number(hours) + textOf(texts::kNotificationsHoursAgo);
    return QString::number(hours / 24) + textOf(texts::kNotificationsDaysAgo);
}

QString relativeTimeText(const DateTime& createdAt)
{
    return relativeTimeText(createdAt, nowOfWindow());
}

// The icon and the colour are derived from the type once, since a card is never updated but
// replaced by the next rebuild.
NotificationCard::NotificationCard(const AppNotification& notification, std::optional<QString> relativeTime,
                                   QWidget* parent)
    : QFrame(parent)
    , m_notification(notification)
    , m_color(severityColor(severityOf(notification.type)))
    , m_icon(notificationIconOf(notification.type))
{
    setObjectName(QStringLiteral("notificationCard"));
    // The severity colour does not depend on the theme, so the sheet is set once, while the
    // labels' colours below follow the theme. The #notificationCard selector keeps the border and
    // background off the child labels, which would inherit a rule written without a selector.
    setStyleSheet(QStringLiteral("#notificationCard{background:%1;border:1px solid %2;border-left:4px solid %3;"
                                 "border-radius:8px;}")
                      .arg(withOpacity(m_color, 0.08).name(QColor::HexArgb),
                           withOpacity(m_color, 0.35).name(QColor::HexArgb), m_color.name(QColor::HexArgb)));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(16);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("notificationIcon"));
    icon->setPixmap(notificationIconPixmap(m_icon, m_color, kCardIconSize));
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* message = new ElidedLabel(QString::fromStdString(notification.message), 2);
    message->setObjectName(QStringLiteral("notificationMessage"));
    QFont messageFont = message->font();
    messageFont.setWeight(QFont::Medium);
    message->setFont(messageFont);
    followTheme(message, [message] {
        QPalette palette = message->palette();
        palette.setColor(QPalette::WindowText, ThemeManager::current().scheme.onSurface);
        message->setPalette(palette);
    });
    texts->addWidget(message);
    // The time is plain text fixed at construction; it ages only when the page is rebuilt with new
    // cards. Without a value the card has no time label at all.
    if (relativeTime) {
        auto* time = new QLabel(*relativeTime);
        time->setObjectName(QStringLiteral("notificationTime"));
        QFont small = time->font();
        small.setPixelSize(12);
        time->setFont(small);
        followTheme(time, [time] {
            QPalette muted = time->palette();
            muted.setColor(QPalette::WindowText, mutedColor());
            time->setPalette(muted);
        });
        texts->addWidget(time);
    }
    layout->addLayout(texts, 1);
}

// The icon comes as a function, not as a finished pixmap, so that it can be drawn again in the new
// colours when the theme changes. The stretches at the top and bottom keep the content centred
// vertically, and without a subtitle no label is made for it.
EmptyState::EmptyState(std::function<QPixmap()> icon, Text title, std::optional<Text> subtitle, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("emptyState"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(8);
    layout->addStretch(1);
    auto* iconLabel = new QLabel;
    followTheme(iconLabel, [iconLabel, icon = std::move(icon)] { iconLabel->setPixmap(icon()); });
    iconLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(iconLabel);
    layout->addSpacing(8);
    auto* titleLabel = new QLabel;
    followText(titleLabel, title);
    titleLabel->setObjectName(QStringLiteral("emptyTitle"));
    QFont titleFont = titleLabel->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleLabel->setFont(titleFont);
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setWordWrap(true);
    layout->addWidget(titleLabel);
    if (subtitle) {
        auto* subtitleLabel = new QLabel;
        followText(subtitleLabel, *subtitle);
        subtitleLabel->setObjectName(QStringLiteral("emptySubtitle"));
        subtitleLabel->setAlignment(Qt::AlignCenter);
        subtitleLabel->setWordWrap(true);
        followTheme(subtitleLabel, [subtitleLabel] {
            QPalette muted = subtitleLabel->palette();
            muted.setColor(QPalette::WindowText, mutedColor());
            subtitleLabel->setPalette(muted);
        });
        layout->addWidget(subtitleLabel);
    }
    layout->addStretch(1);
}

NotificationsTabBar::NotificationsTabBar(QWidget* parent) : QTabBar(parent)
{
    setObjectName(QStringLiteral("notificationsTabBar"));
    setExpanding(true);
    setDocumentMode(true);
    setDrawBase(false);
    followThemeStyle(this, [] {
        const auto& scheme = ThemeManager::current().scheme;
        return QStringLiteral("QTabBar::tab{padding:12px 16px;border:none;border-bottom:1px solid %1;"
                              "background:transparent;color:%2;}"
                              "QTabBar::tab:selected{border-bottom:3px solid %3;color:%3;}")
            .arg(scheme.outlineVariant.name(QColor::HexArgb), scheme.onSurfaceVariant.name(QColor::HexArgb),
                 scheme.primary.name(QColor::HexArgb));
    });
    // setCounts writes to tabs 0 and 1 by index, and setTabText ignores an index that does not
    // exist, so both tabs are added first.
    addTab(QString());
    addTab(QString());
    setCounts(0, 0);
}

// Each label is joined from an opening text, the number and a closing text looked up at the call.
// After a language change the old words therefore stay until this runs again, which the page's
// rebuild() sees to.
void NotificationsTabBar::setCounts(std::size_t active, std::size_t history)
{
    const QString close = textOf(texts::kNotificationsTabClose);
    setTabText(0, textOf(texts::kNotificationsActiveTab) + QString::number(active) + close);
    setTabText(1, textOf(texts::kNotificationsHistoryTab) + QString::number(history) + close);
}

// Pressing a button only runs its callback; the cards stay until setNotifications is called with
// the new list.
ActiveNotificationsList::ActiveNotificationsList(std::function<void()> clearNonPersistent,
                                                 std::function<void()> clearAll, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("activeNotifications"));
    auto* empty = new EmptyState([] { return glyphPixmap(glyph::kBell, mutedColor(), kEmptyIconSize); },
                                 texts::kNotificationsNoActive, texts::kNotificationsNoActiveHint);
    m_column = buildListPages(
        this, m_pages, empty,
        {clearButton("clearNonPersistent", kClearAllIcon, texts::kNotificationsClearNonPersistent, clearNonPersistent),
         clearButton("clearAll", kSweepIcon, texts::kNotificationsClearAll, clearAll)});
}

void ActiveNotificationsList::setNotifications(const std::vector<AppNotification>& active)
{
    std::vector<NotificationCard*> cards;
    // The cards keep the order of the list given and show no time.
    for (const AppNotification& notification : active)
        cards.push_back(new NotificationCard(notification, std::nullopt));
    replaceCards(m_column, cards);
    m_pages->setCurrentIndex(active.empty() ? kEmptyPage : kCardsPage);
}

std::vector<NotificationCard*> ActiveNotificationsList::cards() const
{
    return cardsOf(m_column);
}

NotificationHistoryList::NotificationHistoryList(std::function<void()> clearHistory, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("notificationHistory"));
    auto* empty = new EmptyState([] { return glyphPixmap(glyph::kHistory, mutedColor(), kEmptyIconSize); },
                                 texts::kNotificationsNoHistory);
    m_column = buildListPages(
        this, m_pages, empty,
        {clearButton("clearHistory", kClearIcon, texts::kNotificationsClearHistory, clearHistory)});
}

void NotificationHistoryList::setNotifications(const std::vector<AppNotification>& history, const DateTime& now)
{
    std::vector<NotificationCard*> cards;
    // Walks the history backwards, so the entry added last stands on top: a, b, c is shown as c,
    // b, a. The one now passed in serves every card, so their ages agree with each other.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        auto* card = new NotificationCard(*it, relativeTimeText(it->createdAt, now));
        // An effect can belong to one widget only, so each card gets its own; the card also owns
        // and deletes it.
        auto* faded = new QGraphicsOpacityEffect(card);
        faded->setOpacity(kHistoryOpacity);
        card->setGraphicsEffect(faded);
        cards.push_back(card);
    }
    replaceCards(m_column, cards);
    m_pages->setCurrentIndex(history.empty() ? kEmptyPage : kCardsPage);
}

std::vector<NotificationCard*> NotificationHistoryList::cards() const
{
    return cardsOf(m_column);
}

NotificationsPage::NotificationsPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("notificationsPage"));
    // The content is a plain child without a layout around it; resizeEvent alone gives it its
    // place and width.
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("notificationsContent"));
    auto* layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_tabBar = new NotificationsTabBar;
    layout->addWidget(m_tabBar);
    m_tabs = new QStackedWidget;
    // The buttons find the service when they are pressed, never the one the page began with.
    m_active = new ActiveNotificationsList(
        [] {
        if (auto current = service())
            current->clearNonPersistent();
        },
        [] {
        if (auto current = service())
            current->clearActive();
    });
    m_history = new NotificationHistoryList([] {
        if (auto current = service())
            current->clearHistory();
    });
    // currentChanged passes the tab's index straight to the stack, so the order here must match
    // the tabs: active at 0, history at 1.
    m_tabs->addWidget(m_active);
    m_tabs->addWidget(m_history);
    layout->addWidget(m_tabs, 1);
    connect(m_tabBar, &QTabBar::currentChanged, m_tabs, &QStackedWidget::setCurrentIndex);
    // The new service is bound at once, so that none of its changes are missed, while the drawing
    // waits for the queued rebuild.
    m_servicesReplaced = UiContext::servicesReplaced().subscribe([this](const bool&) {
        bind();
        scheduleRebuild();
    });
    bind();
    // The tab texts and the cards' times are made as the page is built: in a new language, again.
    followLanguage(this, [this] { rebuild(); });
}

// Answers null both when there is no backend and when the backend throws, which is logged as a
// warning; callers must test the result. Nothing is cached, so each call finds the service of the
// moment.
std::shared_ptr<NotificationService> NotificationsPage::service()
{
    const auto& backend = UiContext::current().backend;
    if (!backend)
        return nullptr;
    try {
        return backend->notifications();
    } catch (...) {
        qCWarning(lcNotificationsPage).noquote()
            << QString::fromStdString("Notification service unavailable: " + errorText(std::current_exception()));
        return nullptr;
    }
}

void NotificationsPage::bind()
{
    const auto current = service();
    // The assignment replaces the subscription to the previous service; with no service an empty
    // one takes its place.
    m_changes = current ? current->addListener([this] { scheduleRebuild(); }) : Subscription();
    // m_bound does not keep the service alive. Once that service is gone, or if there was none,
    // lock() gives null, which equals a null service() and so causes no new binding.
    m_bound = current;
}

// A card event changes the lists several times in a row: the page is built once for them.
void NotificationsPage::scheduleRebuild()
{
    if (m_rebuildPending)
        return;
    m_rebuildPending = true;
    // With the page as context object, Qt drops the queued call if the page is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
        // Cleared before the rebuild, so a change announced while it runs queues another one
        // instead of being lost.
        m_rebuildPending = false;
        rebuild();
        },
        Qt::QueuedConnection);
}

void NotificationsPage::rebuild()
{
    // The local pointer keeps the service alive while both lists are read. Without a service both
    // lists are empty, the counts are 0 and each tab shows its empty state.
    auto current = service();
    if (current != m_bound.lock())
        bind();
    const auto active = current ? current->activeNotifications() : std::vector<AppNotification>();
    const auto history = current ? current->history() : std::vector<AppNotification>();
    m_tabBar->setCounts(active.size(), history.size());
    m_active->setNotifications(active);
    m_history->setNotifications(history, nowOfWindow());
}

void NotificationsPage::resizeEvent(QResizeEvent* event)
{
    const int width = ConstrainedContent::childWidthFor(this->width());
    // Centres the content and gives it the full height: if a page 1000 wide allows a child of 800,
    // the content starts at x = 100.
    m_content->setGeometry((this->width() - width) / 2, 0, width, height());
    QWidget::resizeEvent(event);
}

void NotificationsPage::showEvent(QShowEvent* event)
{
    // A restart that announced nothing still leaves the page on the new service.
    if (service() != m_bound.lock()) {
        bind();
        // Runs directly and not through the queue, so the cards already match the new service when
        // the base class handles the event.
        rebuild();
    }
    QWidget::showEvent(event);
}

// The page is returned without a parent, so the caller has to take ownership.
QWidget* createNotificationsPage()
{
    return new NotificationsPage;
}

} // namespace orvane::ui
