/*
 * Shows a mandatory update in a blocking dialog and runs the installation through the backend.
 * checkMandatoryUpdate asks the backend for a pending update, and showUpdateRequiredDialog pushes
 * the widget as a route and turns the route's result into the enum. Inside the widget an attempt
 * runs from startInstall through install to setInstallState, which decides what is visible. The
 * check and the "continue" button share one process-wide set of versions: the button writes it,
 * the check reads it.
 */
#include "ui/screens/startup/UpdateRequiredDialog.h"

#include "services/errors/ErrorHandler.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/StartupTexts.h"
#include "ui/widgets/ProgressSpinner.h"

#include <QDebug>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <set>
#include <string>

namespace orvane::ui {
namespace {

constexpr int kMaxWidth = 420;
// The button closes the route with this text and showUpdateRequiredDialog compares against it, so
// both sides must keep using the one constant.
constexpr const char* kContinueResult = "continueOnOldVersion";

// The versions the operator went on past in this run, where they cannot be installed.
std::set<std::string>& continuedPast()
{
    // Built at the first call and held in memory alone, so after a restart the same version is
    // offered again.
    static std::set<std::string> versions;
    return versions;
}

// The pointer is tested first, so without a backend the answer is false and backend() is not
// reached.
bool installerExists()
{
    return UiContext::current().backend && backend().canInstallUpdates();
}

// Made without a parent: the label gets one when the constructor adds it to the dialog's layout.
QLabel* centredLabel(const QString& name)
{
    auto* label = new QLabel;
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// A filled button in the primary colour, or a text button.
QPushButton* button(const QString& name, bool filled)
{
    auto* b = new QPushButton;
    b->setObjectName(name);
    b->setCursor(Qt::PointingHandCursor);
    // Twice the 20px corner radius of the filled style, which gives that button fully round ends
    // at this height.
    b->setMinimumHeight(40);
    b->setFlat(!filled);
    // The lambda reads the current scheme itself and captures just the flag, so running it again
    // yields the colours of the theme then in force.
    followThemeStyle(b, [filled] {
        const auto& scheme = ThemeManager::current().scheme;
        if (filled)
            return QStringLiteral("QPushButton{background:%1;color:%2;border:none;border-radius:20px;"
                                  "padding:0 24px;font-weight:600;}QPushButton:hover{background:%3;}")
                .arg(scheme.primary.name(), scheme.onPrimary.name(), scheme.primary.darker(110).name());
        return QStringLiteral("QPushButton{color:%1;border:none;padding:0 16px;font-weight:600;}")
            .arg(scheme.primary.name());
    });
    return b;
}

} // namespace

UpdateRequiredDialog::UpdateRequiredDialog(PendingUpdate update, bool autoInstall, QWidget* parent)
    : QWidget(parent)
    , m_update(std::move(update))
    , m_canInstall(installerExists())
    , m_title(centredLabel(QStringLiteral("updateTitle")))
    , m_text(centredLabel(QStringLiteral("updateText")))
    , m_current(centredLabel(QStringLiteral("currentVersion")))
    , m_new(centredLabel(QStringLiteral("newVersion")))
    , m_noInstaller(centredLabel(QStringLiteral("noInstallerText")))
    , m_install(button(QStringLiteral("installButton"), true))
    , m_installing(new QWidget)
    , m_installingText(new QLabel)
    , m_failed(centredLabel(QStringLiteral("installFailed")))
    , m_retry(button(QStringLiteral("retryButton"), true))
    , m_continue(button(QStringLiteral("continueButton"), false))
{
    setObjectName(QStringLiteral("updateRequiredDialog"));
    setMaximumWidth(kMaxWidth);
    QFont titleFont = m_title->font();
    // Relative to the inherited font: a 10 pt base gives a 14 pt title.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    followThemeStyle(m_failed,
                     [] { return QStringLiteral("color:%1;").arg(ThemeManager::current().scheme.error.name()); });

    // The equal stretches at both ends keep the spinner and its text together in the middle.
    auto* installing = new QHBoxLayout(m_installing);
    installing->setContentsMargins(0, 0, 0, 0);
    installing->addStretch(1);
    installing->addWidget(new ProgressSpinner(20, 2));
    installing->addSpacing(12);
    m_installingText->setObjectName(QStringLiteral("installingText"));
    installing->addWidget(m_installingText);
    installing->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    for (QWidget* w : {static_cast<QWidget*>(m_title), static_cast<QWidget*>(m_text), static_cast<QWidget*>(m_current),
                       static_cast<QWidget*>(m_new)})
        layout->addWidget(w);
    layout->addSpacing(8);
    // setInstallState shows and hides this lower group; hidden widgets take no room in the layout,
    // so the variants can share one column. They must be in the layout before that call, since
    // showing a widget without a parent would open it as a window of its own.
    for (QWidget* w :
         {static_cast<QWidget*>(m_noInstaller), static_cast<QWidget*>(m_install), m_installing,
          static_cast<QWidget*>(m_failed), static_cast<QWidget*>(m_retry), static_cast<QWidget*>(m_continue)})
        layout->addWidget(w);

