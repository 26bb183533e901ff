/*
 * Collects a short PIN in a row of digit cells and hands it to a callback, at most once per
 * dialog. A key press filtered by the field becomes textEdited, which the dialog turns into a
 * submission as soon as all digits are there, unless the count of attempts is still being fetched
 * or isLastChance() holds; then a confirm button must be pressed. The display follows from the
 * attempt count, the error text, the loading flag and the completeness flag, so code that changes
 * one of them calls refresh() afterwards. showPinDialog puts the dialog in a route, closes that
 * route before passing the PIN on, and reports a close without a PIN as a cancel.
 */
#include "ui/dialogs/PinEntryDialog.h"

#include "services/errors/ErrorHandler.h"
#include "services/state/AppStateManager.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/Layout.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/PinEntryTexts.h"
#include "ui/widgets/FilledButton.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/ProgressSpinner.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace orvane::ui {
namespace {

// Only showPinDialog uses this; the field and the dialog take their length as a parameter.
constexpr int kPinLength = 4;
const QColor kTwoLeftColor = QColor::fromRgba(0xFFFF9800);

QString counted(int attempts)
{
    // The locale decides between singular and plural, not a comparison with 1.
    const bool singular = takesSingular(attempts, AppLocalizations::current().localeName());
    return QString::number(attempts) + QLatin1Char(' ')
        + textOf(singular ? texts::kAttemptSingular : texts::kAttemptPlural);
}

// The window's font has no padlock, so it is drawn: a shackle over a rounded body.
QString cssColor(const QColor& color)
{
    // Alpha is written as a fraction while the other channels are 0 to 255: orange 255,152,0 with
    // alpha 0.1 gives rgba(255,152,0,0.100).
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF(), 0, 'f', 3);
}

} // namespace

QString attemptsRemainingText(int attempts)
{
    // The parts are joined with nothing between them, so any space around the count must be in the
    // texts themselves.
    return textOf(texts::kRemainingBefore) + counted(attempts) + textOf(texts::kRemainingAfter);
}

QString wrongPinText(int attempts)
{
    return textOf(texts::kWrongPinBefore) + counted(attempts) + textOf(texts::kRemainingAfter);
}

// --- The digit cells.

PinCodeField::PinCodeField(int length, QWidget* parent) : QWidget(parent), m_length(length)
{
    setObjectName(QStringLiteral("pinCodeField"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    // These are only hints to an input method; setText() and keyPressEvent() do their own
    // filtering and don't rely on them.
    setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize PinCodeField::sizeHint() const
{
    // There is one gap fewer than there are cells: four cells have three gaps. The fixed size
    // policy makes layouts keep exactly this size.
    return {m_length * kCellSize + (m_length - 1) * kCellGap, kCellSize};
}

// Keeps the first m_length ASCII digits and drops the rest: with length 4, "12a345" becomes
// "1234". The check below 128 is needed because isDigit() also accepts digits of other scripts. No
// signal is sent from here; edit() does that for the user's input.
void PinCodeField::setText(const QString& text)
{
    QString digits;
    for (const QChar c : text) {
        if (c.isDigit() && c.unicode() < 128 && digits.size() < m_length)
            digits += c;
    }
    if (digits == m_text)
        return;
    m_text = digits;
    update();
}

void PinCodeField::setMasked(bool masked)
{
    m_masked = masked;
    update();
}

void PinCodeField::setErrorShown(bool shown)
{
    m_error = shown;
    update();
}

int PinCodeField::focusedCell() const
{
    // The cell that the next digit fills, held at the last one when the field is full: with length
    // 4, two digits give cell 2, and four digits give 3 rather than 4.
    return std::min<int>(m_text.size(), m_length - 1);
}

void PinCodeField::edit(const QString& text)
{
    // The comparison is made after filtering, so a fifth digit typed into a full field of four
    // changes nothing and sends no signal.
    const QString before = m_text;
    setText(text);
    if (m_text != before)
        emit textEdited(m_text);
}

void PinCodeField::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit submitRequested();
        return event->accept();
    case Qt::Key_Backspace:
        // On an empty field this yields an empty text again, so edit() stays silent.
        edit(m_text.left(m_text.size() - 1));
        return event->accept();
    default:
        break;
    }
    const QString typed = event->text();
    if (typed.size() == 1 && typed[0].isDigit() && typed[0].unicode() < 128) {
        edit(m_text + typed);
        return event->accept();
    }
    // The base class leaves other keys unaccepted, so they travel up to the parent widgets; this
    // is how Escape can reach the route.
    QWidget::keyPressEvent(event);
}

void PinCodeField::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    event->accept();
}

