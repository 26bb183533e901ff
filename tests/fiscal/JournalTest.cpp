/*
 * Pins the printed text of a fiscal receipt, called the journal, character by character. Helpers
 * build a sale request and a matching result builder, renderJournal turns the pair into text, and
 * the tests compare either the whole receipt or single lines of it. Later tests call the
 * line-building functions directly for padding, wrapping, rounding, label lookup and dates. A
 * normal line fills 40 columns, counted in UTF-16 units, and expected times assume that the
 * process runs in the Belgrade time zone.
 */
#include "fiscal/Journal.h"

#include "fiscal/InvoiceResultBuilder.h"

#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>

using namespace orvane;

namespace {

// The expected receipt: every line followed by CR LF, the last one included.
std::string crlf(std::initializer_list<std::string> lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\r\n";
    return out;
}

// Cuts at CR LF only, so a lone CR or LF stays inside its line, where the control character test
// can find it. For "a\r\nb\r\n" the start moves from 0 to 3 to 6, which equals the size, so
// nothing is left over; an unterminated tail would be reported and not returned.
std::vector<std::string> splitLines(const std::string& journal)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = journal.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(journal.substr(start, end - start));
    EXPECT_EQ(start, journal.size()) << "text after the last CR LF";
    return lines;
}

// Matches a whole line, including its padding, so a text that is present but wrongly aligned does
// not count.
bool hasLine(const std::string& journal, const std::string& line)
{
    const auto lines = splitLines(journal);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string blanks(std::size_t n)
{
    return std::string(n, ' ');
}

// Returns the message of a std::logic_error. Any other exception type passes through and fails the
// calling test, so a match also proves that the error belongs to the logic_error family.
template <typename F>
std::string errorText(F&& call)
{
    try {
        call();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "(no error)";
}

const DateTime kSdcTime = DateTime::fromFields(2025, 3, 5, 13, 7, 9, 0, true); // 14:07:09 in Belgrade
const DateTime kRefTime = DateTime::fromFields(2024, 7, 1, 8, 0, 0, 0, true);  // 10:00:00, summer time

// The parameters are in the order price, quantity, total, but the aggregate takes quantity, total,
// price. All three convert to the same number type, so a mix-up would compile and only show up in
// the printed amounts.
InvoiceItem item(const std::string& name, std::vector<std::string> labels, std::optional<double> unitPrice,
                 double quantity, double total)
{
    return {std::nullopt, std::move(labels), name,         quantity,    total,
            unitPrice,    std::nullopt,      std::nullopt, std::nullopt};
}

InvoicePayment pay(double amount, PaymentType type)
{
    return {amount, type, std::nullopt};
}

// Positional like item(): the category name is fixed to "VAT", and the category type, order id and
// taxable amount stay unset, so no "Taxable amount:" line appears unless a test sets one.
TaxItem tax(const std::string& label, double rate, double amount)
{
    return {label, rate, amount, std::nullopt, "VAT", std::nullopt, std::nullopt};
}

// Leaves totalAmount and taxItems unset. The caller has to supply the total, since rendering
// without it is an error, while missing tax items simply give an empty tax table.
InvoiceResultBuilder seller(const std::string& language, const std::string& counter)
{
    InvoiceResultBuilder b;
    b.language = language;
    b.tin = "123456789";
    b.businessName = "Shop";
    b.locationName = "Shop 1";
    b.address = "Main 1";
    b.district = "Centar";
    b.sdcDateTime = kSdcTime;
    b.invoiceNumber = "AB12CD34-AB12CD34-14";
    b.invoiceCounter = counter;
    return b;
}

// v3 normal sale of two items paid in cash and by card; its referent document is not printed.
InvoiceRequest sale()
{
    // The protocol is not set, so the default v3 applies; tests for v4 switch it on their copy.
    // The figures agree with each other: 2 x 55.01 + 1.5 x 10 = 125.02, which is also 100 in cash
    // plus 25.02 by card.
    InvoiceRequest r;
    r.cashier = "Ana";
    r.buyerId = "10:123456789";
    r.invoiceNumber = "POS-1";
    r.referentDocumentNumber = "AB12CD34-AB12CD34-10";
    r.referentDocumentDT = kRefTime;
    r.invoiceType = InvoiceType::normal;
    r.transactionType = TransactionType::sale;
    r.items = {item("Milk", {"A"}, 55.01, 2, 110.02), item("Bread", {"Ђ"}, 10, 1.5, 15)};
    r.payment = {pay(100, PaymentType::cash), pay(25.02, PaymentType::card)};
    return r;
}

InvoiceResultBuilder saleResult(const std::string& language, const std::string& counter)
{
    InvoiceResultBuilder b = seller(language, counter);
    b.totalAmount = 125.02;
    // The taxes are contained in the prices: 110.02 x 20/120 is about 18.3367 and 15 x 10/110
    // about 1.3636. Their sum, 19.7003, is printed as 19.7.
    b.taxItems = std::vector<TaxItem>{tax("A", 20, 18.3367), tax("Ђ", 10, 1.3636)};
    return b;
}

// One item, a cash and a wire-transfer payment: for the type-name languages.
std::string shortSaleJournal(const std::string& language)
{
    // Clearing cashier, buyer and invoice number removes their lines, which leaves the receipt
    // short enough to compare whole for each language.
    InvoiceRequest r = sale();
    r.cashier.reset();
    r.buyerId.reset();
    r.invoiceNumber.reset();
    r.journalLanguage = language;
    r.items = {item("Milk", {"A"}, 55.01, 2, 110.02)};
    r.payment = {pay(100, PaymentType::cash), pay(10.02, PaymentType::wireTransfer)};
    // The counter suffix comes from counterExtension, not from a literal, so the "Invoice
    // Counter:" line of the expected receipts also checks that function for the given language.
    InvoiceResultBuilder b = seller(language,
                                    "12/14" + counterExtension(InvoiceType::normal, TransactionType::sale, language));
    b.totalAmount = 110.02;
    b.taxItems = std::vector<TaxItem>{tax("A", 20, 18.3367)};
    return b.renderJournal(r);
}

} // namespace

// No journal language is set, which gives the English labels. Amounts drop trailing zeros but keep
// one decimal, so 100 prints as 100.0 and 125.02 as it is. Taxes are rounded to two decimals
// first: 18.3367 becomes 18.34.
TEST(JournalTest, V3NormalSaleInEnglish)
{
    EXPECT_EQ(saleResult("en-US", "12/14NS").renderJournal(sale()),
              crlf({
                  "=============FISCAL INVOICE=============",
                  "               123456789                ",
                  "                  Shop                  ",
                  "                 Shop 1                 ",
                  "                 Main 1                 ",
                  "                 Centar                 ",
                  "Cashier:                             Ana",
                  "Buyer:                      10:123456789",
                  "POS number:                        POS-1",
                  "--------------NORMAL SALE---------------",
                  "Items",
                  "========================================",
                  "Name       Price         Qty.      Total",
                  "Milk (A)                                ",
                  "             55.01       2.0      110.02",
                  "Bread (Ђ)                               ",
                  "              10.0       1.5        15.0",
                  "----------------------------------------",
                  "Total Purchase:                   125.02",
                  "Cash:                              100.0",
                  "Card:                              25.02",
                  "========================================",
                  "Label        Name     Rate           Tax",
                  "A           VAT       20.0%        18.34",
                  "Ђ           VAT       10.0%         1.36",
                  "----------------------------------------",
                  "Total Tax:                          19.7",
                  "========================================",
                  "SDC time:           05.03.2025. 14:07:09",
                  "SDC Invoice No:     AB12CD34-AB12CD34-14",
                  "Invoice Counter:                 12/14NS",
                  "========================================",
                  "=========END OF FISCAL INVOICE==========",
              }));
}

// Cyrillic letters take two bytes each in UTF-8, yet the lines still line up because the width is
// not counted in bytes. "VAT" and the shop's details stay as given: they are data from the result,
// and only labels are translated.
TEST(JournalTest, V3NormalSaleInSerbianCyrillic)
{
    InvoiceRequest r = sale();
    r.journalLanguage = "sr-Cyrl-RS";
    r.cashier = "Ана Петровић";
    (*r.items)[0].name = "Млеко";
    (*r.items)[1].name = "Хлеб";
    EXPECT_EQ(saleResult("sr-Cyrl-RS", "12/14ПП").renderJournal(r),
              crlf({
                  "=============ФИСКАЛНИ РАЧУН=============",
                  "               123456789                ",
                  "                  Shop                  ",
                  "                 Shop 1                 ",
                  "                 Main 1                 ",
                  "                 Centar                 ",
                  "Касир:                      Ана Петровић",
                  "ИД купца:                   10:123456789",
                  "ЕСИР број:                         POS-1",
                  "-------------ПРОМЕТ ПРОДАЈА-------------",
                  "Артикли",
                  "========================================",
                  "Назив       Цена         Кол.     Укупно",
                  "Млеко (A)                               ",
                  "             55.01       2.0      110.02",
                  "Хлеб (Ђ)                                ",
                  "              10.0       1.5        15.0",
                  "----------------------------------------",
                  "Укупан износ:                     125.02",
                  "Готовина:                          100.0",
                  "Картица:                           25.02",
                  "========================================",
                  "Ознака       Име      Стопа        Порез",
                  "A           VAT       20.0%        18.34",
                  "Ђ           VAT       10.0%         1.36",
                  "----------------------------------------",
                  "Укупан износ пореза:                19.7",
                  "========================================",
                  "ПФР време:          05.03.2025. 14:07:09",
                  "ПФР број рачуна:    AB12CD34-AB12CD34-14",
                  "Бројач рачуна:                   12/14ПП",
                  "========================================",
                  "=========КРАЈ ФИСКАЛНОГ РАЧУНА==========",
              }));
}

// Covers what a v4 request adds to the receipt: the additional fields, the referent document, item
// code and unit below the item, and amounts rounded to two decimals, such as 110.0298 printed as
// 110.03.
TEST(JournalTest, V4RefundWithAdditionalFieldsItemCodeUnitAndTaxableAmount)
{
    InvoiceRequest r;
    r.protocol = PosProtocol::v4;
    r.cashier = "Ana";
    r.buyerId = "11:RS123";
    r.buyerCostCenterId = "CC-7";
    r.invoiceNumber = "POS-2";
    r.referentDocumentNumber = "AB12CD34-AB12CD34-10";
    r.referentDocumentDT = kRefTime;
    r.invoiceType = InvoiceType::normal;
    r.transactionType = TransactionType::refund;
    // Printed in a fixed order whatever the map's; a blank field prints nothing.
    r.invoiceAdditionalFields = TextMap{{"projectName", "P-1"},
                                        {"invoiceNote", "Returned because the package was damaged in transit"},
                                        {"buyerAddress", "   "},
                                        {"BUYERNAME", "Firma d.o.o."}};
    // Four decimals on purpose of the rounding rule: 55.0149 has to print as 55.01 and the total
    // 110.0298 as 110.03.
    InvoiceItem milk = item("Milk", {"A"}, 55.0149, 2, 110.0298);
    // The unit comes first in the map, but the receipt prints the item code first, so the order is
    // set by the renderer.
    milk.itemAdditionalFields = TextMap{{"unit", "kom"}, {"itemCode", "MLK-001"}};
    r.items = {milk};
    r.payment = {pay(110.0298, PaymentType::wireTransfer)};
    InvoiceResultBuilder b = seller("en-US", "3/14NR");
    b.totalAmount = 110.0298;
    TaxItem a = tax("A", 20, 18.3383);
    // This value alone brings in the "Taxable amount:" line under the tax row, printed as 91.69.
    a.taxableAmountPerLabel = 91.6915;
    b.taxItems = std::vector<TaxItem>{a};
    // The note is cut at exactly 40 characters, not at a word. "Returned because the package was
    // damaged" fills the first line, so the next one opens with the space that followed "damaged".
    // The referent document stands after the additional fields and before the POS number.
    EXPECT_EQ(b.renderJournal(r),
              crlf({
                  "=============FISCAL INVOICE=============",
                  "               123456789                ",
                  "                  Shop                  ",
                  "                 Shop 1                 ",
                  "                 Main 1                 ",
                  "                 Centar                 ",
                  "Cashier:                             Ana",
                  "Buyer:                          11:RS123",
                  "Buyer Cost Center:                  CC-7",
                  "Buyer name:                 Firma d.o.o.",
                  "Project:                             P-1",
                  "Note:                                   ",
                  "Returned because the package was damaged",
                  " in transit                             ",
                  "Ref No:             AB12CD34-AB12CD34-10",
                  "Ref DT:             01.07.2024. 10:00:00",
                  "POS number:                        POS-2",
                  "-------------NORMAL REFUND--------------",
                  "Items",
                  "========================================",
                  "Name       Price         Qty.      Total",
                  "Milk (A)                                ",
                  "             55.01       2.0      110.03",
                  "Item code:                       MLK-001",
                  "Unit:                                kom",
                  "----------------------------------------",
                  "Total Refund:                     110.03",
                  "Wire Transfer:                    110.03",
                  "========================================",
                  "Label        Name     Rate           Tax",
                  "A           VAT       20.0%        18.34",
                  "Taxable amount:                    91.69",
                  "----------------------------------------",
                  "Total Tax:                         18.34",
                  "========================================",
                  "SDC time:           05.03.2025. 14:07:09",
                  "SDC Invoice No:     AB12CD34-AB12CD34-14",
                  "Invoice Counter:                  3/14NR",
                  "========================================",
                  "=========END OF FISCAL INVOICE==========",
              }));
}

// Shows which parts may be missing without an error: cashier, buyer, payments and tax items. Each
// absent text or payment drops its line, whereas the tax table keeps its header and a total of
// 0.0.
TEST(JournalTest, TrainingInvoiceWithoutPricesPaymentsOrTaxes)
{
    InvoiceRequest r;
    r.invoiceType = InvoiceType::training;
    r.transactionType = TransactionType::sale;
    // Set but expected nowhere in the receipt: a v3 training sale does not print its referent
    // document.
    r.referentDocumentNumber = "AB12CD34-AB12CD34-10";
    // Without a unit price the table header loses its Price column, but the item row keeps the
    // column and fills it with 0.0, so quantity and total stay in place.
    r.items = {item("Test", {"A"}, std::nullopt, 1, 1)};
    InvoiceResultBuilder b = seller("en-US", "12/14TS");
    b.totalAmount = 1;
    EXPECT_EQ(b.renderJournal(r),
              crlf({
                  "======THIS IS NOT A FISCAL INVOICE======", "               123456789                ",
                  "                  Shop                  ", "                 Shop 1                 ",
                  "                 Main 1                 ", "                 Centar                 ",
                  "-------------TRAINING SALE--------------", "Items",
                  "========================================", "Name                     Qty.      Total",
                  "Test (A)                                ", "               0.0       1.0         1.0",
                  "----------------------------------------", "Total Purchase:                      1.0",
                  "========================================", "Label        Name     Rate           Tax",
                  "----------------------------------------", "Total Tax:                           0.0",
                  "========================================", "SDC time:           05.03.2025. 14:07:09",
                  "SDC Invoice No:     AB12CD34-AB12CD34-14", "Invoice Counter:                 12/14TS",
                  "========================================", "======THIS IS NOT A FISCAL INVOICE======",
              }));
}

// French has no label set of its own, so headings fall back to English, while transaction and
// payment names are translated. The invoice type has no French name either and prints as its own
// name in capitals, giving "NORMAL VENTE". The accented letter in the cash label counts as one
// column.
TEST(JournalTest, FrenchGivesEnglishLabelsFrenchTransactionAndPaymentNames)
{
    EXPECT_EQ(shortSaleJournal("fr-FR"),
              crlf({
                  "=============FISCAL INVOICE=============", "               123456789                ",
                  "                  Shop                  ", "                 Shop 1                 ",
                  "                 Main 1                 ", "                 Centar                 ",
                  "--------------NORMAL VENTE--------------", "Items",
                  "========================================", "Name       Price         Qty.      Total",
                  "Milk (A)                                ", "             55.01       2.0      110.02",
                  "----------------------------------------", "Total Purchase:                   110.02",
                  "Espèce:                            100.0", "Virement:                          10.02",
                  "========================================", "Label        Name     Rate           Tax",
                  "A           VAT       20.0%        18.34", "----------------------------------------",
                  "Total Tax:                         18.34", "========================================",
                  "SDC time:           05.03.2025. 14:07:09", "SDC Invoice No:     AB12CD34-AB12CD34-14",
                  "Invoice Counter:                 12/14NV", "========================================",
                  "=========END OF FISCAL INVOICE==========",
              }));
}

// For a language without payment labels the value's own name is printed. It carries no colon,
// because the colon is part of the translated label and is not added by the line builder.
TEST(JournalTest, UnknownLanguageGivesEnglishLabelsAndTheValuesOwnNames)
{
    EXPECT_EQ(shortSaleJournal("de-DE"),
              crlf({
                  "=============FISCAL INVOICE=============", "               123456789                ",
                  "                  Shop                  ", "                 Shop 1                 ",
                  "                 Main 1                 ", "                 Centar                 ",
                  "--------------NORMAL SALE---------------", "Items",
                  "========================================", "Name       Price         Qty.      Total",
                  "Milk (A)                                ", "             55.01       2.0      110.02",
                  "----------------------------------------", "Total Purchase:                   110.02",
                  "cash                               100.0", "wireTransfer                       10.02",
                  "========================================", "Label        Name     Rate           Tax",
                  "A           VAT       20.0%        18.34", "----------------------------------------",
                  "Total Tax:                         18.34", "========================================",
                  "SDC time:           05.03.2025. 14:07:09", "SDC Invoice No:     AB12CD34-AB12CD34-14",
                  "Invoice Counter:                 12/14NS", "========================================",
                  "=========END OF FISCAL INVOICE==========",
              }));
}

// The comparison is case-sensitive: "sr-cyrl-rs" falls back to English. The builder's language
// stays "en-US" in all three cases, so the title can only follow the journal language of the
// request.
TEST(JournalTest, LabelSetIsChosenByTheExactLanguageText)
{
    const struct {
        std::optional<std::string> language;
        std::string title;
    } cases[] = {
        {std::nullopt, "=============FISCAL INVOICE============="},
        {"sr-cyrl-rs", "=============FISCAL INVOICE============="},
        {"sr-Cyrl-RS", "=============ФИСКАЛНИ РАЧУН============="},
    };
    for (const auto& c : cases) {
        InvoiceRequest r = sale();
        r.journalLanguage = c.language;
        EXPECT_EQ(splitLines(saleResult("en-US", "12/14NS").renderJournal(r)).front(), c.title)
            << c.language.value_or("(none)");
    }
}

// Normal and advance invoices open and close with different lines, while proforma, copy and
// training invoices use one and the same disclaimer at both ends. A new invoice type needs a row
// here as well as a decision on which group it joins.
TEST(JournalTest, TitleAndLastLineFollowTheInvoiceType)
{
    const std::string fiscal = "=============FISCAL INVOICE=============";
    const std::string fiscalEnd = "=========END OF FISCAL INVOICE==========";
    const std::string notFiscal = "======THIS IS NOT A FISCAL INVOICE======";
    const struct {
        InvoiceType type;
        std::string first, last;
    } cases[] = {
        {InvoiceType::normal, fiscal, fiscalEnd},      {InvoiceType::advance, fiscal, fiscalEnd},
        {InvoiceType::proforma, notFiscal, notFiscal}, {InvoiceType::copy, notFiscal, notFiscal},
        {InvoiceType::training, notFiscal, notFiscal},
    };
    for (const auto& c : cases) {
        InvoiceRequest r = sale();
        r.invoiceType = c.type;
        const auto lines = splitLines(saleResult("en-US", "12/14NS").renderJournal(r));
        EXPECT_EQ(lines.front(), c.first) << toString(c.type);
        EXPECT_EQ(lines.back(), c.last) << toString(c.type);
    }
}

// In v3 either a copy or a refund is enough to print the referent document, as the third and
// fourth rows show one at a time. The v4 row repeats the first with only the protocol changed.
// Number and date must appear or vanish together.
TEST(JournalTest, ReferentDocumentOnlyOnV3CopiesAndRefundsAndAlwaysOnV4)
{
    const struct {
        PosProtocol protocol;
        InvoiceType type;
        TransactionType transaction;
        bool printed;
    } cases[] = {
        {PosProtocol::v3, InvoiceType::normal, TransactionType::sale, false},
        {PosProtocol::v3, InvoiceType::training, TransactionType::sale, false},
        {PosProtocol::v3, InvoiceType::copy, TransactionType::sale, true},
        {PosProtocol::v3, InvoiceType::normal, TransactionType::refund, true},
        {PosProtocol::v4, InvoiceType::normal, TransactionType::sale, true},
    };
    for (const auto& c : cases) {
        InvoiceRequest r = sale();
        r.protocol = c.protocol;
        r.invoiceType = c.type;
        r.transactionType = c.transaction;
        const std::string journal = saleResult("en-US", "12/14NS").renderJournal(r);
        const std::string where = toString(c.protocol) + " " + toString(c.type) + " " + toString(c.transaction);
        EXPECT_EQ(hasLine(journal, "Ref No:             AB12CD34-AB12CD34-10"), c.printed) << where;
        EXPECT_EQ(hasLine(journal, "Ref DT:             01.07.2024. 10:00:00"), c.printed) << where;
    }
}

// Two layouts meet the same overlong value. The cashier line gives up its padding and grows to 41
// columns, while the buyer name goes through wrapping: the label gets a line to itself and the
// name starts the next one.
TEST(JournalTest, LongCashierIsWrittenUnbrokenWhileAV4BuyerNameIsWrapped)
{
    const std::string name = "Aleksandra Petrovic-Vukovic Jr. I"; // 33: label and name make 41
    InvoiceRequest r = sale();
    r.protocol = PosProtocol::v4;
    r.cashier = name;
    r.invoiceAdditionalFields = TextMap{{"buyerName", name}};
    const std::string journal = saleResult("en-US", "12/14NS").renderJournal(r);
    EXPECT_TRUE(hasLine(journal, "Cashier:" + name));
    // Searches for both lines as one piece, which also proves that the name follows its label
    // directly; two hasLine calls would accept them anywhere.
    EXPECT_NE(journal.find("Buyer name:" + blanks(29) + "\r\n" + name + blanks(7) + "\r\n"), std::string::npos);
}

TEST(JournalTest, ControlCharactersFromThePosNeverReachTheReceipt)
{
    InvoiceRequest r = sale();
    r.protocol = PosProtocol::v4;
    r.cashier = "An\r\na";
    // The literal is split because a hex escape takes every hex digit that follows, so the digits
    // of the buyer id would otherwise become part of the escape.
    r.buyerId = "10:\x1b"
                "123456789";
    r.buyerCostCenterId = "\r\n"; // nothing left: no line
    r.invoiceNumber = "POS\t-1";
    r.referentDocumentNumber = "R\x7f-1";
    r.referentDocumentDT.reset();
    // U+0085 is two bytes in UTF-8, so it has to be recognised as a character and not byte by
    // byte. The note keeps only blanks once its control character is gone, and is then treated
    // like an empty one.
    r.invoiceAdditionalFields = TextMap{{"buyerName", "Firma\u0085 d.o.o.\n"}, {"invoiceNote", " \x01 "}};
    InvoiceItem milk = item("Mi\r\nlk", {"A\u009b"}, 55.01, 2, 110.02);
    milk.itemAdditionalFields = TextMap{{"itemCode", "MLK\n-001"}, {"unit", "k\x02om"}};
    r.items = {milk};
    InvoiceResultBuilder b = saleResult("en-US", "12/14NS");
    // Seller data is cleaned like POS data: a stray CR or LF in the shop's name or district would
    // otherwise split a centred line.
    b.businessName = "Sh\rop";
    b.district = "Cen\ntar";
    const std::string journal = b.renderJournal(r);
    // The journal is split first, so its own CR LF endings are not counted as violations. Each
    // line is then decoded to UTF-16, since continuation bytes in the range 0x80 to 0x9F are
    // ordinary parts of UTF-8 letters and would raise false alarms.
    for (const std::string& line : splitLines(journal))
        for (const QChar c : QString::fromStdString(line))
            EXPECT_FALSE(c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F)) << line;
    // Removed characters leave no gap or blank behind, so "An\r\na" prints as "Ana", and the
    // padding is worked out from the cleaned text: each of these lines is exactly 40 columns wide.
    for (const char* expected : {
             "                  Shop                  ",
             "                 Centar                 ",
             "Cashier:                             Ana",
             "Buyer:                      10:123456789",
             "Buyer name:                 Firma d.o.o.",
             "Ref No:                              R-1",
             "POS number:                        POS-1",
             "Milk (A)                                ",
             "Item code:                       MLK-001",
             "Unit:                                kom",
         })
        EXPECT_TRUE(hasLine(journal, expected)) << expected;
    EXPECT_EQ(journal.find("Buyer Cost Center:"), std::string::npos);
    EXPECT_EQ(journal.find("Note:"), std::string::npos);
}

