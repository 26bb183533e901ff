/*
 * Lays out the receipt text of an invoice as lines of 40 columns.
 * InvoiceResultBuilder::renderJournal makes a JournalWriter, which checks the builder's slots and
 * then appends header, items, taxes and footer to one string. Text is converted from UTF-8 to
 * QString, stripped of control characters, measured and padded there, and converted back. Fixed
 * labels follow the request's journalLanguage, while the names of invoice, transaction and payment
 * types follow the builder's language, so one receipt can mix two languages. The v4 flag adds
 * extra lines and selects the rounding.
 */
#include "fiscal/Journal.h"

#include "base/NumberText.h"
#include "base/Text.h"
#include "fiscal/InvoiceResultBuilder.h"
#include "fiscal/Rounding.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

namespace orvane {
namespace {

using Key = JournalTranslationKey;

// Each text carries its key and is found by search, so the order of rows in the label tables does
// not matter. The views point at string literals, which live as long as the program.
struct Translation {
    Key key;
    std::string_view text;
};

// Indexed by the numeric value of the key in toString, so the order must match
// JournalTranslationKey exactly: cashierLabel has value 2 and is the third name. A key inserted in
// the middle of the enumeration needs its name at the same place here.
constexpr std::array<std::string_view, 28> kKeyNames{{"invoiceTitle",
                                                      "notInvoiceTitle",
                                                      "cashierLabel",
                                                      "buyerIdLabel",
                                                      "buyerCostCenterIdLabel",
                                                      "posIdLabel",
                                                      "refNoLabel",
                                                      "refDTLabel",
                                                      "itemsHeader",
                                                      "itemsTableHeaderWithPrice",
                                                      "itemsTableHeaderNoPrice",
                                                      "totalRefundLabel",
                                                      "totalAmountLabel",
                                                      "taxTableHeader",
                                                      "totalTaxLabel",
                                                      "sdcTimeLabel",
                                                      "sdcReceiptNumberLabel",
                                                      "invoiceCounterLabel",
                                                      "endFiscalReceipt",
                                                      "itemCodeLabel",
                                                      "unitLabel",
                                                      "taxableAmountLabel",
                                                      "buyerNameLabel",
                                                      "buyerAddressLabel",
                                                      "projectNameLabel",
                                                      "invoiceNoteLabel",
                                                      "creditNoteExplanationLabel",
                                                      "debitNoteExplanationLabel"}};

// The table headers are exactly 40 columns, runs of blanks included.
constexpr std::array<Translation, 28> kCyrillic{{
    {Key::invoiceTitle, "ФИСКАЛНИ РАЧУН"},
    {Key::notInvoiceTitle, "ОВО НИЈЕ ФИСКАЛНИ РАЧУН"},
    {Key::cashierLabel, "Касир:"},
    {Key::buyerIdLabel, "ИД купца:"},
    {Key::buyerCostCenterIdLabel, "Опционо поље купца:"},
    {Key::posIdLabel, "ЕСИР број:"},
    {Key::refNoLabel, "Реф. број:"},
    {Key::refDTLabel, "Реф. време:"},
    {Key::itemsHeader, "Артикли"},
    {Key::itemsTableHeaderWithPrice, "Назив       Цена         Кол.     Укупно"},
    {Key::itemsTableHeaderNoPrice, "Назив                    Кол.     Укупно"},
    {Key::totalRefundLabel, "Укупна рефундација:"},
    {Key::totalAmountLabel, "Укупан износ:"},
    {Key::taxTableHeader, "Ознака       Име      Стопа        Порез"},
    {Key::totalTaxLabel, "Укупан износ пореза:"},
    {Key::sdcTimeLabel, "ПФР време:"},
    {Key::sdcReceiptNumberLabel, "ПФР број рачуна:"},
    {Key::invoiceCounterLabel, "Бројач рачуна:"},
    {Key::endFiscalReceipt, "КРАЈ ФИСКАЛНОГ РАЧУНА"},
    {Key::itemCodeLabel, "Шифра:"},
    {Key::unitLabel, "Јед. мере:"},
    {Key::taxableAmountLabel, "Основица:"},
    {Key::buyerNameLabel, "Назив купца:"},
    {Key::buyerAddressLabel, "Адреса купца:"},
    {Key::projectNameLabel, "Пројекат:"},
    {Key::invoiceNoteLabel, "Напомена:"},
    {Key::creditNoteExplanationLabel, "Књижно одобрење:"},
    {Key::debitNoteExplanationLabel, "Књижно задужење:"},
}};

// Also serves every language other than sr-Cyrl-RS, fr-FR included. The table headers are written
// without padding, so their blanks have to fill the 40 columns by themselves.
constexpr std::array<Translation, 28> kEnglish{{
    {Key::invoiceTitle, "FISCAL INVOICE"},
    {Key::notInvoiceTitle, "THIS IS NOT A FISCAL INVOICE"},
    {Key::cashierLabel, "Cashier:"},
    {Key::buyerIdLabel, "Buyer:"},
    {Key::buyerCostCenterIdLabel, "Buyer Cost Center:"},
    {Key::posIdLabel, "POS number:"},
    {Key::refNoLabel, "Ref No:"},
    {Key::refDTLabel, "Ref DT:"},
    {Key::itemsHeader, "Items"},
    {Key::itemsTableHeaderWithPrice, "Name       Price         Qty.      Total"},
    {Key::itemsTableHeaderNoPrice, "Name                     Qty.      Total"},
    {Key::totalRefundLabel, "Total Refund:"},
    {Key::totalAmountLabel, "Total Purchase:"},
    {Key::taxTableHeader, "Label        Name     Rate           Tax"},
    {Key::totalTaxLabel, "Total Tax:"},
    {Key::sdcTimeLabel, "SDC time:"},
    {Key::sdcReceiptNumberLabel, "SDC Invoice No:"},
    {Key::invoiceCounterLabel, "Invoice Counter:"},
    {Key::endFiscalReceipt, "END OF FISCAL INVOICE"},
    {Key::itemCodeLabel, "Item code:"},
    {Key::unitLabel, "Unit:"},
    {Key::taxableAmountLabel, "Taxable amount:"},
    {Key::buyerNameLabel, "Buyer name:"},
    {Key::buyerAddressLabel, "Buyer address:"},
    {Key::projectNameLabel, "Project:"},
    {Key::invoiceNoteLabel, "Note:"},
    {Key::creditNoteExplanationLabel, "Credit note:"},
    {Key::debitNoteExplanationLabel, "Debit note:"},
}};

// One language's names for an enumeration. typeName uses the enumeration value as the index,
// without a range check, so N must cover every value.
template <std::size_t N>
struct TypeNames {
    std::string_view language;
    std::array<std::string_view, N> names; // in the order of the enumeration
};

// Without a fr-FR row, French falls back to the value's own name: a normal sale reads "normal"
// beside "Vente".
constexpr std::array<TypeNames<5>, 2> kInvoiceTypeNames{{
    {"sr-Cyrl-RS", {"Промет", "Предрачун", "Копија", "Обука", "Аванс"}},
    {"en-US", {"Normal", "Proforma", "Copy", "Training", "Advance"}},
}};

constexpr std::array<TypeNames<2>, 3> kTransactionTypeNames{{
    {"sr-Cyrl-RS", {"Продаја", "Рефундација"}},
    {"en-US", {"Sale", "Refund"}},
    {"fr-FR", {"Vente", "Remboursement"}},
}};

// The colon belongs to the name because it is printed directly as the label of a payment line. A
// language without a row here gets the bare value name, with no colon.
constexpr std::array<TypeNames<7>, 3> kPaymentTypeNames{{
    {"sr-Cyrl-RS", {"Остало:", "Готовина:", "Картица:", "Чек:", "Пренос:", "Ваучер:", "Мобилни новац:"}},
    {"en-US", {"Other:", "Cash:", "Card:", "Check:", "Wire Transfer:", "Voucher:", "Mobile Money:"}},
    {"fr-FR", {"Autre:", "Espèce:", "Carte:", "Chèque:", "Virement:", "Voucher:", "Mobile Money:"}},
}};

// The additional-field keys of the v4 buyer and note lines, in the order they are printed.
constexpr std::array<std::pair<std::string_view, Key>, 6> kInvoiceFieldLines{{
    {"buyerName", Key::buyerNameLabel},
    {"buyerAddress", Key::buyerAddressLabel},
    {"projectName", Key::projectNameLabel},
    {"invoiceNote", Key::invoiceNoteLabel},
    {"creditNoteExplanation", Key::creditNoteExplanationLabel},
    {"debitNoteExplanation", Key::debitNoteExplanationLabel},
}};

// The width as qsizetype, the type of QString::size(), so lengths can be compared and subtracted
// without mixing types.
constexpr qsizetype kWidth = kJournalWidth;
// Item names break after 35 units and are then padded to 40, which leaves at least five blanks at
// the right edge.
constexpr qsizetype kNameChunk = 35;
// Longest text that still gets '=' or '-' around it: 37 units leave three fill characters, one on
// the left and two on the right.
constexpr qsizetype kFilledLimit = 37;
// With blanks as fill, one spare column is enough: 39 units get no blank on the left and one on
// the right.
constexpr qsizetype kSpacesLimit = 39;

// The size is passed explicitly because a string_view need not end with a NUL.
QString q(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string u8(const QString& s)
{
    return s.toStdString();
}

// Characters are removed, not replaced by a blank, so "a", tab, "b" becomes "ab". Testing single
// UTF-16 units cannot break a surrogate pair, since surrogates lie far above both ranges.
QString clean(std::string_view s)
{
    QString text = q(s);
    text.removeIf([](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || (u >= 0x7F && u <= 0x9F);
    });
    return text;
}

// A negative count gives an empty string. The padding functions and labelValue rely on this: text
// too long for its column is kept whole and makes the line longer instead of being cut.
QString blanks(qsizetype n)
{
    return QString(std::max<qsizetype>(n, 0), u' ');
}

QString padRight(const QString& text, qsizetype width)
{
    return text + blanks(width - text.size());
}

QString padLeft(const QString& text, qsizetype width)
{
    return blanks(width - text.size()) + text;
}

// Consecutive pieces of at most `size` units; a cut that would split a surrogate pair is
// made one unit earlier so the pair stays whole in the next piece.
std::vector<QString> chunks(const QString& text, qsizetype size)
{
    std::vector<QString> out;
    // Empty text yields no pieces at all. With size 35, 80 units become pieces of 35, 35 and 10.
    for (qsizetype pos = 0; pos < text.size();) {
        qsizetype n = std::min(size, text.size() - pos);
        const qsizetype end = pos + n;
        // A pair lying across units 34 and 35 makes the first piece 34 units long. The n > 1 test
        // keeps a piece from shrinking to nothing, which would stop pos from advancing and loop
        // forever.
        if (n > 1 && end < text.size() && text.at(end - 1).isHighSurrogate() && text.at(end).isLowSurrogate())
            --n;
        out.push_back(text.mid(pos, n));
        pos += n;
    }
    return out;
}

// Centres the text in 40 columns, the odd fill character going to the right: 11 units leave 29, so
// 14 before and 15 after. Text over the limit is returned unfilled and may exceed 40 columns.
QString centered(const QString& text, QChar fill, qsizetype limit)
{
    if (text.size() > limit)
        return text + u'\r';
    const qsizetype p = kWidth - text.size();
    return QString(p / 2, fill) + text + QString(p - p / 2, fill) + u'\r';
}

// Label at the left edge, value at the right: a label of 10 units and a value of 4 get 26 blanks
// between them. When both together exceed 40 units they touch and the line grows.
QString labelValue(const QString& label, const QString& value)
{
    return label + blanks(kWidth - label.size() - value.size()) + value + u'\r';
}

template <std::size_t N>
std::string lookUp(const std::array<Translation, N>& map, Key key)
{
    for (const auto& t : map)
        if (t.key == key)
            return std::string(t.text);
    // Reached only for a key without a row. Both tables hold a row for each key of the
    // enumeration, so this matters when a key is added to the enumeration alone.
    for (const auto& t : map)
        if (t.key == Key::invoiceTitle)
            return std::string(t.text);
    return {};
}

// The table's name for the value in the language, or the value's own name.
template <typename Enum, std::size_t L, std::size_t N>
std::string typeName(const std::array<TypeNames<N>, L>& tables, Enum value, std::string_view language)
{
    for (const auto& table : tables)
        if (table.language == language)
            return std::string(table.names[static_cast<std::size_t>(value)]);
    // Cuts off everything up to the first dot. Without a dot, find returns npos, npos + 1 wraps to
    // 0, and the whole text is returned.
    const std::string full = toString(value); // "InvoiceType.normal"
    return full.substr(full.find('.') + 1);
}

// For unit prices, item totals and payments. A missing amount prints as zero. A v3 amount is
// printed unrounded here, unlike in journalAmount, which rounds v3 totals and taxes to two
// decimals.
std::string amountText(std::optional<double> amount, bool v4)
{
    const double x = amount.value_or(0);
    return numberText(v4 ? roundJournalAmount(x) : x);
}

// Takes the prefix as a parameter because it reports both unset request fields and unset builder
// slots, each with its own message.
template <typename T>
const T& need(const std::optional<T>& slot, const char* prefix, const char* name)
{
    if (!slot)
        throw std::logic_error(std::string(prefix) + name);
    return *slot;
}

} // namespace

// A value outside the enumeration gives "unknown" after the prefix instead of reading past the
// name table.
std::string toString(JournalTranslationKey key)
{
    const auto i = static_cast<std::size_t>(key);
    return std::string(journal_text::kKeyPrefix) + std::string(i < kKeyNames.size() ? kKeyNames[i] : "unknown");
}

std::string CyrillicJournalTranslations::translate(JournalTranslationKey key) const
{
    return lookUp(kCyrillic, key);
}

std::string EnglishJournalTranslations::translate(JournalTranslationKey key) const
{
    return lookUp(kEnglish, key);
}

// Both sets are function-local statics, built on the first call and kept until the program ends,
// so a caller may hold the returned reference; JournalWriter does.
const JournalTranslations& journalTranslationsFor(std::string_view language)
{
    static const CyrillicJournalTranslations cyrillic;
    static const EnglishJournalTranslations english;
    if (language == journal_text::kCyrillicLanguage)
        return cyrillic;
    return english;
}

std::string invoiceTypeLabel(InvoiceType type, std::string_view language)
{
    return typeName(kInvoiceTypeNames, type, language);
}

std::string transactionTypeLabel(TransactionType type, std::string_view language)
{
    return typeName(kTransactionTypeNames, type, language);
}

std::string paymentTypeLabel(PaymentType type, std::string_view language)
{
    return typeName(kPaymentTypeNames, type, language);
}

// The letters are cut after conversion to QString, because a Cyrillic letter takes two bytes in
// UTF-8. Upper-casing matters for fallback names: in fr-FR, "normal" and "Vente" give "nV" and
// then "NV".
std::string counterExtension(InvoiceType invoiceType, TransactionType transactionType, const std::string& language)
{
    const QString first = q(invoiceTypeLabel(invoiceType, language)).left(1);
    const QString second = q(transactionTypeLabel(transactionType, language)).left(1);
    return u8((first + second).toUpper());
}

double journalAmount(bool v4, double amount)
{
    return v4 ? roundJournalAmount(amount) : roundTo2Decimals(amount);
}

// Day, month and time are padded with zeros, so day 5 of month 3 starts with "05.03.". With a
// four-digit year the text has 20 characters, well within the buffer, so the count from snprintf
// is also the length of the stored text.
std::string formatJournalDateTime(const DateTime& instant)
{
    const DateTime t = instant.toLocal();
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%02d.%02d.%04d. %02d:%02d:%02d", t.day(), t.month(), t.year(),
                                t.hour(), t.minute(), t.second());
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string stripControlCharacters(std::string_view text)
{
    return u8(clean(text));
}

// Both parts are stripped before measuring, since a removed character must not count towards the
// 40 columns.
std::string labelValueLine(std::string_view label, std::string_view value)
{
    return u8(labelValue(clean(label), clean(value)));
}

std::string wrapKeyValue(std::string_view label, std::string_view value)
{
    const QString l = clean(label);
    const QString v = clean(value);
    // The extra 1 demands at least one blank between label and value. "Item code:" has 10 units,
    // so a value of up to 29 stays on the label's line and one of 30 moves below it.
    if (l.size() + 1 + v.size() <= kWidth)
        return u8(labelValue(l, v) + u'\n');
    // The label gets a full line of its own and the value follows in lines of 40 units, the last
    // one padded: 90 units take three lines. The label itself is not wrapped.
    QString out = padRight(l, kWidth) + QStringLiteral("\r\n");
    for (const QString& chunk : chunks(v, kWidth))
        out += padRight(chunk, kWidth) + QStringLiteral("\r\n");
    return u8(out);
}

std::string centerWithEquals(std::string_view text)
{
    return u8(centered(clean(text), u'=', kFilledLimit));
}

std::string centerWithSpaces(std::string_view text)
{
    return u8(centered(clean(text), u' ', kSpacesLimit));
}

std::string centerWithDashes(std::string_view text)
{
    return u8(centered(clean(text), u'-', kFilledLimit));
}

std::optional<std::string> additionalFieldValue(const std::optional<TextMap>& fields, std::string_view key)
{
    if (!fields)
        return std::nullopt;
    // Both keys are lower-cased as Unicode text, so "ItemCode" finds "itemCode".
    const QString wanted = q(key).toLower();
    for (const auto& [k, v] : *fields) {
        if (q(k).toLower() != wanted)
            continue;
        // A blank first match ends the search; a later entry whose key differs only in case is not
        // tried.
        if (clean(v).trimmed().isEmpty())
            return std::nullopt;
        return v;
    }
    return std::nullopt;
}

std::string renderItemLines(const std::vector<InvoiceItem>& items, const JournalTranslations& labels, bool v4)
{
    std::string out;
    for (const InvoiceItem& item : items) {
        QStringList cleanLabels;
        for (const std::string& label : item.labels.value_or(std::vector<std::string>{}))
            cleanLabels.append(clean(label));
        // Name and tax labels form one text that wraps as a whole, for example "Bread (A, B)". A
        // missing name and missing labels still give " ()", so each item has at least one name
        // line.
        const QString nameText = clean(item.name.value_or("")) + QStringLiteral(" (")
            + cleanLabels.join(QStringLiteral(", ")) + u')';
        QString lines;
        for (const QString& chunk : chunks(nameText, kNameChunk))
            lines += padRight(chunk, kWidth) + QStringLiteral("\r\n");
        // The columns add up to the full width: 8 blanks, 10 for the price, 10 for the quantity
        // and 12 for the total. The quantity is not rounded in either protocol, and a missing one
        // prints as zero.
        lines += blanks(8) + padLeft(q(amountText(item.unitPrice, v4)), 10)
            + padLeft(q(numberText(item.quantity.value_or(0))), 10) + padLeft(q(amountText(item.totalAmount, v4)), 12)
            + QStringLiteral("\r\n");
        out += u8(lines);
        // A v3 item ends with its amounts; the item code and unit lines below exist in v4 only.
        if (!v4)
            continue;
        // The value comes back unstripped, and wrapKeyValue removes its control characters before
        // measuring it.
        if (const auto code = additionalFieldValue(item.itemAdditionalFields, "itemCode"))
            out += wrapKeyValue(labels.translate(Key::itemCodeLabel), *code);
        if (const auto unit = additionalFieldValue(item.itemAdditionalFields, "unit"))
            out += wrapKeyValue(labels.translate(Key::unitLabel), *unit);
    }
    return out;
}

std::string renderPaymentLines(const std::vector<InvoicePayment>& payments, std::string_view language, bool v4)
{
    std::string out;
    for (const InvoicePayment& payment : payments) {
        // A payment without a type keeps its line: the label is empty and the amount stands alone
        // at the right edge.
        const std::string label = payment.paymentType ? paymentTypeLabel(*payment.paymentType, language) : "";
        out += labelValueLine(label, amountText(payment.amount, v4)) + '\n';
    }
    return out;
}

std::string renderTaxItemLines(const std::vector<TaxItem>& taxItems, const JournalTranslations& labels, bool v4)
{
    std::string out;
    for (const TaxItem& tax : taxItems) {
        // A missing rate stops the whole block, since a zero in its place would look like a real
        // rate. The lines collected so far are local and are lost with the exception.
        if (!tax.rate)
            throw std::logic_error(journal_text::kMissingTaxRate + tax.label);
        const QString rate = q(numberText(*tax.rate)) + u'%';
        // Column widths 12, 10, 10 and 8 make 40. An overlong label or category name is not cut
        // and pushes the later columns to the right.
        out += u8(padRight(clean(tax.label), 12) + padRight(clean(tax.categoryName.value_or("")), 10)
                  + padRight(rate, 10) + padLeft(q(numberText(journalAmount(v4, tax.amount))), 8)
                  + QStringLiteral("\r\n"));
        // The taxable amount gets its own line under the tax, in v4 only and only when set; a
        // value of zero counts as set.
        if (v4 && tax.taxableAmountPerLabel)
            out += labelValueLine(labels.translate(Key::taxableAmountLabel),
                                  numberText(roundJournalAmount(*tax.taxableAmountPerLabel)))
                + '\n';
    }
    return out;
}

namespace {

// The receipt of one invoice, appended line by line.
class JournalWriter {
public:
    // Keeps references to the builder and the request, so both must outlive the writer. The
    // invoice type and then the transaction type are checked here, so a request missing one of
    // them fails before the builder's slots are looked at.
    JournalWriter(const InvoiceResultBuilder& builder, const InvoiceRequest& request)
        : m_builder(builder)
        , m_request(request)
        , m_labels(journalTranslationsFor(request.journalLanguage.value_or(journal_text::kDefaultLanguage)))
        , m_v4(request.protocol == PosProtocol::v4)
        , m_invoiceType(need(request.invoiceType, journal_text::kMissingRequestField, "invoiceType"))
        , m_transactionType(need(request.transactionType, journal_text::kMissingRequestField, "transactionType"))
    {
    }

