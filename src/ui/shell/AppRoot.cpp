#include "ui/shell/AppRoot.h"

#include "services/errors/ErrorHandler.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/Screens.h"
#include "ui/screens/startup/StartupScreen.h"
#include "ui/shell/AppIcon.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/ShellTexts.h"

#include <QApplication>
#include <QDebug>
#include <QEvent>
#include <QPointer>
#include <QVBoxLayout>
#include <QWindow>

namespace orvane::ui {

AppRoot::AppRoot(QWidget* parent) : QWidget(parent), m_navigator(new Navigator(this))
{
    setObjectName(QStringLiteral("appRoot"));
    setWindowTitle(textOf(texts::kProductName));
    setWindowIcon(appIcon());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_navigator);
    AppDialogs::navigatorKey() = m_navigator;

    AppLocalizations::setCurrent(QStringLiteral("en"));
    setLocale(AppLocalizations::current().locale());
    ThemeManager::apply(ThemeManager::systemPrefersDark());
    // The platform tells a change of its light or dark setting with these events.
    qApp->installEventFilter(this);

    m_navigator->setRootPage(new StartupScreen);
    spawn(loadLanguage(), category::kInternal, "AppRoot.loadLanguage");
}

AppRoot::~AppRoot()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

QString AppRoot::locale() const
{
    return AppLocalizations::current().localeName();
}

Task<> AppRoot::loadLanguage()
{
    QPointer<AppRoot> self(this);
    std::optional<std::string> saved;
    try {
        if (!UiContext::current().backend)
            co_return;
        auto reading = backend().loadLanguage();
        saved = co_await reading;
    } catch (...) {
        // The interface stays in English; the operator is not told.
        qInfo().noquote() << QString::fromStdString(errorText(std::current_exception()));
        co_return;
    }
    if (saved && self)
        self->setLanguage(QString::fromStdString(*saved));
}

void AppRoot::setLanguage(const QString& code)
{
    // A language the window does not have falls back to English; the whole window is set
    // again in the new one.
    applyLanguage(code);
    setLocale(AppLocalizations::current().locale());
}

void AppRoot::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    QWidget* top = window();
    if (top != this && top->windowTitle().isEmpty()) {
        top->setWindowTitle(windowTitle());
        top->setWindowIcon(windowIcon());
    }
}

bool AppRoot::eventFilter(QObject* watched, QEvent* event)
{
    const bool themeChanged = event->type() == QEvent::ThemeChange && watched->isWindowType();
    const bool paletteChanged = event->type() == QEvent::ApplicationPaletteChange && watched == qApp;
    if ((themeChanged || paletteChanged) && !std::exchange(m_themeCheckPending, true)) {
        // After the platform's own handling of the event, never inside it.
        QPointer<AppRoot> self(this);
        detail::postToLoop([self] {
            if (self)
                self->followSystemTheme();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void AppRoot::followSystemTheme()
{
    const bool dark = ThemeManager::systemPrefersDark();
    if (dark != ThemeManager::current().dark) {
        ThemeManager::apply(dark);
        update();
    }
    // Reading the system's setting and applying a theme change the application palette
    // themselves: the events that causes, sent now or posted, are not the platform's.
    QPointer<AppRoot> self(this);
    detail::postToLoop([self] {
        if (self)
            self->m_themeCheckPending = false;
    });
}

QWidget* createAppRoot()
{
    return new AppRoot;
}

} // namespace orvane::ui