// Each row clears one field of an otherwise complete pair and expects a message naming that field.
// The last row clears the rate of the second tax item, so its message names the tax label instead,
// which tells apart several items.
TEST(JournalTest, MissingFieldIsAnInternalErrorNamingIt)
{
    const struct {
        std::function<void(InvoiceResultBuilder&, InvoiceRequest&)> unset;
        std::string error;
    } cases[] = {
        {[](auto& b, auto&) { b.tin.reset(); }, "Invoice result field not set: tin"},
        {[](auto& b, auto&) { b.businessName.reset(); }, "Invoice result field not set: businessName"},
        {[](auto& b, auto&) { b.locationName.reset(); }, "Invoice result field not set: locationName"},
        {[](auto& b, auto&) { b.address.reset(); }, "Invoice result field not set: address"},
        {[](auto& b, auto&) { b.district.reset(); }, "Invoice result field not set: district"},
        {[](auto& b, auto&) { b.totalAmount.reset(); }, "Invoice result field not set: totalAmount"},
        {[](auto& b, auto&) { b.sdcDateTime.reset(); }, "Invoice result field not set: sdcDateTime"},
        {[](auto& b, auto&) { b.invoiceNumber.reset(); }, "Invoice result field not set: invoiceNumber"},
        {[](auto& b, auto&) { b.invoiceCounter.reset(); }, "Invoice result field not set: invoiceCounter"},
        {[](auto&, auto& r) { r.invoiceType.reset(); }, "Invoice request field not set: invoiceType"},
        {[](auto&, auto& r) { r.transactionType.reset(); }, "Invoice request field not set: transactionType"},
        {[](auto& b, auto&) { (*b.taxItems)[1].rate.reset(); }, "Tax item rate not set for label: Ђ"},
    };
    for (const auto& c : cases) {
        // Built anew in every pass, because the row's function changes both objects; a shared pair
        // would still lack the fields cleared by earlier rows.
        InvoiceResultBuilder b = saleResult("en-US", "12/14NS");
        InvoiceRequest r = sale();
        c.unset(b, r);
        EXPECT_EQ(errorText([&] { b.renderJournal(r); }), c.error);
    }
}

