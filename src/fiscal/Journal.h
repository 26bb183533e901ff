#pragma once

#include "base/DateTime.h"
#include "fiscal/Enums.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/InvoiceResult.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The 40-column receipt text (the journal) of a fiscalised invoice. Every length is counted
// in UTF-16 code units; texts go in and come out as UTF-8.
namespace orvane {

namespace journal_text {
inline constexpr const char* kDefaultLanguage = "en-US";
inline constexpr const char* kCyrillicLanguage = "sr-Cyrl-RS";
inline constexpr const char* kFrenchLanguage = "fr-FR";
inline constexpr const char* kKeyPrefix = "JournalTranslationKey.";
inline constexpr const char* kMissingRequestField = "Invoice request field not set: ";
inline constexpr const char* kMissingTaxRate = "Tax item rate not set for label: ";
} // namespace journal_text

inline constexpr int kJournalWidth = 40;

enum class JournalTranslationKey {
    invoiceTitle,
    notInvoiceTitle,
    cashierLabel,
    buyerIdLabel,
    buyerCostCenterIdLabel,
    posIdLabel,
    refNoLabel,
    refDTLabel,
    itemsHeader,
    itemsTableHeaderWithPrice,
    itemsTableHeaderNoPrice,
    totalRefundLabel,
    totalAmountLabel,
    taxTableHeader,
    totalTaxLabel,
    sdcTimeLabel,
    sdcReceiptNumberLabel,
    invoiceCounterLabel,
    endFiscalReceipt,
    itemCodeLabel,
    unitLabel,
    taxableAmountLabel,
    buyerNameLabel,
    buyerAddressLabel,
    projectNameLabel,
    invoiceNoteLabel,
    creditNoteExplanationLabel,
    debitNoteExplanationLabel,
};

// "JournalTranslationKey.cashierLabel".
std::string toString(JournalTranslationKey key);

// One set of receipt labels. A key missing from the set gives the set's invoice title.
class JournalTranslations {
public:
    virtual ~JournalTranslations() = default;
    virtual std::string translate(JournalTranslationKey key) const = 0;
};

class CyrillicJournalTranslations final : public JournalTranslations {
public:
    std::string translate(JournalTranslationKey key) const override;
};

class EnglishJournalTranslations final : public JournalTranslations {
public:
    std::string translate(JournalTranslationKey key) const override;
};

// The Cyrillic set for exactly "sr-Cyrl-RS" (case matters), the English set otherwise.
const JournalTranslations& journalTranslationsFor(std::string_view language);

// Receipt names of the types in "sr-Cyrl-RS" and "en-US" (transaction and payment types also
// in "fr-FR"); any other language gives the value's own name ("normal", "wireTransfer").
std::string invoiceTypeLabel(InvoiceType type, std::string_view language);
std::string transactionTypeLabel(TransactionType type, std::string_view language);
std::string paymentTypeLabel(PaymentType type, std::string_view language);

// The first letters of the invoice and transaction type names in the language, upper-cased
// ("ПП", "NS", "NV").
std::string counterExtension(InvoiceType invoiceType, TransactionType transactionType, const std::string& language);

// roundJournalAmount for v4, roundTo2Decimals for v3.
double journalAmount(bool v4, double amount);

// The instant in local time as "dd.MM.yyyy. HH:mm:ss".
std::string formatJournalDateTime(const DateTime& instant);

// The text without C0 and C1 control characters and DEL: outside texts pass through it
// before they are laid out, so a CR or LF from a POS cannot break the receipt's lines.
std::string stripControlCharacters(std::string_view text);

// Line functions. Their inputs are stripped of control characters first. Each returns text
// ending with CR; the caller appends LF, except after wrapKeyValue, which ends its own lines.
std::string labelValueLine(std::string_view label, std::string_view value);
std::string wrapKeyValue(std::string_view label, std::string_view value);
std::string centerWithEquals(std::string_view text);
std::string centerWithSpaces(std::string_view text);
std::string centerWithDashes(std::string_view text);

// The value of the first entry whose key matches without regard to case, when it is not
// blank (control characters count as blank); returned as it stands.
std::optional<std::string> additionalFieldValue(const std::optional<TextMap>& fields, std::string_view key);

// Block renderers: complete CR LF lines.
std::string renderItemLines(const std::vector<InvoiceItem>& items, const JournalTranslations& labels, bool v4);
std::string renderPaymentLines(const std::vector<InvoicePayment>& payments, std::string_view language, bool v4);
// std::logic_error when a tax item has no rate.
std::string renderTaxItemLines(const std::vector<TaxItem>& taxItems, const JournalTranslations& labels, bool v4);

} // namespace orvane