void PinCodeField::focusInEvent(QFocusEvent* event)
{
    // The thick border of the current cell is drawn only with focus, so gaining or losing focus
    // needs a repaint.
    update();
    QWidget::focusInEvent(event);
}

void PinCodeField::focusOutEvent(QFocusEvent* event)
{
    update();
    QWidget::focusOutEvent(event);
}

void PinCodeField::paintEvent(QPaintEvent*)
{
    const Theme& theme = ThemeManager::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont digitFont = font();
    digitFont.setPixelSize(kDigitPixelSize);
    painter.setFont(digitFont);
    for (int i = 0; i < m_length; ++i) {
        // The half-pixel inset puts a one-pixel border exactly on the pixel grid: the first cell's
        // left edge at 0.5 is stroked from 0 to 1 and stays sharp under antialiasing.
        const QRectF cell(i * (kCellSize + kCellGap) + 0.5, 0.5, kCellSize - 1, kCellSize - 1);
        QColor border = m_error ? theme.scheme.error : theme.status.inputBorder;
        int width = 1;
        // Focus wins over the error colour in the current cell; the other cells keep showing the
        // error.
        if (hasFocus() && i == focusedCell()) {
            border = theme.status.focus;
            width = 2;
        }
        painter.setPen(QPen(border, width));
        painter.setBrush(theme.status.inputFill);
        painter.drawRoundedRect(cell, kCellRadius, kCellRadius);
        if (i < m_text.size()) {
            painter.setPen(theme.scheme.onSurface);
            painter.drawText(cell, Qt::AlignCenter, m_masked ? QStringLiteral("\u2022") : QString(m_text[i]));
        }
    }
}

// --- The dialog's content.

PinEntryDialog::PinEntryDialog(std::function<void(QString)> onSubmit, std::function<void()> onCancel, int length,
                               std::optional<int> attemptsRemaining, std::optional<QString> errorText, QWidget* parent)
    : QWidget(parent)
    , m_onSubmit(std::move(onSubmit))
    , m_onCancel(std::move(onCancel))
    , m_length(length)
    , m_attempts(attemptsRemaining)
    , m_errorText(std::move(errorText))
{
    setObjectName(QStringLiteral("pinEntryDialog"));
    setMaximumWidth(kMaxWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kSpacing + 4, kSpacing + 4, kSpacing + 4, kSpacing);
    layout->setSpacing(kSpacing);
    layout->addWidget(buildTitleRow());
    // The status area has its own layout, so refreshStatus() can swap its widget without losing
    // its place between title and field.
    m_statusLayout = new QVBoxLayout;
    m_statusLayout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(m_statusLayout);
    m_field = new PinCodeField(m_length);
    layout->addWidget(m_field, 0, Qt::AlignHCenter);
    layout->addWidget(buildButtonRow());
    connect(m_field, &PinCodeField::textEdited, this, &PinEntryDialog::onTextEdited);
    connect(m_field, &PinCodeField::submitRequested, this, &PinEntryDialog::onSubmitRequested);
    // Focus given to the dialog as a whole lands in the digit cells.
    setFocusProxy(m_field);

    // Without a given count the card is asked for it. This is set before refresh() can run,
    // because refresh() reads it, and after the rows and the field are built, because refresh()
    // touches their widgets.
    m_loading = !m_attempts;
    // The banner, the mask icon and the confirm button take the theme's colours and the
    // window's language each time.
    followTheme(this, [this] { refresh(); });
    followLanguage(this, [this] { refresh(); });
    if (m_loading)
        spawn(lookUpAttempts(), category::kInternal, "PinEntryDialog.lookUpAttempts");
}