// The value is pushed to the right edge by 40 minus label minus value blanks, and by none when
// that is zero or less, so 8 + 33 gives an unpadded line of 41. The result ends in CR alone,
// unlike wrapKeyValue, so the LF still has to be added to complete a journal line.
TEST(JournalTest, LabelValueLine)
{
    const struct {
        std::string label, value, expected;
    } cases[] = {
        {"Cashier:", "Ana", "Cashier:" + blanks(29) + "Ana\r"},
        {"Касир:", "Ана", "Касир:" + blanks(31) + "Ана\r"},               // counted in UTF-16 units, not bytes
        {"Buyer:", "\U0001F600", "Buyer:" + blanks(32) + "\U0001F600\r"}, // a surrogate pair counts two
        {std::string(20, 'L'), std::string(20, 'V'), std::string(20, 'L') + std::string(20, 'V') + "\r"},
        {"Cashier:", std::string(33, 'n'), "Cashier:" + std::string(33, 'n') + "\r"},
        {"Cash\r\nier:", "A\x01na\n", "Cashier:" + blanks(29) + "Ana\r"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(labelValueLine(c.label, c.value), c.expected) << c.label << c.value;
}

// Label and value share a line only if at least one blank fits between them: 5 + 1 + 34 = 40 does,
// 5 + 1 + 35 = 41 does not. Otherwise the label is padded to a line of its own and the value
// follows in chunks of 40, the last one padded. A value of 80 gives exactly two chunks and no
// blank third line.
TEST(JournalTest, WrapKeyValue)
{
    // One character outside the basic plane, which takes two UTF-16 units. Cutting between them
    // would leave two halves that are not valid text.
    const std::string pair = "\U0001F600";
    const struct {
        std::string label, value, expected;
    } cases[] = {
        {"Unit:", "kom", "Unit:" + blanks(32) + "kom\r\n"},
        {"Note:", std::string(34, 'v'), "Note: " + std::string(34, 'v') + "\r\n"}, // 5 + 1 + 34 = 40 still fits
        {"Note:", std::string(35, 'v'), "Note:" + blanks(35) + "\r\n" + std::string(35, 'v') + blanks(5) + "\r\n"},
        {"Note:", std::string(80, 'v'),
         "Note:" + blanks(35) + "\r\n" + std::string(40, 'v') + "\r\n" + std::string(40, 'v') + "\r\n"},
        {std::string(45, 'L'), "x",
         std::string(45, 'L') + "\r\n" + "x" + blanks(39) + "\r\n"}, // the label is never cut
        // The pair would straddle the cut at 40: the chunk ends one unit earlier.
        {"Note:", std::string(39, 'a') + pair + "b",
         "Note:" + blanks(35) + "\r\n" + std::string(39, 'a') + blanks(1) + "\r\n" + pair + "b" + blanks(37) + "\r\n"},
        {"Note:", "Firma\r\n" + std::string(35, 'v'),
         "Note:" + blanks(35) + "\r\n" + "Firma" + std::string(35, 'v') + "\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wrapKeyValue(c.label, c.value), c.expected) << c.label << " / " << c.value;
}

TEST(JournalTest, Centring)
{
    using Center = std::string (*)(std::string_view);
    // The filler is split in two halves and an odd unit goes to the right: 21 characters leave 19,
    // so 9 and 10. Equals signs and dashes are dropped altogether when only two columns remain, as
    // the 38-character rows show, whereas blanks still fill a single free column. Text of 40 or
    // more comes back unpadded and uncut, and each line ends in CR alone.
    const struct {
        Center center;
        std::string text, expected;
    } cases[] = {
        {centerWithEquals, "FISCAL INVOICE", std::string(13, '=') + "FISCAL INVOICE" + std::string(13, '=') + "\r"},
        {centerWithEquals, "END OF FISCAL INVOICE",
         std::string(9, '=') + "END OF FISCAL INVOICE" + std::string(10, '=') + "\r"},
        {centerWithEquals, std::string(37, 't'), "=" + std::string(37, 't') + "==\r"},
        {centerWithEquals, std::string(38, 't'), std::string(38, 't') + "\r"},
        {centerWithDashes, std::string(37, 't'), "-" + std::string(37, 't') + "--\r"},
        {centerWithDashes, std::string(38, 't'), std::string(38, 't') + "\r"},
        {centerWithSpaces, std::string(39, 't'), std::string(39, 't') + " \r"},
        {centerWithSpaces, std::string(40, 't'), std::string(40, 't') + "\r"},
        {centerWithSpaces, std::string(45, 't'), std::string(45, 't') + "\r"},
        {centerWithSpaces, "Sh\r\nop", blanks(18) + "Shop" + blanks(18) + "\r"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.center(c.text), c.expected) << c.text;
}

// Name and tax labels are joined before cutting, so the cut can fall inside the label list: 32
// characters plus " (A)" make 36, and the closing bracket moves to the next line. Chunks hold at
// most 35 units, yet every line is padded to 40.
TEST(JournalTest, ItemNameChunks)
{
    const std::string pair = "\U0001F600";
    // Three right-aligned columns of 18, 10 and 12: 13 blanks and "55.01", 7 and "2.0", 6 and
    // "110.02". Together they make the 40 columns of the line.
    const std::string amounts = blanks(13) + "55.01" + blanks(7) + "2.0" + blanks(6) + "110.02\r\n";
    const struct {
        std::string name, expectedNameLines;
    } cases[] = {
        {std::string(31, 'n'), std::string(31, 'n') + " (A)" + blanks(5) + "\r\n"}, // 35: one line
        {std::string(32, 'n'), std::string(32, 'n') + " (A" + blanks(5) + "\r\n" + ")" + blanks(39) + "\r\n"}, // 36
        // The pair would straddle the cut at 35: it opens the next line instead.
        {std::string(34, 'n') + pair, std::string(34, 'n') + blanks(6) + "\r\n" + pair + " (A)" + blanks(34) + "\r\n"},
        {"Mi\r\nlk\x7f", "Milk (A)" + blanks(32) + "\r\n"},
    };
    for (const auto& c : cases) {
        const std::vector<InvoiceItem> items{item(c.name, {"A"}, 55.01, 2, 110.02)};
        EXPECT_EQ(renderItemLines(items, EnglishJournalTranslations(), false), c.expectedNameLines + amounts) << c.name;
    }
}

// Without the v4 flag 1.005 prints as it is; with it, as 1.01. The nearest double lies slightly
// below 1.005, so rounding the raw binary value would give 1.00 instead. The quantity keeps its
// three decimals either way. The total has 14 characters for a column of 12 and is not cut, so the
// line grows to 42.
TEST(JournalTest, ItemAmountsAreRoundedOnlyForV4AndLongNumbersWidenTheLine)
{
    const std::vector<InvoiceItem> items{item("X", {"A", "Ђ"}, 1.005, 0.333, 123456789012.5)};
    EXPECT_EQ(renderItemLines(items, EnglishJournalTranslations(), false),
              "X (A, Ђ)" + blanks(32) + "\r\n" + blanks(13) + "1.005" + blanks(5) + "0.333" + "123456789012.5\r\n");
    EXPECT_EQ(renderItemLines(items, EnglishJournalTranslations(), true),
              "X (A, Ђ)" + blanks(32) + "\r\n" + blanks(14) + "1.01" + blanks(5) + "0.333" + "123456789012.5\r\n");
}

// The two protocols round taxes differently, and these rows fix where. In v3 a tie goes upward, so
// 0.125 gives 0.13 but -0.125 gives -0.12. In v4 a tie goes away from zero, and 0.12499 already
// becomes 0.13, which a single rounding to two decimals would not give. A result of zero loses its
// minus sign in both.
TEST(JournalTest, TaxAmountRounding)
{
    const struct {
        bool v4;
        double amount;
        std::string printed;
    } cases[] = {
        {false, 0.125, "0.13"},  {false, -0.125, "-0.12"}, {false, 0.12499, "0.12"}, {true, 0.12499, "0.13"},
        {true, -0.125, "-0.13"}, {false, -0.0045, "0.0"},  {true, -0.0045, "0.0"},
    };
    for (const auto& c : cases) {
        // The amount is right-aligned in the last 8 columns, after 32 for label, name, rate and
        // the gap. The subtraction is unsigned, so a printed text longer than 8 characters would
        // wrap round to a huge count of blanks.
        const std::string expected = "A" + blanks(11) + "VAT" + blanks(7) + "20.0%" + blanks(5)
            + blanks(8 - c.printed.size()) + c.printed + "\r\n";
        EXPECT_EQ(renderTaxItemLines({tax("A", 20, c.amount)}, EnglishJournalTranslations(), c.v4), expected)
            << c.v4 << " " << c.amount;
    }
}

// A deposit refunded under 10 % beside a sale under 0 %: its tax, -0.0045, is truncated to
// nothing on a v3 receipt, and nothing prints as "0.0", never "-0.0".
TEST(JournalTest, V3TaxTruncatedToNothingPrintsZero)
{
    InvoiceRequest r = sale();
    // The item amounts add up to 99.95, the same as payment and total. The deposit's tax is -0.05
    // x 10/110, about -0.0045, less than half a cent and negative, which is the case where a minus
    // sign could be left over.
    r.items = {item("Bread", {"Г"}, 100, 1, 100), item("Deposit", {"Ђ"}, -0.05, 1, -0.05)};
    r.payment = {pay(99.95, PaymentType::cash)};
    InvoiceResultBuilder b = seller("en-US", "12/14NS");
    b.totalAmount = 99.95;
    b.taxItems = std::vector<TaxItem>{tax("Г", 0, 0), tax("Ђ", 10, -0.0045)};
    const std::string journal = b.renderJournal(r);
    EXPECT_TRUE(hasLine(journal, "Ђ           VAT       10.0%          0.0")) << journal;
    EXPECT_TRUE(hasLine(journal, "Total Tax:                           0.0")) << journal;
    // The line ending is part of the search text, because the deposit's own amounts print as -0.05
    // and a search for "-0.0" alone would find them.
    EXPECT_EQ(journal.find("-0.0\r\n"), std::string::npos) << journal;
}

// Keys are compared without regard to case, and the search stops at the first match even if its
// value is blank, so a later usable "buyerName" is not reached. Map order therefore matters. A
// value counts as blank when only spaces or control characters are in it, but one that is found is
// returned with its outer spaces.
TEST(JournalTest, AdditionalFieldValue)
{
    const struct {
        std::optional<TextMap> fields;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {TextMap{}, std::nullopt},
        {TextMap{{"buyerAddress", "Main 1"}}, std::nullopt},
        {TextMap{{"BUYERNAME", "Firma"}}, "Firma"},
        {TextMap{{"buyerName", " Firma "}}, " Firma "}, // returned untrimmed
        {TextMap{{"buyerName", "   "}}, std::nullopt},
        {TextMap{{"buyerName", "\r\n\x01"}}, std::nullopt},
        {TextMap{{"buyername", " "}, {"buyerName", "Firma"}}, std::nullopt}, // the first match decides
        {TextMap{{"x", "1"}, {"BuyerName", "Firma"}}, "Firma"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(additionalFieldValue(c.fields, "buyerName"), c.expected) << c.expected.value_or("(none)");
}

// The suffix is one letter for the invoice type followed by one for the transaction, so it changes
// with either. The unknown language gives the same letters as English, French differs from English
// only for sales, and in Serbian a proforma shares its letters with a normal invoice.
TEST(JournalTest, CounterExtension)
{
    const struct {
        std::string language;
        std::array<std::string, 5> sale, refund; // normal, proforma, copy, training, advance
    } cases[] = {
        {"sr-Cyrl-RS", {"ПП", "ПП", "КП", "ОП", "АП"}, {"ПР", "ПР", "КР", "ОР", "АР"}},
        {"en-US", {"NS", "PS", "CS", "TS", "AS"}, {"NR", "PR", "CR", "TR", "AR"}},
        {"fr-FR", {"NV", "PV", "CV", "TV", "AV"}, {"NR", "PR", "CR", "TR", "AR"}},
        {"de-DE", {"NS", "PS", "CS", "TS", "AS"}, {"NR", "PR", "CR", "TR", "AR"}},
    };
    for (const auto& c : cases)
        for (int t = 0; t < 5; ++t) {
            // The table columns are tied to the numeric values of InvoiceType, 0 to 4 in the order
            // given above. Reordering the enum would make this test compare the wrong pairs.
            const auto type = static_cast<InvoiceType>(t);
            EXPECT_EQ(counterExtension(type, TransactionType::sale, c.language), c.sale[t]) << c.language << t;
            EXPECT_EQ(counterExtension(type, TransactionType::refund, c.language), c.refund[t]) << c.language << t;
        }
}

// Each kind of name has its own fallback: French covers transactions and payments but not invoice
// types, so proforma keeps its own name there. Translated payment labels include the colon, the
// fallback does not. Language codes must match exactly here too, so "sr-cyrl-rs" gives the plain
// "refund".
TEST(JournalTest, TypeNames)
{
    EXPECT_EQ(invoiceTypeLabel(InvoiceType::advance, "sr-Cyrl-RS"), "Аванс");
    EXPECT_EQ(invoiceTypeLabel(InvoiceType::proforma, "fr-FR"), "proforma");
    EXPECT_EQ(transactionTypeLabel(TransactionType::refund, "fr-FR"), "Remboursement");
    EXPECT_EQ(transactionTypeLabel(TransactionType::refund, "sr-cyrl-rs"), "refund");
    EXPECT_EQ(paymentTypeLabel(PaymentType::mobileMoney, "sr-Cyrl-RS"), "Мобилни новац:");
    EXPECT_EQ(paymentTypeLabel(PaymentType::check, "fr-FR"), "Chèque:");
    EXPECT_EQ(paymentTypeLabel(PaymentType::wireTransfer, "en-US"), "Wire Transfer:");
    EXPECT_EQ(paymentTypeLabel(PaymentType::mobileMoney, "de-DE"), "mobileMoney");
}

TEST(JournalTest, LabelSets)
{
    // Table headers are stored as ready-made lines with their columns already spaced out, so a
    // changed translation must keep the full width or its headings no longer stand above the
    // figures. The size is taken after conversion to UTF-16, since the byte count of the Cyrillic
    // set is larger.
    for (const JournalTranslations* set : {&journalTranslationsFor("sr-Cyrl-RS"), &journalTranslationsFor("en-US")})
        for (JournalTranslationKey key :
             {JournalTranslationKey::itemsTableHeaderWithPrice, JournalTranslationKey::itemsTableHeaderNoPrice,
              JournalTranslationKey::taxTableHeader})
            EXPECT_EQ(QString::fromStdString(set->translate(key)).size(), kJournalWidth) << toString(key);
    // A value outside the enum gives the fiscal invoice title of the set in use and neither throws
    // nor returns an empty text.
    const auto unknown = static_cast<JournalTranslationKey>(99);
    EXPECT_EQ(CyrillicJournalTranslations().translate(unknown), "ФИСКАЛНИ РАЧУН");
    EXPECT_EQ(EnglishJournalTranslations().translate(unknown), "FISCAL INVOICE");
    EXPECT_EQ(toString(JournalTranslationKey::refDTLabel), "JournalTranslationKey.refDTLabel");
}

// A UTC value is moved to local time before printing, with the offset of its own date: one hour in
// March, two in July. 23:30 on 31 December therefore prints as half past midnight in the next
// year. Fractions are cut off, so 0.999999 seconds do not advance the clock, and a value not
// marked as UTC is printed unchanged.
TEST(JournalTest, DateTimeInLocalTime)
{
    const struct {
        DateTime value;
        std::string expected;
    } cases[] = {
        {kSdcTime, "05.03.2025. 14:07:09"},
        {kRefTime, "01.07.2024. 10:00:00"},
        {DateTime::fromFields(2024, 12, 31, 23, 30, 0, 999999, true), "01.01.2025. 00:30:00"},
        {DateTime::fromFields(2024, 2, 29, 9, 5, 3, 0, false), "29.02.2024. 09:05:03"}, // already local
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatJournalDateTime(c.value), c.expected) << c.value.toIsoString();
}
