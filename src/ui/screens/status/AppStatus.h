#pragma once

#include "async/Stream.h"
#include "secure_element/Records.h"
#include "services/state/AppScreenState.h"
#include "ui/widgets/ServiceStatus.h"

#include <QColor>
#include <QFrame>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace orvane::ui {

// The round progress of a running operation: its fraction, or turning when none is known.
class ProgressSpinner final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProgressSpinner)
public:
    explicit ProgressSpinner(QWidget* parent = nullptr);
    void setValue(std::optional<double> value);
    std::optional<double> value() const { return m_value; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    std::optional<double> m_value;
    int m_angle = 0;
    int m_timer = 0;
};

// One coloured, tappable row of the status panel. It shows a spinner in place of its icon
// and ignores taps while its operation runs.
class StatusRow final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusRow)
public:
    struct Look {
        QString text;
        bool isActive = false;
        std::optional<ServiceStatus> status{};
        const char* icon = nullptr;
    };

    StatusRow(std::optional<LoadingOperation> operation, std::function<void()> onTap, QWidget* parent = nullptr);

    void setLook(const Look& look);
    // The control at the row's right end (the row owns it), or none.
    void setTrailing(QWidget* trailing);
    // Follows a published state: the spinner and the running colour.
    void followState(const AppScreenState& state);

    bool isOperationRunning() const { return m_running; }
    QColor fillColor() const { return m_fill; }
    QString text() const;
    ProgressSpinner* spinner() const { return m_spinner; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void repaintLook();

    std::optional<LoadingOperation> m_operation;
    std::function<void()> m_onTap;
    Look m_look;
    bool m_running = false;
    QColor m_fill;
    QLabel* m_icon = nullptr;
    ProgressSpinner* m_spinner = nullptr;
    QLabel* m_text = nullptr;
    QHBoxLayout* m_line = nullptr;
    QWidget* m_trailing = nullptr;
};

// The environment of a card certificate, by the first TaxCore extension's code; none when
// unknown.
std::optional<CertEnvironment> certEnvironmentOfCertificate(const CertificateInfo* certificate);

// The badge of an environment: its name in capitals in the badge colour on a 10 % fill.
QLabel* buildEnvironmentBadge(CertEnvironment environment);

// The service status panel: the tiles and the card, environment and configuration rows.
// It follows the application state itself.
class AppStatus final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppStatus)
public:
    explicit AppStatus(QWidget* parent = nullptr);

    StatusRow* readerRow() const { return m_reader; }
    StatusRow* secureElementRow() const { return m_secureElement; }
    StatusRow* amountRow() const { return m_amount; }
    StatusRow* pinRow() const { return m_pin; }
    StatusRow* initializedRow() const { return m_initialized; }
    StatusRow* configuredRow() const { return m_configured; }
    // The badge beside the environment title; null while none is shown.
    QLabel* environmentBadge() const { return m_badge; }

private:
    void showState(const AppScreenState& state);
    // The card checks every row but the reader row makes first; true to go on.
    bool cardChecksPass() const;
    void tapReader();
    void tapSecureElement();
    void tapAmount();
    void tapPin();
    void tapInitialized();
    void tapConfigured();
    void openSheet(QWidget* sheet);

    AppScreenState m_state;
    StatusRow* m_reader = nullptr;
    StatusRow* m_secureElement = nullptr;
    StatusRow* m_amount = nullptr;
    StatusRow* m_pin = nullptr;
    StatusRow* m_initialized = nullptr;
    StatusRow* m_configured = nullptr;
    QHBoxLayout* m_environmentLine = nullptr;
    QLabel* m_badge = nullptr;
    std::optional<CertEnvironment> m_badgeEnvironment;
    Subscription m_subscription;
};

} // namespace orvane::ui
