/*
 * Builds the information sheets of the status screen from values passed in by the opener. Each
 * builder hands rebuiltInEachLanguage a lambda that holds copies of those values and can therefore
 * run again when the texts change. The lambda collects rows, gaps and dividers in display order
 * and gives them to buildInfoSheet with a title. The helpers in the unnamed namespace turn texts
 * and values into such rows. Only the readers sheet reports back, through the two callbacks it is
 * given.
 */
#include "ui/screens/status/Sheets.h"

#include "services/state/AppScreenState.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/shell/Theme.h"
#include "ui/texts/StatusSheetsTexts.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/InfoSheet.h"
#include "ui/widgets/LanguageRebuilt.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace orvane::ui {
namespace {

namespace icon {
inline constexpr const char* kBusyCalendar = "\uE615"; // event_busy
inline constexpr const char* kWallet = "\uE850";       // account_balance_wallet
inline constexpr const char* kComputer = "\uE30A";     // computer
inline constexpr const char* kWebService = "\uE875";   // dns
} // namespace icon

constexpr int kGap = 16;

QWidget* title(const char* glyph, const Text& text, std::optional<QColor> color = {})
{
    return buildDialogTitle(DialogTitle{glyph, textOf(text), color});
}

QWidget* row(const char* glyph, const Text& label, const QString& value, bool copyable = false)
{
    return buildInfoRow(InfoRow{glyph, {}, textOf(label), value, copyable});
}

// Picks one of two texts by the flag. Sheets that open only in one state pass the same text twice
// with true, which gives a fixed positive row.
QWidget* flagRow(const Text& label, const Text& trueText, const Text& falseText, bool value)
{
    return buildInfoRow(InfoRow::forFlag(textOf(trueText), textOf(falseText), value, textOf(label)));
}

QWidget* heading(const Text& text)
{
    auto* label = new QLabel(textOf(text));
    label->setObjectName(QStringLiteral("stepsHeading"));
    label->setWordWrap(true);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

// The moment must hold a value, since it is read without a test; callers check first. Month and
// day are padded to two digits and the year to four, so month 3 becomes "03".
QString dateOf(const std::optional<DateTime>& moment)
{
    return QStringLiteral("%1-%2-%3")
        .arg(moment->year(), 4, 10, QLatin1Char('0'))
        .arg(moment->month(), 2, 10, QLatin1Char('0'))
        .arg(moment->day(), 2, 10, QLatin1Char('0'));
}

// A radio entry that the whole width of the sheet answers to, not only its text.
class ReaderEntry final : public QRadioButton {
public:
    using QRadioButton::QRadioButton;
    Q_DISABLE_COPY_MOVE(ReaderEntry)

protected:
    // QRadioButton normally accepts clicks only on its indicator and text; accepting the whole
    // rectangle makes the empty part of the row work too.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// One radio entry of the readers sheet: the selected reader filled and bold.
QWidget* readerEntry(const QString& name, bool selected, std::function<void(QString)> onSelect)
{
    auto* entry = new ReaderEntry(name);
    entry->setObjectName(QStringLiteral("readerEntry"));
    // Qt would otherwise treat entries with the same parent as one exclusive group: a click would
    // clear the selected reader, and the clicked entry could not be unchecked again by the handler
    // below.
    entry->setAutoExclusive(false);
    entry->setChecked(selected);
    entry->setCursor(Qt::PointingHandCursor);
    QFont font = entry->font();
    font.setWeight(selected ? QFont::Bold : QFont::Normal);
    entry->setFont(font);
    entry->setMinimumHeight(40);
    // The radio drawn in the theme's colours: a primary dot for the selection, an empty ring otherwise.
    followThemeStyle(entry, [] {
        const QString primary = ThemeManager::current().scheme.primary.name(QColor::HexArgb);
        // The indicator is 14 px plus a 2 px border on both sides, 18 px in all, and the 9 px
        // radius is half of that, which makes it a circle. The gradient is solid up to 0.55 of its
        // radius and clear from 0.6, leaving a gap between dot and ring.
        return QStringLiteral("QRadioButton{spacing:12px;}"
                              "QRadioButton::indicator{width:14px;height:14px;border-radius:9px;border:2px solid %1;}"
                              "QRadioButton::indicator:checked{border:2px solid %2;background:qradialgradient(cx:0.5,"
                              "cy:0.5,radius:0.5,fx:0.5,fy:0.5,stop:0 %2,stop:0.55 %2,stop:0.6 transparent);}")
            .arg(mutedColor().name(QColor::HexArgb), primary);
    });
    // Qt has already toggled the button when clicked arrives, so the handler first puts the mark
    // back to the value the sheet was built with.
    QObject::connect(entry, &QRadioButton::clicked, entry, [entry, name, selected, onSelect = std::move(onSelect)] {
        entry->setChecked(selected); // the sheet shows what it was opened with
        auto select = onSelect;      // the entry goes with its route
        // An entry that sits in no route has nothing to close, and the choice is still reported.
        if (Route* route = Route::of(entry))
            route->close();
        if (select)
            select(name);
    });
    return entry;
}

} // namespace

QWidget* buildCardReadersSheet(const std::vector<std::string>& readers, const std::optional<std::string>& selected,
                               std::function<void(QString)> onSelect, std::function<void()> onRefresh)
{
    // The lambda captures by value, so the reader list, the selection and both callbacks remain
    // usable for a rebuild long after the opener has returned.
    return rebuiltInEachLanguage([=]() -> QWidget* {
        std::vector<QWidget*> body;
        // The count comes from the list itself: three readers give "3" followed by the lowercased
        // text, and an empty list gives "0" with no entries between the dividers.
        body.push_back(buildStatusLine(glyph::kTick, sheetGreen(),
                                       QString::number(readers.size()) + QLatin1Char(' ')
                                           + textOf(texts::kReaderConnected).toLower()));
        body.push_back(buildGap(kGap));
        body.push_back(buildDivider());
        // Comparing the optional with a name is false when nothing is selected, so no entry is
        // then filled. Names are the only identity: two equal names would both be marked.
        for (const std::string& reader : readers)
            body.push_back(readerEntry(QString::fromStdString(reader), selected == reader, onSelect));
        body.push_back(buildDivider());
        body.push_back(buildGap(8));
        auto* refresh = new QPushButton(textOf(texts::kRefreshReaders));
        // The icon is painted in a theme colour, so it has to be made again on each theme change;
        // a single setIcon would keep the old colour.
        followTheme(refresh, [refresh] {
            refresh->setIcon(glyphIcon(glyph::kRefresh, ThemeManager::current().scheme.primary, 18));
        });
        refresh->setObjectName(QStringLiteral("refreshReaders"));
        refresh->setFlat(true);
        refresh->setCursor(Qt::PointingHandCursor);
        // The enclosing lambda is not mutable, so its captures are const and this move makes a
        // copy. The original stays intact, and the button of the next language rebuild still has
        // its callback.
        QObject::connect(refresh, &QPushButton::clicked, refresh, [onRefresh = std::move(onRefresh)] {
            if (onRefresh)
                onRefresh();
        });
        // The holder with a stretch after the button keeps the button at its natural width instead
        // of letting it fill the sheet.
        auto* holder = new QWidget;
        auto* line = new QHBoxLayout(holder);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(refresh);
        line->addStretch(1);
        body.push_back(holder);
        return buildInfoSheet(title(glyph::kUsb, texts::kReadersTitle), body);
    });
}

QWidget* buildCardInfoSheet(const AppScreenState& state)
{
    // The reference parameter is captured as a full copy of the state, so a later rebuild shows
    // the card as it was when the sheet was opened.
    return rebuiltInEachLanguage([=]() -> QWidget* {
        // The pointer may be null when no certificate has been read. The sheet then consists of
        // the secure element row and the PIN row.
        const CertificateInfo* cert = state.seCertInfo.get();
        std::vector<QWidget*> body;
        // The sheet opens only with a card present.
        body.push_back(flagRow(texts::kSecureElement, texts::kSePresent, texts::kSePresent, true));
        // Each optional value brings its own gap along, so a missing one leaves no double space
        // between its neighbours.
        if (cert && cert->serialNumber) {
            body.push_back(buildGap(kGap));
            body.push_back(row(glyph::kNumbers, texts::kSerialNumber, QString::fromStdString(*cert->serialNumber)));
        }
        // The taxpayer number is derived from the certificate as a whole, so this row depends on
        // the certificate alone and appears even without a serial number.
        if (cert) {
            body.push_back(buildGap(kGap));
            body.push_back(
                row(glyph::kBusiness, texts::kTin, QString::fromStdString(taxpayerIdFromCertificate(*cert))));
        }
        body.push_back(buildGap(kGap));
        body.push_back(flagRow(texts::kPinStatus, texts::kPinOk, texts::kPinNotEntered, state.isPinEntered));
        // The two validity dates are tested separately, since either can be missing. The test also
        // meets the condition of dateOf.
        if (cert && cert->notBefore) {
            body.push_back(buildGap(kGap));
            body.push_back(row(glyph::kCalendar, texts::kCertValidFrom, dateOf(cert->notBefore)));
        }
        if (cert && cert->notAfter) {
            body.push_back(buildGap(kGap));
            body.push_back(row(icon::kBusyCalendar, texts::kCertValidTo, dateOf(cert->notAfter)));
        }
        return buildInfoSheet(title(glyph::kSimCard, texts::kCardInfoTitle), body);
    });
}

QWidget* buildAuditInfoSheet(const std::optional<QString>& amount, bool isAuditRequired,
                             const std::optional<QString>& lastLimitReset)
{
    return rebuiltInEachLanguage([=]() -> QWidget* {
        std::vector<QWidget*> body;
        // A missing amount keeps its row and shows the "not available" text, looked up anew in
        // each language. A missing reset time below drops its row altogether.
        body.push_back(row(icon::kWallet, texts::kAmount, amount.value_or(textOf(texts::kNotAvailable))));
        if (lastLimitReset) {
            body.push_back(buildGap(kGap));
            body.push_back(row(glyph::kHistory, texts::kLastLimitReset, *lastLimitReset));
        }
        body.push_back(buildGap(kGap));
        // Exactly one of the two status lines is added, so the sheet always ends with a verdict.
        body.push_back(isAuditRequired ? buildStatusLine(glyph::kWarning, sheetOrange(), textOf(texts::kTimeForAudit))
                                       : buildStatusLine(glyph::kTick, sheetGreen(), textOf(texts::kAuditOk)));
        return buildInfoSheet(title(glyph::kMoney, texts::kAuditInfoTitle), body);
    });
}

QWidget* buildEnvironmentSheet(const QString& environmentText)
{
    // The fixed labels are looked up again at each rebuild, but environmentText is finished text
    // from the opener and stays in the form it was passed.
    return rebuiltInEachLanguage([=]() -> QWidget* {
        return buildInfoSheet(title(glyph::kFolder, texts::kEnvironment),
                              {flagRow(texts::kStatus, texts::kInitialized, texts::kInitialized, true), buildGap(kGap),
                               buildDivider(), buildGap(8), buildMonospaceText(environmentText)});
    });
}

QWidget* buildTaxRatesSheet(const QString& ratesText, const QString& validFromText)
{
    // Both texts arrive already formatted and are shown unchanged after a language switch; only
    // the title, the labels and the status follow the new language.
    return rebuiltInEachLanguage([=]() -> QWidget* {
        return buildInfoSheet(title(glyph::kSettings, texts::kTaxRates),
                              {flagRow(texts::kStatus, texts::kConfigured, texts::kConfigured, true), buildGap(kGap),
                               row(glyph::kCalendar, texts::kValidFrom, validFromText), buildGap(kGap), buildDivider(),
                               buildGap(8), buildMonospaceText(ratesText)});
    });
}

QWidget* buildNotInitializedSheet(bool isPinEntered)
{
    // The PIN flag chooses both the wording of step 1 and its done mark, so the two agree. Step 2
    // is shown as open regardless of the flag.
    return rebuiltInEachLanguage([=]() -> QWidget* {
        return buildInfoSheet(
            title(glyph::kFolder, texts::kNotInitialized, sheetOrange()),
            {buildStatusLine(glyph::kWarning, sheetOrange(), textOf(texts::kNotInitializedMessage)), buildGap(kGap),
             buildDivider(), buildGap(8), heading(texts::kInitializeHeading), buildGap(kGap),
             buildSetupStep(1, textOf(isPinEntered ? texts::kPinStepDone : texts::kPinStep), isPinEntered), buildGap(8),
             buildSetupStep(2, textOf(texts::kConnectStep), false)});
    });
}

QWidget* buildNotConfiguredSheet(bool isInitialized, bool isPinEntered)
{
    // The steps are marked independently. With isInitialized true and isPinEntered false, step 2
    // shows as done while step 1 is still open; step 3 is shown as open in every case.
    return rebuiltInEachLanguage([=]() -> QWidget* {
        return buildInfoSheet(
            title(glyph::kSettings, texts::kNotConfigured, sheetOrange()),
            {buildStatusLine(glyph::kWarning, sheetOrange(), textOf(texts::kNotConfiguredMessage)), buildGap(kGap),
             buildDivider(), buildGap(8), heading(texts::kConfigureHeading), buildGap(kGap),
             buildSetupStep(1, textOf(isPinEntered ? texts::kPinStepDone : texts::kPinStep), isPinEntered), buildGap(8),
             buildSetupStep(2, textOf(isInitialized ? texts::kEnvironmentStepDone : texts::kEnvironmentStep),
                            isInitialized),
             buildGap(8), buildSetupStep(3, textOf(texts::kTaxStep), false)});
    });
}

QWidget* buildSdcServiceSheet(bool isServerRunning, std::optional<QString> networkUrl, std::optional<QString> localUrl,
                              bool internet, bool lan)
{
    return rebuiltInEachLanguage([=]() -> QWidget* {
        std::vector<QWidget*> body;
        body.push_back(flagRow(texts::kStatus, texts::kRunning, texts::kNotRunning, isServerRunning));
        body.push_back(buildGap(kGap));
        // The address row: the first case that matches.
        const Text* label = &texts::kLocalUrl;
        // Stays empty while the server is stopped. The row then shows the "not running" text under
        // the local label and offers no copying, because has_value() is false.
        std::optional<QString> url;
        // Internet is tested before the local network, so with both available the network label
        // wins. Both cases show the same networkUrl; only the label tells how far it reaches.
        if (isServerRunning && internet) {
            label = &texts::kNetworkUrl;
            url = networkUrl;
        } else if (isServerRunning && lan) {
            label = &texts::kLanUrl;
            url = networkUrl;
        } else if (isServerRunning) {
            // Running without internet and local network leaves only this machine's own URL, under
            // the label set at the start.
            url = localUrl;
        }
        body.push_back(row(glyph::kLink, *label, url.value_or(textOf(texts::kServiceNotRunning)), url.has_value()));
        // Adds the local URL as a second row only when the first one shows the network URL. With
        // internet false and lan true the sheet has both; with both false the first row already
        // holds the local URL and would be repeated.
        if (isServerRunning && (internet || lan) && localUrl) {
            body.push_back(buildGap(kGap));
            body.push_back(row(icon::kComputer, texts::kLocalUrl, *localUrl, true));
        }
        return buildInfoSheet(title(icon::kWebService, texts::kSdcService), body);
    });
}

} // namespace orvane::ui
