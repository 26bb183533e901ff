/*
 * Builds a window around a fake backend and virtual time, then drives it as a user would. The
 * constructor installs the language, theme, UI context and dialog navigator, which are shared by
 * the whole process, so only one harness may be alive at a time. Input helpers send Qt test events
 * and then call pump(), so the test looks at a settled screen. grab() saves a picture and reports
 * cut or English texts at the caller's line.
 */
#include "ui/support/UiHarness.h"

#include "ui/support/GalleryChecks.h"

#include "services/registry/ServiceRegistry.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiContext.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QTest>

#include <gtest/gtest.h>

namespace orvane::test {

UiHarness::UiHarness(const QString& language, bool dark)
    : m_language(language)
    , m_dark(dark)
    , m_scheduler(ManualScheduler::create())
    , m_backend(std::make_shared<FakeUiBackend>())
{
    // Language and theme come before the first widget, so that everything is built with them.
    ui::AppLocalizations::setCurrent(language);
    ui::ThemeManager::apply(dark);
    m_state = AppStateManager::create(m_scheduler, ServiceRegistry::instance());
    m_backend->notificationService = std::make_shared<NotificationService>(m_scheduler);
    // The URL is recorded even when openUrlSucceeds is false, so a test can check a failed attempt
    // too. The lambda holds this, which is why the destructor clears the context.
    ui::UiContext::set(ui::UiContext{m_backend, m_state, m_scheduler, [this](const QUrl& url) {
                                         m_openedUrls.push_back(url);
                                         return openUrlSucceeds;
                                     }});
    m_window = std::make_unique<QWidget>();
    m_window->setObjectName(QStringLiteral("testWindow"));
    m_window->setFixedSize(1000, 700);
    m_window->setAutoFillBackground(true);
    // The window owns the navigator as its Qt parent and deletes it; the member is only a plain
    // pointer.
    m_navigator = new ui::Navigator(m_window.get());
    m_navigator->setGeometry(m_window->rect());
    ui::AppDialogs::navigatorKey() = m_navigator;
    m_window->show();
    pump();
}

UiHarness::~UiHarness()
{
    // The window goes first, while the context, state and backend its widgets may use are still
    // there. The pump then runs work left behind before the context is cleared.
    m_window.reset();
    pump();
    ui::UiContext::set({});
    ui::AppLocalizations::setCurrent(QStringLiteral("en"));
}

void UiHarness::setState(const StateChanges& changes)
{
    // Virtual time stands still by itself, so without the advance the window would keep showing
    // the old state.
    m_state->updateState(changes);
    advance(AppStateManager::kPublishDelay);
}

void UiHarness::pump()
{
    // Each side can create work for the other: a resumed coroutine may post a Qt event whose
    // handler schedules more. Several rounds let such chains finish, and the fixed limit keeps
    // work that renews itself from hanging the test.
    for (int i = 0; i < 5; ++i) {
        m_scheduler->flush();
        QApplication::processEvents();
    }
}

void UiHarness::advance(std::chrono::milliseconds by)
{
    m_scheduler->advance(by);
    pump();
}

void UiHarness::setRootPage(QWidget* page)
{
    m_navigator->setRootPage(page);
    pump();
}

QString UiHarness::visibleText(const QWidget* root)
{
    QStringList texts;
    const auto add = [&texts](const QWidget* w) {
        // Asks whether the widget would show along with its window, so the answer does not depend
        // on the window itself being on screen.
        if (!w->isVisibleTo(w->window()))
            return;
        if (auto* label = qobject_cast<const QLabel*>(w); label && !label->text().isEmpty())
            texts << label->text();
        else if (auto* button = qobject_cast<const QAbstractButton*>(w); button && !button->text().isEmpty())
            texts << button->text();
    };
    // findChildren() leaves out the root, so it is added separately.
    add(root);
    for (const QWidget* child : root->findChildren<QWidget*>())
        add(child);
    return texts.join(QLatin1Char('\n'));
}

QAbstractButton* UiHarness::button(const QString& textOrToolTip, const QWidget* within) const
{
    const QWidget* root = within ? within : m_window.get();
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
        // Compares the whole text, mnemonic included: a button with the text "&Save" is not found
        // by "Save". With several matches the first in child order wins.
        if (b->isVisibleTo(m_window.get()) && (b->text() == textOrToolTip || b->toolTip() == textOrToolTip))
            return b;
    }
    return nullptr;
}

void UiHarness::click(QAbstractButton* button, std::source_location where)
{
    // A null button stays null through the cast, so the other overload reports it at the original
    // caller.
    click(static_cast<QWidget*>(button), {}, where);
}

void UiHarness::click(QWidget* widget, QPoint at, std::source_location where)
{
    if (!widget) {
        ADD_FAILURE_AT(where.file_name(), int(where.line())) << "clicked a widget that is not there";
        return;
    }
    // QPoint(0, 0) counts as null and means the centre: on a 100 × 40 widget the click lands at
    // (49, 19).
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at.isNull() ? widget->rect().center() : at);
    pump();
}

void UiHarness::pressKey(Qt::Key key, QWidget* target)
{
    QWidget* to = target ? target : QApplication::focusWidget();
    if (!to)
        to = m_window.get();
    QTest::keyClick(to, key);
    pump();
}

void UiHarness::typeText(const QString& text, QWidget* target)
{
    QWidget* to = target ? target : QApplication::focusWidget();
    if (!to)
        to = m_window.get();
    QTest::keyClicks(to, text);
    pump();
}

QString UiHarness::grab(const QString& name, std::source_location where)
{
    return grabShown(name, nullptr, where);
}

QString UiHarness::grab(const QString& name, QWidget& popup, std::source_location where)
{
    return grabShown(name, &popup, where);
}

QString UiHarness::grabShown(const QString& name, QWidget* popup, std::source_location where)
{
    const QString folder = QStringLiteral(ORVANE_UI_GALLERY_DIR "/%1-%2")
                               .arg(m_language, m_dark ? QStringLiteral("dark") : QStringLiteral("light"));
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    pump();
    QPixmap picture = m_window->grab();
    if (popup) {
        // The painter ends with this block, before the picture is saved. With the window at (200,
        // 100) and the pop-up at (260, 340), the pop-up is drawn at (60, 240).
        QPainter painter(&picture);
        // A pop-up is a window of its own: its position is global.
        painter.drawPixmap(popup->pos() - m_window->mapToGlobal(QPoint()), popup->grab());
    }
    // Saved before the checks, so a failing test leaves its picture to look at.
    picture.save(path);
    std::vector<const QWidget*> shown{m_window.get()};
    if (popup)
        shown.push_back(popup);
    QStringList cut;
    QStringList english;
    for (const QWidget* root : shown) {
        for (const QString& text : cutTexts(root)) {
            if (!m_allowedCuts.contains(text))
                cut << text;
        }
        if (m_language == QLatin1String("sr"))
            english << englishTexts(root, m_allowedEnglish);
    }
    // These failures do not stop the test, so both lists are reported and the path is still
    // returned.
    if (!cut.isEmpty())
        ADD_FAILURE_AT(where.file_name(), int(where.line())) << path.toStdString() << ": texts cut\n"
                                                             << cut.join(QLatin1Char('\n')).toStdString();
    if (!english.isEmpty())
        ADD_FAILURE_AT(where.file_name(), int(where.line())) << path.toStdString() << ": English texts\n"
                                                             << english.join(QLatin1Char('\n')).toStdString();
    return path;
}

} // namespace orvane::test
