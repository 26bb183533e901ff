/*
 * Draws the status panel from the application state and answers taps on its rows. Each published
 * state reaches AppStatus::showState, which keeps a copy, turns it into one Look per row through
 * the small look functions, and then lets the rows follow the running operation. Taps work on that
 * kept copy: all rows but the reader's first pass the card checks, then open a sheet or start the
 * PIN entry. Waiting work runs in spawned coroutines, so the tap handlers return at once. The
 * environment badge is rebuilt only when its environment or the language changes.
 */
#include "ui/screens/status/AppStatus.h"

#include "services/state/AppStateManager.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/Screens.h"
#include "ui/screens/status/DashboardTiles.h"
#include "ui/screens/status/Sheets.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/Layout.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/StatusPanelTexts.h"
#include "ui/texts/StatusSheetsTexts.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/ProgressSpinner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvane::ui {
namespace {

// The icon label, its pixmap and the spinner are all made from this value, so one can take the
// other's place in the row.
constexpr int kRowIcon = 24;
constexpr const char* kFailureCategory = "INTERNAL_ERROR";

QLabel* sectionTitle(const Text& text)
{
    auto* label = new QLabel;
    followText(label, text);
    label->setObjectName(QStringLiteral("sectionTitle"));
    QFont font = label->font();
    font.setPointSizeF(titlePointSize(LabelSize::medium));
    font.setWeight(QFont::Medium);
    label->setFont(font);
    return label;
}

QString fromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

// One listed reader is enough to make the row active, even with none selected. With a selected
// reader "R1" the text ends in ": R1"; without a selection that part is left out.
StatusRow::Look readerLook(const AppScreenState& state)
{
    QString text = textOf(texts::kNoReadersDetected);
    if (!state.readers.empty()) {
        text = textOf(texts::kReaderConnected);
        if (state.selectedReader)
            text += QStringLiteral(": ") + fromStd(*state.selectedReader);
    }
    return {text, !state.readers.empty(), {}, glyph::kUsb};
}

StatusRow::Look secureElementLook(const AppScreenState& state)
{
    if (!state.isCardPresent)
        return {textOf(texts::kRowSecureElement), false, {}, glyph::kSimCard};
    QString text = textOf(texts::kRowSePresent) + QLatin1Char(' ');
    // A card can be present while its certificate, or the serial number in it, is not there; the
    // row is active all the same and leaves the number out.
    if (state.seCertInfo && state.seCertInfo->serialNumber)
        text += QLatin1Char('(') + fromStd(*state.seCertInfo->serialNumber) + QLatin1Char(')');
    return {text, true, {}, glyph::kSimCard};
}

StatusRow::Look amountLook(const AppScreenState& state)
{
    if (!state.isCardPresent)
        return {textOf(texts::kRowAmount), false, ServiceStatus::inactive, glyph::kMoney};
    // A present card gives an active row even if the amount is unknown, in which case the prefix
    // stands alone. A required audit changes the status to warning and leaves the text as it is.
    return {textOf(texts::kRowAmountPrefix) + fromStd(state.amount.value_or(std::string())), true,
            state.isAuditRequired ? ServiceStatus::warning : ServiceStatus::active, glyph::kMoney};
}

StatusRow::Look pinLook(const AppScreenState& state)
{
    // The empty status leaves the fill colour to depend on the active flag alone, as in the other
    // rows that only say yes or no.
    return {textOf(state.isPinEntered ? texts::kPinEntered : texts::kEnterPin), state.isPinEntered, {}, glyph::kKey};
}

StatusRow::Look initializedLook(const AppScreenState& state)
{
    return {textOf(state.isInitialized ? texts::kRowInitialized : texts::kRowNotInitialized),
            state.isInitialized,
            {},
            glyph::kFolder};
}

StatusRow::Look configuredLook(const AppScreenState& state)
{
    return {textOf(state.isConfigured ? texts::kRowConfigured : texts::kRowNotConfigured),
            state.isConfigured,
            {},
            glyph::kSettings};
}

struct BadgeLook {
    Text label;
    QColor color;
};

// Returns colours of the theme in force at the call, so a caller that must follow theme changes
// has to call it again rather than keep the result.
BadgeLook badgeLook(CertEnvironment environment)
{
    const auto& theme = ThemeManager::current();
    switch (environment) {
    case CertEnvironment::internal:
        return {texts::kBadgeInternal, theme.scheme.onSurfaceVariant};
    case CertEnvironment::staging:
        return {texts::kBadgeStaging, theme.scheme.onSurfaceVariant};
    case CertEnvironment::production:
        return {texts::kBadgeProduction, theme.status.accent};
    case CertEnvironment::pilot:
        return {texts::kBadgePilot, theme.scheme.onSurfaceVariant};
    case CertEnvironment::sandbox:
        return {texts::kBadgeSandbox, theme.status.warning};
    }
    // Reached by a value outside the enumerators. The switch has no default, so a compiler can
    // warn when a new environment is not handled there.
    return {texts::kBadgeInternal, theme.scheme.onSurfaceVariant};
}

// A sheet opened from a row: on the root navigator, closed when the card goes.
Task<> showRowSheet(QWidget* context, QWidget* sheet)
{
    auto pending = AppDialogs::showSheet(context, sheet, kAboutCard);
    co_await pending;
}

// The name is taken by value: the coroutine keeps its own copy, which stays valid after the tap
// handler that started it has returned.
Task<> selectReader(QString name)
{
    auto selecting = backend().selectReader(name.toStdString());
    co_await selecting;
}

Task<> refreshReaders()
{
    auto listing = backend().listReaders();
    co_await listing; // the reader service publishes the list into the state
}

// The text in at most two lines at the width, the second cut with an ellipsis.
QString elidedToTwoLines(const QString& text, const QFont& font, int width)
{
    // Before the first layout there is no usable width; the text goes back whole and is fitted at
    // the next resize.
    if (width <= 0)
        return text;
    QTextLayout layout(text, font);
    layout.beginLayout();
    QString shown;
    // Ends when the text is used up or at the second line. If the text breaks at 0, 20 and 40, the
    // first pass adds characters 0 to 19 and the second takes everything from 20 on, cut to one
    // line's width. A second line that fits comes back unchanged.
    for (int lines = 1;; ++lines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (lines == 2) {
            shown += QFontMetrics(font).elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        shown += text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return shown;
}

// A row's text: wrapped, at most two lines, cut with an ellipsis at the width it is given.
class RowText final : public QLabel {
public:
    RowText()
    {
        setWordWrap(true);
        setTextFormat(Qt::PlainText);
    }
    Q_DISABLE_COPY_MOVE(RowText)

    void setFullText(const QString& text)
    {
        // The whole text is kept apart from the shown one, so that a wider row can bring back
        // words cut at a smaller width.
        m_full = text;
        refit();
    }
    const QString& fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        refit();
    }

private:
    void refit()
    {
        const QString shown = elidedToTwoLines(m_full, font(), contentsRect().width());
        // QLabel::setText can ask for a new layout, which may resize the label and lead back here;
        // setting only a changed text lets that settle.
        if (shown != text())
            setText(shown);
    }
    QString m_full;
};

} // namespace

// A row built without an operation never shows the spinner. An empty onTap is allowed and makes
// the row ignore taps.
StatusRow::StatusRow(std::optional<LoadingOperation> operation, std::function<void()> onTap, QWidget* parent)
    : QFrame(parent), m_operation(operation), m_onTap(std::move(onTap))
{
    setObjectName(QStringLiteral("statusRow"));
    setCursor(Qt::PointingHandCursor);
    m_line = new QHBoxLayout(this);
    m_line->setContentsMargins(16, 10, 12, 10);
    m_line->setSpacing(12);
    m_icon = new QLabel;
    m_icon->setObjectName(QStringLiteral("statusRowIcon"));
    m_icon->setFixedSize(kRowIcon, kRowIcon);
    m_line->addWidget(m_icon);
    m_spinner = new ProgressSpinner(kRowIcon, 2, ThemeManager::current().status.onStatus);
    m_spinner->hide();
    m_line->addWidget(m_spinner);
    m_text = new RowText;
    m_text->setObjectName(QStringLiteral("statusRowText"));
    QFont font = m_text->font();
    font.setWeight(QFont::Medium);
    m_text->setFont(font);
    // The stretch gives the text all spare width, which also pushes a trailing control to the
    // right end.
    m_line->addWidget(m_text, 1);
    setMinimumHeight(48);
}

void StatusRow::setLook(const Look& look)
{
    m_look = look;
    repaintLook();
}

// Replaces and deletes the earlier control; null just removes it.
void StatusRow::setTrailing(QWidget* trailing)
{
    delete m_trailing;
    m_trailing = trailing;
    if (trailing)
        m_line->addWidget(trailing);
}

void StatusRow::followState(const AppScreenState& state)
{
    // The operation must be this row's own and the state must be marked as initializing. With
    // pinVerification and isInitializing true the PIN row spins; with the flag false it stays an
    // ordinary row.
    const bool running = m_operation && state.loadingOperation == m_operation && state.isInitializing;
    if (running)
        m_spinner->setValue(state.progress);
    // Icon, spinner and cursor are switched on a change only, while the progress above is passed
    // on with each state of a running operation.
    if (running != m_running) {
        m_running = running;
        m_icon->setVisible(!running);
        m_spinner->setVisible(running);
        setCursor(running ? Qt::ArrowCursor : Qt::PointingHandCursor);
    }
    repaintLook();
}

QString StatusRow::text() const
{
    return m_look.text;
}

void StatusRow::repaintLook()
{
    const StatusColors& colors = ThemeManager::current().status;
    // While the operation runs, the accent at 0.3 opacity replaces the colour the look would give.
    m_fill = m_running ? withOpacity(colors.accent, 0.3) : statusFillColor(m_look.isActive, m_look.status);
    const QString ink = colors.onStatus.name(QColor::HexArgb);
    // Colours are written with their alpha part; the plain name would drop it and make the 0.3
    // fill opaque. The ink is also set for tool buttons, so a trailing control matches the text.
    setStyleSheet(QStringLiteral("#statusRow{background:%1;border-radius:12px;}"
                                 "#statusRowText{color:%2;} #statusRow QToolButton{color:%2;border:none;}")
                      .arg(m_fill.name(QColor::HexArgb), ink));
    // The member is declared as a plain QLabel because RowText is local to this source. The cast
    // holds as long as the constructor creates a RowText there.
    static_cast<RowText*>(m_text)->setFullText(m_look.text);
    if (m_look.icon)
        m_icon->setPixmap(glyphPixmap(m_look.icon, colors.onStatus, kRowIcon));
}

void StatusRow::mouseReleaseEvent(QMouseEvent* event)
{
    QFrame::mouseReleaseEvent(event);
    // Letting go outside the row cancels the tap, as with a button.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    if (m_running || !m_onTap)
        return; // a running operation's row does not react
    m_onTap();
}

std::optional<CertEnvironment> certEnvironmentOfCertificate(const CertificateInfo* certificate)
{
    if (!certificate)
        return std::nullopt;
    return certEnvironmentOf(*certificate);
}

QLabel* buildEnvironmentBadge(CertEnvironment environment)
{
    // The label text is fixed here, and just the colours follow the theme below. For a new
    // language the badge has to be built again, which AppStatus does.
    auto* badge = new QLabel(textOf(badgeLook(environment).label).toUpper());
    badge->setObjectName(QStringLiteral("environmentBadge"));
    QFont font = badge->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setWeight(QFont::DemiBold);
    badge->setFont(font);
    followTheme(badge, [badge, environment] {
        const BadgeLook look = badgeLook(environment);
        badge->setProperty("badgeColor", look.color);
        badge->setStyleSheet(
            QStringLiteral("#environmentBadge{color:%1;background:%2;border-radius:4px;padding:2px 8px;}")
                .arg(look.color.name(QColor::HexArgb), withOpacity(look.color, 0.1).name(QColor::HexArgb)));
    });
    // Keeps the coloured box at the size of its text instead of letting the line stretch it.
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return badge;
}

AppStatus::AppStatus(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("appStatus"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(sectionTitle(texts::kServiceStatusTitle));
    column->addWidget(createDashboardTiles());
    column->addWidget(sectionTitle(texts::kSmartCardTitle));

    m_reader = new StatusRow(std::nullopt, [this] { tapReader(); });
    auto* refresh = new QToolButton;
    refresh->setObjectName(QStringLiteral("refreshReadersButton"));
    refresh->setIcon(glyphIcon(glyph::kRefresh, ThemeManager::current().status.onStatus, 20));
    refresh->setIconSize(QSize(20, 20));
    refresh->setAutoRaise(true);
    followToolTip(refresh, texts::kRowRefreshReaders);
    connect(refresh, &QToolButton::clicked, this,
            [] { spawn(refreshReaders(), kFailureCategory, "AppStatus.refreshReaders"); });
    m_reader->setTrailing(refresh);
    m_secureElement = new StatusRow(std::nullopt, [this] { tapSecureElement(); });
    m_amount = new StatusRow(std::nullopt, [this] { tapAmount(); });
    m_pin = new StatusRow(LoadingOperation::pinVerification, [this] { tapPin(); });
    for (StatusRow* row : {m_reader, m_secureElement, m_amount, m_pin})
        column->addWidget(row);

    m_environmentLine = new QHBoxLayout;
    m_environmentLine->setSpacing(8);
    // The title is item 0 and the stretch item 1. showState inserts the badge at index 1, between
    // them, so changing this order means changing that index.
    m_environmentLine->addWidget(sectionTitle(texts::kEnvironmentTitle));
    m_environmentLine->addStretch(1);
    column->addLayout(m_environmentLine);

    m_initialized = new StatusRow(LoadingOperation::cardInitialization, [this] { tapInitialized(); });
    m_configured = new StatusRow(std::nullopt, [this] { tapConfigured(); });
    column->addWidget(m_initialized);
    column->addWidget(m_configured);
    column->addStretch(1);

    const auto& manager = UiContext::current().stateManager;
    // The rows and the badge are drawn from the state: in a new language, drawn again.
    followLanguage(this, [this] {
        // Clearing both the badge and its environment makes showState see a difference and build a
        // badge with the new text; otherwise it would return early.
        delete std::exchange(m_badge, nullptr);
        m_badgeEnvironment.reset();
        showState(m_state);
    });
    if (manager) {
        // Drawn once from the current state, so the panel does not wait for the next change, and
        // then kept up by the subscription. The rows must already exist at this point.
        showState(manager->currentState());
        QPointer<AppStatus> self(this);
        m_subscription = manager->stream().subscribe([self](const AppScreenState& state) {
            if (self)
                self->showState(state);
        });
    } else {
        // Without a state manager the rows show the look of a default state.
        showState(AppScreenState{});
    }
}

void AppStatus::showState(const AppScreenState& state)
{
    // Kept for the tap handlers, which decide by the state last drawn here.
    m_state = state;
    m_reader->setLook(readerLook(state));
    // The refresh button is offered only while no reader is listed.
    if (QWidget* refresh = m_reader->findChild<QToolButton*>(QStringLiteral("refreshReadersButton")))
        refresh->setVisible(state.readers.empty());
    m_secureElement->setLook(secureElementLook(state));
    m_amount->setLook(amountLook(state));
    m_pin->setLook(pinLook(state));
    m_initialized->setLook(initializedLook(state));
    m_configured->setLook(configuredLook(state));
    // Comes after setLook: followState updates the running flag and repaints, so the final colour
    // belongs to the new look and the new operation state together.
    for (StatusRow* row : {m_reader, m_secureElement, m_amount, m_pin, m_initialized, m_configured})
        row->followState(state);

    std::optional<CertEnvironment> environment;
    // Without a card the certificate is not consulted, so the badge goes even if the state still
    // carries one.
    if (state.isCardPresent)
        environment = certEnvironmentOfCertificate(state.seCertInfo.get());
    // Most states leave the environment as it was, and then the badge is kept. The second test
    // also demands that a badge exists exactly when there is an environment.
    if (environment == m_badgeEnvironment && (m_badge != nullptr) == environment.has_value())
        return;
    delete m_badge;
    m_badge = nullptr;
    m_badgeEnvironment = environment;
    if (environment) {
        m_badge = buildEnvironmentBadge(*environment);
        m_environmentLine->insertWidget(1, m_badge);
    }
}

// Tells the operator itself what is wrong, so a caller just returns on false. Presence comes
// first: an absent card gets the short message and never the unsupported-card dialog.
bool AppStatus::cardChecksPass() const
{
    if (!m_state.isCardPresent) {
        AppDialogs::showSnackMessage(textOf(texts::kCardNotPresent));
        return false;
    }
    if (m_state.isCardUnsupported) {
        spawn(AppDialogs::showUnsupportedCardDialog(), kFailureCategory, "AppStatus.cardChecks");
        return false;
    }
    return true;
}

void AppStatus::openSheet(QWidget* sheet)
{
    spawn(showRowSheet(this, sheet), kFailureCategory, "AppStatus.openSheet");
}

void AppStatus::tapReader()
{
    if (m_state.readers.empty()) {
        AppDialogs::showSnackMessage(textOf(texts::kNoReadersDetected));
        return;
    }
    // No card check here, since a reader can be chosen before a card is inserted. The callbacks
    // capture nothing of the panel and so do not depend on its lifetime.
    openSheet(buildCardReadersSheet(
        m_state.readers, m_state.selectedReader,
        [](QString name) { spawn(selectReader(name), kFailureCategory, "AppStatus.selectReader"); },
        [] { spawn(refreshReaders(), kFailureCategory, "AppStatus.refreshReaders"); }));
}

void AppStatus::tapSecureElement()
{
    if (cardChecksPass())
        openSheet(buildCardInfoSheet(m_state));
}

void AppStatus::tapAmount()
{
    if (!cardChecksPass())
        return;
    // A missing amount is handed on as missing, not as an empty text, so the sheet can tell the
    // two apart.
    std::optional<QString> amount;
    if (m_state.amount)
        amount = fromStd(*m_state.amount);
    openSheet(buildAuditInfoSheet(amount, m_state.isAuditRequired, backend().lastLimitResetText()));
}

void AppStatus::tapPin()
{
    // The handler passes on whether a PIN is already entered and leaves the rest to startPinEntry.
    if (cardChecksPass())
        spawn(startPinEntry(m_state.isPinEntered), kFailureCategory, "AppStatus.pinEntry");
}

void AppStatus::tapInitialized()
{
    if (!cardChecksPass())
        return;
    if (!m_state.isInitialized) {
        // The sheet is given the PIN state along with the news that the card is not initialized.
        openSheet(buildNotInitializedSheet(m_state.isPinEntered));
        return;
    }
    // Parameters that cannot be read show as "N/A" rather than leave the tap unanswered.
    const std::optional<std::string> environment = backend().environmentParametersText();
    openSheet(buildEnvironmentSheet(environment ? fromStd(*environment) : textOf(texts::kNotAvailable)));
}

void AppStatus::tapConfigured()
{
    if (!cardChecksPass())
        return;
    if (!m_state.isConfigured) {
        openSheet(buildNotConfiguredSheet(m_state.isInitialized, m_state.isPinEntered));
        return;
    }
    // No environment loaded or no group in force yet: the sheet says so with "N/A".
    const std::optional<RatesInForce> rates = backend().ratesInForce();
    const QString none = textOf(texts::kNotAvailable);
    openSheet(buildTaxRatesSheet(rates ? rates->ratesText : none, rates ? rates->validFromText : none));
}

QWidget* createAppStatus()
{
    // Has no parent yet: the caller owns the panel until it puts it into a parent or layout.
    return new AppStatus;
}

} // namespace orvane::ui