PinEntryDialog::~PinEntryDialog() = default;

QWidget* PinEntryDialog::buildTitleRow()
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel;
    followText(title, texts::kEnterPinTitle);
    title->setObjectName(QStringLiteral("dialogTitle"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    title->setFont(titleFont);
    layout->addWidget(title, 1);
    m_maskToggle = new QToolButton;
    m_maskToggle->setObjectName(QStringLiteral("pinMaskToggle"));
    m_maskToggle->setAutoRaise(true);
    // The buttons here take no focus, so after a click the keyboard still types into the cells.
    m_maskToggle->setFocusPolicy(Qt::NoFocus);
    m_maskToggle->setIconSize(QSize(22, 22));
    connect(m_maskToggle, &QToolButton::clicked, this, &PinEntryDialog::toggleMasked);
    layout->addWidget(m_maskToggle);
    return row;
}

QWidget* PinEntryDialog::buildButtonRow()
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kButtonGap);
    layout->addStretch(1);
    auto* close = new QPushButton;
    followText(close, texts::kPinClose);
    close->setObjectName(QStringLiteral("pinCloseButton"));
    close->setFlat(true);
    close->setFocusPolicy(Qt::NoFocus);
    connect(close, &QPushButton::clicked, this, [this] {
        // Under showPinDialog, m_onCancel only closes the route; the caller's own onCancel then
        // runs from the route's onClosed list.
        m_field->clear();
        if (m_onCancel)
            m_onCancel();
    });
    layout->addWidget(close);
    m_confirm = makeFilledButton(QString());
    followText(m_confirm, texts::kPinConfirm);
    m_confirm->setObjectName(QStringLiteral("pinConfirmButton"));
    m_confirm->setFocusPolicy(Qt::NoFocus);
    connect(m_confirm, &QPushButton::clicked, this, &PinEntryDialog::confirm);
    layout->addWidget(m_confirm);
    return row;
}

Task<> PinEntryDialog::lookUpAttempts()
{
    // The dialog can be deleted while the coroutine is suspended, so no member may be touched
    // after the wait until this pointer has been checked.
    QPointer<PinEntryDialog> self(this);
    std::optional<int> answer;
    bool answered = false;
    try {
        auto looking = backend().getPinAttemptsRemaining();
        answer = co_await looking;
        answered = true;
    } catch (...) {
        // The dialog then behaves as with more than one attempt left.
    }
    // A dialog closed meanwhile drops the late answer.
    if (!self)
        co_return;
    // A closed route is deleted later, so the dialog can still exist although its route is done;
    // the null check alone would miss that.
    if (Route* route = Route::of(self); route && route->isClosed())
        co_return;
    // After a failure m_attempts stays empty, and refreshStatus() then shows no count. The count
    // must be stored before isLastChance() is asked below.
    if (answered)
        m_attempts = answer;
    m_loading = false;
    refresh();
    // Digits entered while the card was asked go now, unless this is the last chance.
    if (m_complete && !isLastChance())
        submit(m_field->text());
}

void PinEntryDialog::onTextEdited(const QString& text)
{
    const bool complete = text.size() == m_length;
    // Must be worked out before the error is reset below. With length 4 and no error, digits one
    // to three need no refresh; the fourth flips the completeness and does.
    const bool changed = complete != m_complete || m_errorText.has_value();
    m_complete = complete;
    m_errorText.reset();
    if (changed)
        refresh();
    // While the card is still asked for its count, the last chance is not ruled out yet.
    if (m_complete && !isLastChance() && !m_loading)
        submit(text);
}

void PinEntryDialog::onSubmitRequested()
{
    // A PIN of fewer digits would only cost the card an attempt.
    if (isLastChance() || m_loading || !m_complete)
        return;
    submit(m_field->text());
}

