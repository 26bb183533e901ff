#pragma once

#include "async/Async.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;

namespace orvane::ui {

// The counted texts of the PIN entry, by the window's language and its plural rule.
// "3 attempts remaining" / "Preostalo 3 pokušaja".
QString attemptsRemainingText(int attempts);
// "Wrong PIN code. 2 attempts remaining" / "Netačan PIN kod. Preostalo 2 pokušaja".
QString wrongPinText(int attempts);

// One cell per digit, masked with "•" unless shown. Takes digits only; the Enter keys are
// the keyboard's submit action, whatever the length: the owner decides.
class PinCodeField final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PinCodeField)
public:
    static constexpr int kCellSize = 56;
    static constexpr int kCellRadius = 8;
    static constexpr int kCellGap = 12;
    static constexpr int kDigitPixelSize = 22;

    explicit PinCodeField(int length, QWidget* parent = nullptr);

    QString text() const { return m_text; }
    // Keeps the digits of the text, at most the field's length.
    void setText(const QString& text);
    void clear() { setText({}); }
    int length() const { return m_length; }
    bool isMasked() const { return m_masked; }
    void setMasked(bool masked);
    // While an error is held every cell is bordered in the error colour.
    void setErrorShown(bool shown);
    bool isErrorShown() const { return m_error; }
    // The cell that takes the next digit (the last one when all are filled).
    int focusedCell() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void textEdited(const QString& text);
    void submitRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void edit(const QString& text);

    int m_length;
    QString m_text;
    bool m_masked = true;
    bool m_error = false;
};

// The PIN dialog's content: the title with the show/hide toggle, a status area (spinner,
// error banner or attempts banner), the digit cells and the buttons. While more than one
// attempt is left (or the number is unknown) the last digit submits at once; on the last
// chance only "Confirm" does. A PIN is handed on once, and only with every digit entered.
class PinEntryDialog final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PinEntryDialog)
public:
    static constexpr int kMaxWidth = 400;
    static constexpr int kSpacing = 20;

    PinEntryDialog(std::function<void(QString)> onSubmit, std::function<void()> onCancel, int length,
                   std::optional<int> attemptsRemaining, std::optional<QString> errorText, QWidget* parent = nullptr);
    ~PinEntryDialog() override;

    PinCodeField* field() const { return m_field; }
    std::optional<int> attemptsRemaining() const { return m_attempts; }
    std::optional<QString> errorText() const { return m_errorText; }
    bool isLoading() const { return m_loading; }
    bool isComplete() const { return m_complete; }
    // One attempt or none left: nothing goes without "Confirm".
    bool isLastChance() const { return m_attempts && *m_attempts <= 1; }

private:
    QWidget* buildTitleRow();
    QWidget* buildButtonRow();
    Task<> lookUpAttempts();
    void onTextEdited(const QString& text);
    void onSubmitRequested();
    void confirm();
    void submit(const QString& pin);
    void toggleMasked();
    void refresh();
    void refreshStatus();
    QWidget* buildBanner(const QColor& color, const char* icon, const QString& text) const;

    std::function<void(QString)> m_onSubmit;
    std::function<void()> m_onCancel;
    int m_length;
    std::optional<int> m_attempts;
    std::optional<QString> m_errorText;
    bool m_loading = true;
    bool m_complete = false;
    bool m_submitted = false;

    PinCodeField* m_field = nullptr;
    QToolButton* m_maskToggle = nullptr;
    QBoxLayout* m_statusLayout = nullptr;
    QWidget* m_status = nullptr;
    QPushButton* m_confirm = nullptr;
};

} // namespace orvane::ui
