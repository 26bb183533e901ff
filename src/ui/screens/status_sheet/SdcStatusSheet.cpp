/*
 * Shows one status record as grouped rows in a sheet and offers the same content as plain text.
 * entriesOf turns the record into groups of entries; rowOf makes a widget of an entry and copyText
 * a line, so a row added in entriesOf appears in both. Control starts in showSdcStatus, which
 * awaits the record from the backend and hands it to AppDialogs::showSdcStatusSheet. Entries hold
 * values already put into the window's language, so they are made anew at each build rather than
 * kept.
 */
#include "ui/screens/status_sheet/SdcStatusSheet.h"

#include "fiscal/StatusInfo.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/Screens.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/SdcStatusTexts.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/InfoSheet.h"
#include "ui/widgets/LanguageRebuilt.h"

#include <QStringList>

#include <vector>

namespace orvane::ui {
namespace {

namespace icon {
inline constexpr const char* kFingerprint = "\uE90D"; // fingerprint
inline constexpr const char* kSecurity = "\uE32A";    // security
inline constexpr const char* kChip = "\uE322";        // memory
inline constexpr const char* kUpdate = "\uE62A";      // system_update
inline constexpr const char* kCloud = "\uE2BD";       // cloud
inline constexpr const char* kLanguage = "\uE894";    // language
} // namespace icon

constexpr int kRowGap = 16;
constexpr int kGroupDivider = 32;

// One row of the sheet and one line of its copied text.
struct Entry {
    // Null for flag rows: rowOf does not read it when flag is set.
    const char* icon;
    std::optional<QColor> iconColor;
    // The label keeps both languages and is resolved on use; value is already text in the language
    // current when the entry was made.
    Text label;
    QString value;
    bool copyable = false;
    // Yes/no rows: the flag, true being the unfavourable case.
    std::optional<bool> flag{};
};

QString orUnknown(const std::string& text)
{
    return text.empty() ? textOf(texts::kUnknown) : QString::fromStdString(text);
}

QString joined(const std::vector<std::string>& items)
{
    QStringList parts;
    for (const std::string& item : items)
        parts << QString::fromStdString(item);
    return parts.join(QStringLiteral(", "));
}

Entry flagEntry(const Text& label, bool value)
{
    // The Yes or No text goes into the copied text, while the flag itself drives the widget in
    // rowOf.
    return Entry{nullptr, {}, label, textOf(value ? texts::kYes : texts::kNo), false, value};
}

// The rows in groups; a divider stands between two groups.
std::vector<std::vector<Entry>> entriesOf(const StatusInfo& s)
{
    // An empty field is shown as a placeholder word, and these two flags keep that word from being
    // marked as copyable.
    const bool hasLastInvoice = !s.lastInvoiceNumber.empty();
    const bool hasTaxCoreApi = !s.taxCoreApi.empty();
    // Built apart from the fixed groups because its length varies: two rows, plus one each for
    // mssc and gsc when they hold codes, so two to four.
    std::vector<Entry> last{
        Entry{icon::kCloud, {}, texts::kTaxCoreApi, orUnknown(s.taxCoreApi), hasTaxCoreApi},
        Entry{icon::kLanguage,
              {},
              texts::kSupportedLanguages,
              s.supportedLanguages.empty() ? textOf(texts::kNone) : joined(s.supportedLanguages)},
    };
    if (!s.mssc.empty())
        last.push_back(Entry{glyph::kWarning, sheetOrange(), texts::kManufacturerStatusCodes, joined(s.mssc)});
    if (!s.gsc.empty()) {
        QStringList codes;
        for (int code : s.gsc)
            codes << QString::number(code);
        last.push_back(Entry{glyph::kInfo, {}, texts::kGeneralStatusCodes, codes.join(QStringLiteral(", "))});
    }
    return {
        {
            Entry{glyph::kBusiness, {}, texts::kManufacturer, orUnknown(s.make)},
            Entry{glyph::kDevices, {}, texts::kModel, orUnknown(s.model)},
            Entry{glyph::kNumbers, {}, texts::kDeviceSerialNumber, orUnknown(s.deviceSerialNumber), true},
            Entry{icon::kFingerprint, {}, texts::kDeviceUid, orUnknown(s.uid), true},
        },
        {
            Entry{glyph::kCode, {}, texts::kProtocolVersion, orUnknown(s.protocolVersion)},
            Entry{icon::kSecurity, {}, texts::kSeVersion, orUnknown(s.secureElementVersion)},
            Entry{icon::kChip, {}, texts::kHardwareVersion, orUnknown(s.hardwareVersion)},
            Entry{icon::kUpdate, {}, texts::kSoftwareVersion, orUnknown(s.softwareVersion)},
        },
        {
            flagEntry(texts::kPinRequired, s.isPinRequired),
            flagEntry(texts::kAuditRequired, s.auditRequired),
            Entry{glyph::kReceipt,
                  {},
                  texts::kLastInvoiceNumber,
                  hasLastInvoice ? QString::fromStdString(s.lastInvoiceNumber) : textOf(texts::kNone),
                  hasLastInvoice},
            Entry{glyph::kClock, {}, texts::kSdcDateTime, orUnknown(s.sdcDateTime)},
        },
        last,
    };
}

QWidget* rowOf(const Entry& entry)
{
    // This asks whether there is a flag, not whether it is true: a flag of false also takes this
    // branch.
    if (entry.flag) {
        return buildInfoRow(InfoRow::forFlag(textOf(texts::kYes), textOf(texts::kNo), *entry.flag, textOf(entry.label),
                                             /*invert=*/true));
    }
    return buildInfoRow(InfoRow{entry.icon, entry.iconColor, textOf(entry.label), entry.value, entry.copyable});
}

} // namespace

QString SdcStatusSheet::copyText(const StatusInfo& status)
{
    QStringList lines{textOf(texts::kSdcStatusTitle)};
    // Groups run on without a blank line, so the sheet's dividers leave no trace in the text.
    for (const auto& group : entriesOf(status)) {
        for (const Entry& entry : group)
            lines << textOf(entry.label) + QStringLiteral(": ") + entry.value;
    }
    return lines.join(QLatin1Char('\n'));
}

QWidget* SdcStatusSheet::build(const StatusInfo& status)
{
    return rebuiltInEachLanguage([=]() -> QWidget* {
        std::vector<QWidget*> body;
        const auto groups = entriesOf(status);
        // Dividers stand between groups and gaps between the rows of a group, never side by side.
        // Groups of 4, 4, 4 and 2 entries give 14 rows, 3 dividers and 10 gaps.
        for (std::size_t g = 0; g < groups.size(); ++g) {
            if (g > 0)
                body.push_back(buildDivider(kGroupDivider));
            for (std::size_t i = 0; i < groups[g].size(); ++i) {
                if (i > 0)
                    body.push_back(buildGap(kRowGap));
                body.push_back(rowOf(groups[g][i]));
            }
        }
        // The title's copy action needs the sheet it closes: it is set once the sheet exists.
        auto holder = std::make_shared<QWidget*>(nullptr);
        // Made inside the builder, so the copied text is in the same language as the rows of this
        // build.
        const QString text = copyText(status);
        QWidget* title = buildDialogTitle(DialogTitle{glyph::kInfo,
                                                      textOf(texts::kSdcStatusTitle),
                                                      {},
                                                      textOf(texts::kSdcStatusHint),
                                                      [holder, text] { copyAndClose(*holder, text); },
                                                      textOf(texts::kCopyAllInformation)});
        // The copy action holds a copy of the shared pointer, so it sees the sheet stored after
        // this line; a plain pointer captured above would have stayed null.
        QWidget* sheet = buildInfoSheet(title, body);
        *holder = sheet;
        return sheet;
    });
}

Task<> showSdcStatus()
{
    auto reading = backend().getStatus();
    // The sheet opens after the record has arrived; a read that throws opens none.
    const StatusInfo status = co_await reading;
    auto showing = AppDialogs::showSdcStatusSheet(status);
    co_await showing;
}

Task<> AppDialogs::showSdcStatusSheet(StatusInfo status)
{
    Navigator* nav = navigator();
    // With no navigator there is nowhere to show the sheet, and the task ends without an error.
    if (!nav)
        co_return;
    auto showing = showSheet(nav, SdcStatusSheet::build(status), kAboutCard);
    co_await showing;
}

} // namespace orvane::ui