void PinEntryDialog::confirm()
{
    if (!m_complete)
        return;
    // The PIN is copied before the field is cleared. Submitting comes last because the callback
    // may close the dialog, and m_complete is reset by hand so that refresh() hides the button.
    const QString pin = m_field->text();
    m_field->clear();
    m_complete = false;
    refresh();
    submit(pin);
}

void PinEntryDialog::submit(const QString& pin)
{
    if (m_submitted || pin.size() != m_length)
        return;
    // Set before the callback, so a second call arriving while it runs sends nothing. Nothing here
    // resets it: another try needs a new dialog.
    m_submitted = true;
    // The callback may destroy the dialog, so the field is cleared only if it still exists.
    QPointer<PinEntryDialog> self(this);
    if (m_onSubmit)
        m_onSubmit(pin);
    if (self)
        m_field->clear();
}

void PinEntryDialog::toggleMasked()
{
    m_field->setMasked(!m_field->isMasked());
    refresh();
}

void PinEntryDialog::refresh()
{
    const bool masked = m_field->isMasked();
    const QColor iconColor = mutedColor();
    m_maskToggle->setIcon(glyphIcon(masked ? glyph::kEyeOff : glyph::kEye, iconColor, 22));
    // The tooltip names what a click will do, while the icon shows the present state.
    m_maskToggle->setToolTip(textOf(masked ? texts::kShowPin : texts::kHidePin));
    m_field->setErrorShown(m_errorText.has_value());
    m_confirm->setVisible(isLastChance() && m_complete);
    refreshStatus();
}

void PinEntryDialog::refreshStatus()
{
    // Nothing in the status area takes input, so it can go at once.
    delete std::exchange(m_status, nullptr);
    const ColorScheme& scheme = ThemeManager::current().scheme;
    // One status at a time: the spinner goes before an error, an error before the count. With none
    // of them the area stays empty.
    if (m_loading) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("pinLoading"));
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new ProgressSpinner(16, 2), 0, Qt::AlignCenter);
        m_status = box;
    } else if (m_errorText) {
        m_status = buildBanner(scheme.error, isLastChance() ? glyph::kLock : glyph::kWarning, *m_errorText);
        m_status->setObjectName(QStringLiteral("pinErrorBanner"));
    } else if (m_attempts) {
        const int n = *m_attempts;
        // With 0 or 1 attempts left the banner takes the error colour, with 2 orange, with 3 or
        // more the primary colour.
        const QColor color = n <= 1 ? scheme.error : n == 2 ? kTwoLeftColor : scheme.primary;
        m_status = buildBanner(color, n <= 1 ? glyph::kLock : glyph::kInfo, attemptsRemainingText(n));
        m_status->setObjectName(QStringLiteral("pinAttemptsBanner"));
    }
    if (m_status)
        m_statusLayout->addWidget(m_status);
    // A new banner can change the content's height, so the route must be laid out again. Before
    // the dialog is pushed there is no route and this does nothing.
    if (Route* route = Route::of(this))
        route->relayout();
}

