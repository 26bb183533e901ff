/*
 * Checks the text receipt rendered from an invoice stored on the card, both as a whole and through
 * the helpers that lay out its lines. Two small factories supply an invoice and a seller, and each
 * test changes just the part it is about. The layout is 40 columns wide, so the expected texts
 * depend on exact padding. The single-line helpers end their result with a bare CR, while the
 * lines of the finished receipt end with CR LF.
 */
#include "secure_element/CardInvoiceReceipt.h"
#include "support/SerbianLocale.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace orvane {
namespace {

std::string blanks(std::size_t n)
{
    return std::string(n, ' ');
}

// The lines joined, each ended by CR LF.
std::string crlf(std::initializer_list<std::string> lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\r\n";
    return out;
}

// The last argument marks the fields as UTC; the receipt shows local time.
const DateTime kSdcTime = DateTime::fromFields(2025, 3, 5, 13, 7, 9, 0, true); // 14:07:09 in Belgrade

// No buyer is set, so a receipt made from this has no buyer line unless the test adds one. The two
// counters differ, so swapping them would show in "7/12".
SignResult cardInvoice(InvoiceType invoiceType, TransactionType transactionType, double total)
{
    SignResult r;
    r.sdcDateTime = kSdcTime;
    r.tin = "123456789";
    r.invoiceType = invoiceType;
    r.transactionType = transactionType;
    r.totalAmount = total;
    r.transactionTypeCounter = 7;
    r.totalCounter = 12;
    return r;
}

// Fills just the four fields that the receipt prints, in their printed order. The organizational
// unit comes before the organization.
CertificateInfo seller()
{
    CertificateInfo c;
    c.organizationalUnit = "Shop";
    c.organization = "Shop 1";
    c.street = "Main 1";
    c.state = "Centar";
    return c;
}

TEST(CardInvoiceReceiptTest, TrainingRefundWithBuyer)
{
    SignResult invoice = cardInvoice(InvoiceType::training, TransactionType::refund, 1234.5);
    invoice.buyerId = "10:123456789";
    // The whole receipt is compared, which fixes the order of lines as well as their content. The
    // buyer line sits between the seller block and the type line. The invoice number repeats the
    // given "AB12CD34" and ends with the total counter 12, while the counter line has both
    // counters, 7/12, followed by TR for this training refund.
    EXPECT_EQ(renderCardInvoiceJournal(invoice, seller(), "AB12CD34"),
              crlf({
                  "======THIS IS NOT A FISCAL INVOICE======",
                  "               123456789",
                  "                  Shop",
                  "                 Shop 1",
                  "                 Main 1",
                  "                 Centar",
                  "Buyer:                      10:123456789",
                  "------------TRAINING REFUND-------------",
                  "----------------------------------------",
                  "Total Refund:                    1234.50",
                  "========================================",
                  "SDC time:            05.03.2025 14:07:09",
                  "SDC Invoice No:     AB12CD34-AB12CD34-12",
                  "Invoice Counter:                  7/12TR",
                  "========================================",
                  "======THIS IS NOT A FISCAL INVOICE======",
              }));
}

TEST(CardInvoiceReceiptTest, TitleEndTypeLineAndTotalFollowTheCardsInvoice)
{
    // Normal and advance invoices get the fiscal title and end line; proforma and copy get the
    // same warning at both ends. The transaction type alone picks "Total Purchase" or "Total
    // Refund". Amounts are rounded to two places: 0.005 becomes 0.01 and 12.344 becomes 12.34.
    const struct {
        InvoiceType invoiceType;
        TransactionType transactionType;
        double total;
        std::string title, typeLine, totalLine, end;
    } cases[] = {
        {InvoiceType::normal, TransactionType::sale, 100,
         "=============FISCAL INVOICE=============", "--------------NORMAL SALE---------------",
         "Total Purchase:                   100.00", "=========END OF FISCAL INVOICE=========="},
        {InvoiceType::advance, TransactionType::sale, 0.005,
         "=============FISCAL INVOICE=============", "--------------ADVANCE SALE--------------",
         "Total Purchase:                     0.01", "=========END OF FISCAL INVOICE=========="},
        {InvoiceType::proforma, TransactionType::sale, 12.344,
         "======THIS IS NOT A FISCAL INVOICE======", "-------------PROFORMA SALE--------------",
         "Total Purchase:                    12.34", "======THIS IS NOT A FISCAL INVOICE======"},
        {InvoiceType::copy, TransactionType::refund, 7,
         "======THIS IS NOT A FISCAL INVOICE======", "--------------COPY REFUND---------------",
         "Total Refund:                       7.00", "======THIS IS NOT A FISCAL INVOICE======"},
    };
    for (const auto& c : cases) {
        const std::string receipt = renderCardInvoiceJournal(cardInvoice(c.invoiceType, c.transactionType, c.total),
                                                             seller(), "AB12CD34");
        // Searched with the line break before and after it, so a wrong number of padding
        // characters fails too.
        const std::string lines[] = {c.typeLine, c.totalLine};
        for (const std::string& line : lines)
            EXPECT_NE(receipt.find("\n" + line + "\r\n"), std::string::npos) << line << " in\n" << receipt;
        // rfind with position 0 can match only at the start, so this is a "begins with" test.
        EXPECT_EQ(receipt.rfind(c.title + "\r\n", 0), 0u) << receipt;
        // The 2 stands for the closing CR LF, so nothing may follow the end line.
        EXPECT_EQ(receipt.substr(receipt.size() - c.end.size() - 2), c.end + "\r\n");
        EXPECT_EQ(receipt.find("Buyer:"), std::string::npos);
    }
}

TEST(CardInvoiceReceiptTest, TotalHasAFullStopUnderASerbianLocale)
{
    // Has to stay alive while the receipts are rendered, hence a named variable for the whole
    // test.
    const test::SerbianLocale serbian;
    // Stops the test if the locale did not take effect, because the checks below would then pass
    // without proving anything.
    ASSERT_TRUE(serbian.active());
    // Serbian formatting would use a decimal comma and group thousands; 1000000 shows that
    // grouping is absent as well.
    const struct {
        double total;
        std::string line;
    } cases[] = {
        {1234.5, "Total Purchase:                  1234.50"},
        {0.005, "Total Purchase:                     0.01"},
        {1000000, "Total Purchase:               1000000.00"},
    };
    for (const auto& c : cases) {
        const std::string receipt = renderCardInvoiceJournal(
            cardInvoice(InvoiceType::normal, TransactionType::sale, c.total), seller(), "AB12CD34");
        EXPECT_NE(receipt.find("\n" + c.line + "\r\n"), std::string::npos) << c.line << " in\n" << receipt;
        EXPECT_NE(receipt.find("SDC time:            05.03.2025 14:07:09\r\n"), std::string::npos) << receipt;
    }
}

TEST(CardInvoiceReceiptTest, SellerLinesWithoutCertificateFields)
{
    // With an empty certificate the first three seller lines are 20 blanks each, half of 40
    // columns. The fourth reads "n/a", and its 37 free columns halve to 18.
    const std::string receipt = renderCardInvoiceJournal(cardInvoice(InvoiceType::normal, TransactionType::sale, 1), {},
                                                         "AB12CD34");
    // An absent field is an empty text, centred like any other.
    const std::string empty = blanks(20) + "\r\n";
    EXPECT_NE(receipt.find("\r\n" + blanks(15) + "123456789\r\n" + empty + empty + empty + blanks(18) + "n/a\r\n"),
              std::string::npos)
        << receipt;
}

TEST(CardInvoiceReceiptTest, Centring)
{
    using Center = std::string (*)(std::string_view);
    // The free columns are halved downwards and the odd one goes to the right: 21 characters leave
    // 19, split into 9 and 10. With "=" and "-" a text of 38 characters gets no padding, although
    // two columns are free, while the blank version still puts one in front. Line breaks inside
    // the text are removed before counting.
    const struct {
        Center center;
        std::string text, expected;
    } cases[] = {
        {cardCenterWithEquals, "FISCAL INVOICE", std::string(13, '=') + "FISCAL INVOICE" + std::string(13, '=') + "\r"},
        {cardCenterWithEquals, "END OF FISCAL INVOICE",
         std::string(9, '=') + "END OF FISCAL INVOICE" + std::string(10, '=') + "\r"},
        {cardCenterWithEquals, std::string(37, 't'), "=" + std::string(37, 't') + "==\r"},
        {cardCenterWithEquals, std::string(38, 't'), std::string(38, 't') + "\r"},
        {cardCenterWithDashes, std::string(37, 't'), "-" + std::string(37, 't') + "--\r"},
        {cardCenterWithDashes, std::string(38, 't'), std::string(38, 't') + "\r"},
        // Spaces only before the text: one free column halves to none.
        {cardCenterWithSpaces, "Shop", blanks(18) + "Shop\r"},
        {cardCenterWithSpaces, std::string(38, 't'), " " + std::string(38, 't') + "\r"},
        {cardCenterWithSpaces, std::string(39, 't'), std::string(39, 't') + "\r"},
        {cardCenterWithSpaces, std::string(40, 't'), std::string(40, 't') + "\r"},
        // Counted in UTF-16 units: 5 Cyrillic letters are 5 columns, not 10 bytes.
        {cardCenterWithSpaces, "Радња", blanks(17) + "Радња\r"},
        {cardCenterWithSpaces, "Sh\r\nop", blanks(18) + "Shop\r"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.center(c.text), c.expected) << c.text;
}

TEST(CardInvoiceReceiptTest, LabelValueLineKeepsOneBlankWhenTheyDoNotFit)
{
    // Label, blanks and value fill 40 columns: 6 + 32 + 2 for "12". A value of 33 characters fits
    // exactly with one blank; longer ones run past the edge and are not cut. Cyrillic letters
    // count as one column each, and line breaks in the value are dropped.
    const struct {
        std::string label, value, expected;
    } cases[] = {
        {"Buyer:", "12", "Buyer:" + blanks(32) + "12\r"},
        {"Buyer:", std::string(33, 'x'), "Buyer: " + std::string(33, 'x') + "\r"},
        {"Buyer:", std::string(34, 'x'), "Buyer: " + std::string(34, 'x') + "\r"},
        {"Buyer:", std::string(50, 'x'), "Buyer: " + std::string(50, 'x') + "\r"},
        {"Buyer:", "Купац", "Buyer:" + blanks(29) + "Купац\r"},
        {"Buyer:", "12\n34", "Buyer:" + blanks(30) + "1234\r"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cardLabelValueLine(c.label, c.value), c.expected) << c.value;
}

TEST(CardInvoiceReceiptTest, DateTimeHasNoFullStopAfterTheYear)
{
    EXPECT_EQ(formatCardDateTime(kSdcTime), "05.03.2025 14:07:09");
    // 23:00 UTC is midnight in Belgrade in winter, so the shift has to carry into day, month and
    // year.
    EXPECT_EQ(formatCardDateTime(DateTime::fromFields(2024, 12, 31, 23, 0, 0, 0, true)), "01.01.2025 00:00:00");
}

} // namespace
} // namespace orvane