    // The check comes first because the write methods dereference the builder's slots without
    // testing them. The output is never cleared, so a writer is good for one call: a second would
    // append the receipt again.
    std::string render()
    {
        checkBuilderFields();
        writeHeader();
        writeItems();
        writeTaxes();
        writeFooter();
        return m_out;
    }

private:
    std::string k(Key key) const { return m_labels.translate(key); }
    // Adds only the LF, since the line functions already end with CR. Text from wrapKeyValue must
    // not go through here, as it brings its own CR LF.
    void line(const std::string& textEndingWithCr) { m_out += textEndingWithCr + '\n'; }
    void rule(char fill) { m_out += std::string(kWidth, fill) + "\r\n"; }
    // Proforma, copy and training invoices are not fiscal and carry the "not a fiscal invoice"
    // text at both the top and the bottom.
    bool fiscal() const { return m_invoiceType == InvoiceType::normal || m_invoiceType == InvoiceType::advance; }

    // Written only when the text is there after its control characters are gone.
    void optionalLine(Key key, const std::optional<std::string>& value)
    {
        // A value made only of spaces is still printed, unlike in additionalFieldValue, which
        // trims before testing.
        if (value && !clean(*value).isEmpty())
            line(labelValueLine(k(key), *value));
    }

    // Covers each slot the write methods dereference untested; a new use of a slot there needs a
    // line here. The tax items are left out because writeTaxes copes without them. The order
    // decides which name the exception reports when several are unset.
    void checkBuilderFields() const
    {
        const char* prefix = result_builder_text::kMissingSlot;
        need(m_builder.tin, prefix, "tin");
        need(m_builder.businessName, prefix, "businessName");
        need(m_builder.locationName, prefix, "locationName");
        need(m_builder.address, prefix, "address");
        need(m_builder.district, prefix, "district");
        need(m_builder.totalAmount, prefix, "totalAmount");
        need(m_builder.sdcDateTime, prefix, "sdcDateTime");
        need(m_builder.invoiceNumber, prefix, "invoiceNumber");
        need(m_builder.invoiceCounter, prefix, "invoiceCounter");
    }

