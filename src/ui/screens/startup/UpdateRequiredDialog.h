#pragma once

#include "async/Async.h"
#include "services/update/UpdateService.h"

#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace orvane::ui {

// How the update dialog closed; it closes only when the operator chooses to go on with the
// running version.
enum class BlockingUpdateModalResult { continueOnOldVersion };

// The blocking dialog of a mandatory update: the versions and, by install state, the
// install button, the installation under way, or the failure with "Retry" (and "Continue"
// from the third failed attempt on). Where no installer exists it says so and offers
// "Continue" at once. Neither Escape nor a tap outside closes it.
class UpdateRequiredDialog final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdateRequiredDialog)
public:
    enum class InstallState { idle, installing, failed };
    static constexpr int kFailuresBeforeContinue = 3;

    // autoInstall: installing from the first frame, the first attempt on the loop's next turn.
    UpdateRequiredDialog(PendingUpdate update, bool autoInstall, QWidget* parent = nullptr);

    InstallState installState() const { return m_state; }
    int failedAttempts() const { return m_failedAttempts; }
    // False where the program cannot install updates itself: nothing is tried.
    bool canInstall() const { return m_canInstall; }
    // One installation attempt; on success the outside updater takes over and the dialog
    // stays installing.
    Task<> install();

    // As wide as it may be, as high as that width needs.
    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void setInstallState(InstallState state);
    void retranslate();
    void startInstall();

    PendingUpdate m_update;
    bool m_canInstall;
    InstallState m_state = InstallState::idle;
    int m_failedAttempts = 0;
    QLabel* m_title;
    QLabel* m_text;
    QLabel* m_current;
    QLabel* m_new;
    QLabel* m_noInstaller;
    QPushButton* m_install;
    QWidget* m_installing;
    QLabel* m_installingText;
    QLabel* m_failed;
    QPushButton* m_retry;
    QPushButton* m_continue;
};

// Opens the dialog as a blocking route and waits for it: continueOnOldVersion, or nothing
// when it went without an answer (no window, or the window closed).
Task<std::optional<BlockingUpdateModalResult>> showUpdateRequiredDialog(QWidget* context, PendingUpdate update,
                                                                        bool autoInstall);

// The mandatory-update check: asks the update service; with a newer version, and the
// context still there, shows the dialog and waits until it closes. The hourly check
// (autoInstall false) does not show it again for a version that cannot be installed here
// and that the operator went on past in this run.
Task<std::optional<BlockingUpdateModalResult>> checkMandatoryUpdate(QWidget* context, bool autoInstall);

} // namespace orvane::ui