QWidget* PinEntryDialog::buildBanner(const QColor& color, const char* icon, const QString& text) const
{
    const bool last = isLastChance();
    auto* banner = new QFrame;
    banner->setProperty("bannerColor", color);
    // ".QFrame": the frame itself, not the labels in it (also frames).
    banner->setStyleSheet(QStringLiteral(".QFrame{background:%1;border:1px solid %2;border-radius:%3px;}")
                              .arg(cssColor(withOpacity(color, 0.1)), cssColor(withOpacity(color, 0.3)))
                              .arg(last ? 8 : 16));
    auto* layout = new QHBoxLayout(banner);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);
    const int iconSize = last ? 18 : 16;
    auto* iconLabel = new QLabel;
    iconLabel->setObjectName(QStringLiteral("bannerIcon"));
    iconLabel->setProperty("glyph", QString::fromUtf8(icon));
    iconLabel->setPixmap(glyphPixmap(icon, color, iconSize));
    auto* label = new QLabel(last ? text + QLatin1Char('\n') + textOf(texts::kLockWarning) : text);
    label->setObjectName(QStringLiteral("bannerText"));
    label->setWordWrap(true);
    label->setStyleSheet(
        QStringLiteral("color:%1;font-weight:500;background:transparent;border:none;").arg(color.name()));
    if (last) {
        layout->addWidget(iconLabel, 0, Qt::AlignTop);
        layout->addWidget(label, 1);
    } else {
        label->setAlignment(Qt::AlignCenter);
        // Centred beside its icon, the text keeps one line while the banner has room for it.
        const int roomForText = kMaxWidth - 2 * (kSpacing + 4) - 24 - iconSize - 8;
        // A wrapping label between two stretches would otherwise be squeezed narrow. The width is
        // capped by what remains after the dialog's side margins, the banner's two margins of 12,
        // the 16-pixel icon and the gap of 8; longer text wraps.
        label->setMinimumWidth(std::min(label->fontMetrics().horizontalAdvance(text) + 2, roomForText));
        layout->addStretch(1);
        layout->addWidget(iconLabel);
        layout->addWidget(label);
        layout->addStretch(1);
    }
    return banner;
}

// --- The dialog service's PIN dialog.

Task<> AppDialogs::showPinDialog(std::optional<int> attemptsRemaining, std::optional<QString> errorText,
                                 std::function<void()> onCancel, std::function<void(QString)> onSubmit)
{
    // In this case neither callback is called.
    if (!navigator())
        co_return;
    // Both values are shared because the callbacks need them outside this coroutine's frame. The
    // route pointer starts empty and is filled after the push, since the dialog has to exist
    // before its route does.
    auto submitted = std::make_shared<bool>(false);
    auto route = std::make_shared<QPointer<Route>>();
    // The flag must be set before the route closes, because the onClosed handler below reads it to
    // tell a submission from a cancel.
    auto* dialog = new PinEntryDialog(
        [submitted, route, onSubmit](QString pin) {
        *submitted = true;
        // Closed first, so that what onSubmit opens (an error, a new PIN dialog) stays.
        if (*route)
            (*route)->close();
        if (onSubmit)
            onSubmit(std::move(pin));
        },
        [route] {
        if (*route)
            (*route)->close();
    },
          kPinLength, attemptsRemaining, std::move(errorText));
    // A tap outside does not dismiss the dialog but Escape does, and kAboutCard lets
    // closeRoutesAbout() close it when the card goes.
    Route* pushed = push(dialog, RouteOptions{RouteKind::dialog, false, true, kAboutCard, QStringLiteral("pin")});
    if (!pushed)
        co_return;
    *route = pushed;
    // Escape, "Close" and a card-removal close all end here, once per dialog.
    pushed->state()->onClosed.push_back([submitted, onCancel] {
        // A close caused by the card's state below counts as a cancel too, since no PIN was
        // submitted here.
        if (!*submitted && onCancel)
            onCancel();
    });
    // The dialog follows the card: once its PIN is entered another way (a POS sent it), the
    // dialog has nothing left to ask and goes, before a digit typed in it can reach the card.
    Subscription followingCard;
    if (const auto& manager = UiContext::current().stateManager) {
        // The route may be deleted while the subscription still stands, so the handler holds a
        // guarded pointer.
        QPointer<Route> open(pushed);
        followingCard = manager->stream().subscribe([open](const AppScreenState& state) {
            if (open && state.isPinEntered)
                open->close();
        });
    }
    // If the route has closed by now, its field must not take the focus.
    if (pushed->isClosed())
        co_return;
    dialog->field()->setFocus(Qt::PopupFocusReason);
    auto closing = awaitRoute(pushed);
    // The wait also keeps followingCard alive for as long as the route is open. The route's result
    // is not used; the outcome reaches the caller through the callbacks.
    co_await closing;
}

} // namespace orvane::ui