    void writeHeader()
    {
        line(centerWithEquals(k(fiscal() ? Key::invoiceTitle : Key::notInvoiceTitle)));
        // The list holds pointers to the optionals, hence the double dereference: the first
        // reaches the slot, the second its text. An empty text gives a line of 40 blanks.
        for (const auto* seller : {&m_builder.tin, &m_builder.businessName, &m_builder.locationName, &m_builder.address,
                                   &m_builder.district})
            line(centerWithSpaces(**seller));
        optionalLine(Key::cashierLabel, m_request.cashier);
        optionalLine(Key::buyerIdLabel, m_request.buyerId);
        optionalLine(Key::buyerCostCenterIdLabel, m_request.buyerCostCenterId);
        if (m_v4)
            for (const auto& [fieldKey, labelKey] : kInvoiceFieldLines)
                if (const auto value = additionalFieldValue(m_request.invoiceAdditionalFields, fieldKey))
                    m_out += wrapKeyValue(k(labelKey), *value);
        // In v4 the reference lines appear for any invoice that has them. In v3 they appear only
        // on copies and refunds, so a normal v3 sale with a reference number prints none.
        if (m_v4 || m_invoiceType == InvoiceType::copy || m_transactionType == TransactionType::refund) {
            optionalLine(Key::refNoLabel, m_request.referentDocumentNumber);
            if (m_request.referentDocumentDT)
                line(labelValueLine(k(Key::refDTLabel), formatJournalDateTime(*m_request.referentDocumentDT)));
        }
        // This number comes from the request; the builder's invoiceNumber is a different one and
        // is printed in the footer.
        optionalLine(Key::posIdLabel, m_request.invoiceNumber);
        // Type names follow the builder's language, as the counter extension does.
        const std::string typeText = invoiceTypeLabel(m_invoiceType, m_builder.language) + " "
            + transactionTypeLabel(m_transactionType, m_builder.language);
        // Upper-casing the finished line leaves the dashes and the CR as they are: "Normal Sale"
        // becomes NORMAL SALE between 14 and 15 dashes.
        line(toUpperUnicode(centerWithDashes(typeText)));
    }