    // Both buttons start the same attempt. The installing state hides the two of them, so a click
    // cannot start a second attempt beside a running one.
    connect(m_install, &QPushButton::clicked, this, &UpdateRequiredDialog::startInstall);
    connect(m_retry, &QPushButton::clicked, this, &UpdateRequiredDialog::startInstall);
    connect(m_continue, &QPushButton::clicked, this, [this] {
        // Remembered just where nothing can be installed. Going on after three failed attempts is
        // not recorded, so a later check shows the dialog again.
        if (!m_canInstall)
            continuedPast().insert(m_update.newVersion);
        if (Route* route = Route::of(this))
            route->close(QString::fromLatin1(kContinueResult));
    });
    retranslate();
    // With autoInstall the first frame already shows the installation under way, and the
    // attempt starts on the loop's next turn.
    // Without an installer there is nothing to try: the operator can only go on.
    autoInstall = autoInstall && m_canInstall;
    setInstallState(autoInstall ? InstallState::installing : InstallState::idle);
    if (autoInstall) {
        // The dialog may be destroyed before the posted call runs; the guarded pointer then turns
        // it into a no-op.
        QPointer<UpdateRequiredDialog> self(this);
        detail::postToLoop([self] {
            if (self)
                self->startInstall();
        });
    }
}

QSize UpdateRequiredDialog::sizeHint() const
{
    // The wrapped labels make the height depend on the width, so it is asked for at the width the
    // dialog is limited to.
    return {kMaxWidth, heightForWidth(kMaxWidth)};
}

void UpdateRequiredDialog::retranslate()
{
    m_title->setText(textOf(texts::kUpdateRequiredTitle));
    m_text->setText(textOf(texts::kUpdateRequiredText));
    // The version follows the translated text directly, so that text has to bring its own
    // separator.
    m_current->setText(textOf(texts::kCurrentVersion) + QString::fromStdString(m_update.currentVersion));
    m_new->setText(textOf(texts::kNewVersion) + QString::fromStdString(m_update.newVersion));
    m_noInstaller->setText(textOf(texts::kInstallWithPackageManager));
    m_install->setText(textOf(texts::kInstallUpdate));
    m_installingText->setText(textOf(texts::kInstallingUpdate));
    m_failed->setText(textOf(texts::kInstallFailed));
    m_retry->setText(textOf(texts::kRetry));
    m_continue->setText(textOf(texts::kContinueOnOldVersion));
}

// Derives the whole visibility from m_canInstall, the state and the failure count. Without an
// installer the state has no effect: the explanation and "continue" show, the rest stays hidden.
void UpdateRequiredDialog::setInstallState(InstallState state)
{
    m_state = state;
    m_noInstaller->setVisible(!m_canInstall);
    m_install->setVisible(m_canInstall && state == InstallState::idle);
    m_installing->setVisible(m_canInstall && state == InstallState::installing);
    m_failed->setVisible(m_canInstall && state == InstallState::failed);
    m_retry->setVisible(m_canInstall && state == InstallState::failed);
    // With an installer, failures 1 and 2 offer just the retry; at the third, 3 >= 3 adds this
    // button beside it.
    m_continue->setVisible(!m_canInstall
                           || (state == InstallState::failed && m_failedAttempts >= kFailuresBeforeContinue));
    // The visible set changes the height the dialog needs. The constructor also comes through
    // here, before the dialog is on a route, hence the null check.
    if (Route* route = Route::of(this))
        route->relayout();
}

void UpdateRequiredDialog::startInstall()
{
    spawn(install(), category::kInternal, "UpdateRequiredDialog.install");
}

Task<> UpdateRequiredDialog::install()
{
    // The coroutine can outlive the dialog while it waits, so members may be touched after the
    // wait only once this pointer has been checked.
    QPointer<UpdateRequiredDialog> self(this);
    setInstallState(InstallState::installing);
    // Copied before the wait because the log line below runs ahead of the check that the dialog
    // still exists. The first attempt logs 1.
    const int attempt = m_failedAttempts + 1;
    try {
        auto pending = backend().installUpdate();
        co_await pending;
        co_return; // the outside updater takes over from here
    } catch (...) {
        qCritical().noquote() << QStringLiteral("Update install failed (attempt %1): %2")
                                     .arg(attempt)
                                     .arg(QString::fromStdString(errorText(std::current_exception())));
    }
    if (!self)
        co_return;
    // Counted before the state is set, because setInstallState reads the count: on the third
    // failure it must already see 3, not 2.
    ++m_failedAttempts;
    setInstallState(InstallState::failed);
}

void UpdateRequiredDialog::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QWidget::changeEvent(event);
}

Task<std::optional<BlockingUpdateModalResult>> showUpdateRequiredDialog(QWidget* context, PendingUpdate update,
                                                                        bool autoInstall)
{
    Q_UNUSED(context); // one window: the dialog goes on the root navigator
    Route* route = AppDialogs::push(
        new UpdateRequiredDialog(std::move(update), autoInstall),
        RouteOptions{RouteKind::dialog, false, false, kBlocking, QStringLiteral("updateRequired")});
    auto closing = AppDialogs::awaitRoute(route);
    const QVariant result = co_await closing;
    // A route that closed with anything but this text counts as no answer.
    if (result.toString() == QLatin1String(kContinueResult))
        co_return BlockingUpdateModalResult::continueOnOldVersion;
    co_return std::nullopt;
}

Task<std::optional<BlockingUpdateModalResult>> checkMandatoryUpdate(QWidget* context, bool autoInstall)
{
    QPointer<QWidget> shown(context);
    if (!UiContext::current().backend)
        co_return std::nullopt;
    // The service logs the update it found, with the flag.
    auto checking = backend().checkMandatoryUpdate(autoInstall);
    const std::optional<PendingUpdate> update = co_await checking;
    // The window may have gone during the wait for the backend, so it is checked again before a
    // dialog is opened over it.
    if (!update || !shown)
        co_return std::nullopt;
    // All three conditions must hold to stay silent. If 2.0 was passed by and the check now finds
    // 2.1, the dialog appears; with autoInstall it appears for 2.0 as well.
    if (!autoInstall && !installerExists() && continuedPast().contains(update->newVersion))
        co_return std::nullopt;
    auto showing = showUpdateRequiredDialog(shown, *update, autoInstall);
    co_return co_await showing;
}

} // namespace orvane::ui
