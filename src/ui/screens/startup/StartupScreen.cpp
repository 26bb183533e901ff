/*
 * Takes the application from its first window to the main screen in one coroutine, run. It waits
 * in turn for the update check, a one-second pause and the start of the card reader, setting the
 * status line before each. A failure in the check or the reader start is handled and does not stop
 * the sequence. After every wait it goes on only if the screen still exists and is still the
 * navigator's root page.
 */
#include "ui/screens/startup/StartupScreen.h"

#include "async/Scheduler.h"
#include "services/errors/ErrorHandler.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/startup/MandatoryUpdateWatcher.h"
#include "ui/screens/startup/UpdateRequiredDialog.h"
#include "ui/shell/HomeShell.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/StartupTexts.h"
#include "ui/widgets/ProgressSpinner.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include <stdexcept>

namespace orvane::ui {

StartupScreen::StartupScreen(QWidget* parent) : QWidget(parent), m_status(new QLabel)
{
    setObjectName(QStringLiteral("startupScreen"));
    // The label is created without a parent; adding it to the layout below makes this screen its
    // owner.
    m_status->setObjectName(QStringLiteral("startupStatus"));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(new ProgressSpinner(40, 4), 0, Qt::AlignHCenter);
    layout->addSpacing(20);
    layout->addWidget(m_status);
    layout->addStretch(1);

    QPointer<StartupScreen> self(this);
    // The screen may be destroyed before the loop gets to this call, so the lambda holds a guarded
    // pointer instead of this.
    detail::postToLoop([self] {
        if (self)
            spawn(self->run(), category::kInitialization, "StartupScreen.run");
    });
}

QString StartupScreen::statusText() const
{
    return m_status->text();
}

void StartupScreen::setStatus(const QString& text)
{
    m_status->setText(text);
}

Task<> StartupScreen::run()
{
    QPointer<StartupScreen> self(this);
    setStatus(textOf(texts::kCheckingForUpdates));
    // The dialog of a newer version holds start-up until it closes; how it closed does not
    // matter here, and a check that fails counts as no update.
    try {
        auto checking = checkMandatoryUpdate(this, true);
        co_await checking;
    } catch (...) {
        ErrorHandler::handle(std::current_exception(), category::kInternal, "StartupScreen.checkMandatoryUpdate");
    }
    // The order matters: isShown uses members, so self has to be tested first. The same pair
    // follows each later wait.
    if (!self || !self->isShown())
        co_return;
    setStatus(textOf(texts::kStartupPause));

    auto scheduler = uiScheduler();
    co_await scheduler->sleep(kPause);
    if (!self || !self->isShown())
        co_return;
    setStatus(textOf(texts::kInitializingSystem));

    // Without the PC/SC service the reader cannot start: the main screen comes all the same,
    // with the failure and what to do about it, instead of this screen waiting for ever.
    std::optional<QString> readerFailure;
    // A missing backend is thrown as an error here so that it takes the same path as a failed
    // start and ends up as readerFailure.
    try {
        if (!UiContext::current().backend)
            throw std::logic_error("the window has no services");
        auto starting = backend().startMonitoring();
        co_await starting;
    } catch (...) {
        ErrorHandler::handle(std::current_exception(), category::kApdu, "StartupScreen.run");
        readerFailure = QString::fromStdString(errorText(std::current_exception()));
    }
    if (!self || !self->isShown())
        co_return;
    goToMainScreen(readerFailure);
}

Navigator* StartupScreen::navigator() const
{
    // The nearest enclosing navigator wins; the application-wide one serves only when no ancestor
    // is a navigator.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* nav = qobject_cast<Navigator*>(w))
            return nav;
    }
    return AppDialogs::navigator();
}

bool StartupScreen::isShown() const
{
    const Navigator* nav = navigator();
    // Without any navigator the screen counts as shown, so start-up still runs through;
    // goToMainScreen then replaces nothing.
    return !nav || nav->rootPage() == this;
}

void StartupScreen::goToMainScreen(std::optional<QString> readerFailure)
{
    // The root changes first, so the message dialog is requested with the main screen in place. No
    // member is used after setRootPage, as this page has just been replaced.
    if (Navigator* nav = navigator())
        nav->setRootPage(new MandatoryUpdateWatcher(new HomeShell));
    if (readerFailure) {
        spawn(AppDialogs::showMessageDialog(cardReaderFailureMessage(*readerFailure), textOf(texts::kErrorTitle)),
              category::kInternal, "StartupScreen.cardReaderFailure");
    }
}

QString cardReaderFailureMessage(const QString& error)
{
    return textOf(texts::kCardReaderFailed) + error + QStringLiteral("\n\n") + textOf(texts::kCardReaderHint);
}

} // namespace orvane::ui