    void writeItems()
    {
        m_out += k(Key::itemsHeader) + "\r\n";
        rule('=');
        const auto& items = m_request.items;
        // A single item with a price selects the price header for the whole table. Without items
        // the no-price header is printed above an empty table.
        const bool anyPrice = items
            && std::any_of(items->begin(), items->end(), [](const InvoiceItem& i) { return i.unitPrice.has_value(); });
        m_out += k(anyPrice ? Key::itemsTableHeaderWithPrice : Key::itemsTableHeaderNoPrice) + "\r\n";
        if (items)
            m_out += renderItemLines(*items, m_labels, m_v4);
        rule('-');
        const Key totalKey = m_transactionType == TransactionType::refund ? Key::totalRefundLabel
                                                                          : Key::totalAmountLabel;
        // The total is the builder's own figure and is not added up from the items here.
        line(labelValueLine(k(totalKey), numberText(journalAmount(m_v4, *m_builder.totalAmount))));
        // Payments follow the total directly; the rule that closes them is the first line of
        // writeTaxes.
        if (m_request.payment)
            m_out += renderPaymentLines(*m_request.payment, m_builder.language, m_v4);
    }

    void writeTaxes()
    {
        rule('=');
        m_out += k(Key::taxTableHeader) + "\r\n";
        // Sums the unrounded amounts and rounds once at the end, so the total can differ slightly
        // from the sum of the printed taxes.
        double sum = 0;
        // Unset tax items give a table with no rows and a total of zero, although build later
        // refuses a builder in that state.
        if (m_builder.taxItems) {
            m_out += renderTaxItemLines(*m_builder.taxItems, m_labels, m_v4);
            for (const TaxItem& tax : *m_builder.taxItems)
                sum += tax.amount;
        }
        rule('-');
        line(labelValueLine(k(Key::totalTaxLabel), numberText(journalAmount(m_v4, sum))));
    }

    void writeFooter()
    {
        rule('=');
        line(labelValueLine(k(Key::sdcTimeLabel), formatJournalDateTime(*m_builder.sdcDateTime)));
        line(labelValueLine(k(Key::sdcReceiptNumberLabel), *m_builder.invoiceNumber));
        line(labelValueLine(k(Key::invoiceCounterLabel), *m_builder.invoiceCounter));
        rule('=');
        // The closing line repeats the opening text for invoices that are not fiscal, and only
        // fiscal ones get the end-of-invoice text.
        line(centerWithEquals(k(fiscal() ? Key::endFiscalReceipt : Key::notInvoiceTitle)));
    }

    const InvoiceResultBuilder& m_builder;
    const InvoiceRequest& m_request;
    const JournalTranslations& m_labels;
    const bool m_v4;
    const InvoiceType m_invoiceType;
    const TransactionType m_transactionType;
    std::string m_out;
};

} // namespace

// Returns the text without storing it: fullJournal and posJournal stay as they were, and
// buildForPos and buildForAudit use whatever those hold.
std::string InvoiceResultBuilder::renderJournal(const InvoiceRequest& request) const
{
    JournalWriter writer(*this, request);
    return writer.render();
}

} // namespace orvane
