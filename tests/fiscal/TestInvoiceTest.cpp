/*
 * Checks the building of a training sale with two fixed items, whose tax labels are drawn at
 * random from the rate group in force. buildTestInvoiceRequest is tested as a whole, and its label
 * list, random draw and invoice number also separately. The whole-request tests use a group with a
 * single usable label, which leaves the draw only one outcome.
 */
#include "fiscal/TestInvoice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace orvane {
namespace {

// Every label gets the rate 10, as these tests look only at which labels are used.
TaxCategory category(const std::string& name, std::vector<std::string> labels)
{
    TaxCategory c;
    c.name = name;
    for (const std::string& label : labels)
        c.taxRates.push_back(TaxRate{label, 10});
    return c;
}

// The default start lies before kClock, so the group is in force unless a test passes a later
// date.
TaxRates ratesFrom(std::vector<TaxCategory> categories,
                   DateTime validFrom = DateTime::fromFields(2024, 1, 1, 0, 0, 0, 0, false))
{
    TaxRateGroup group;
    group.validFrom = validFrom;
    group.groupId = 3;
    group.taxCategories = std::move(categories);
    return TaxRates({group});
}

// 5 March 2025, 09:40 in Belgrade.
const FixedClock kClock(DateTime::fromFields(2025, 3, 5, 8, 40, 0, 0, true));

// The payment is the sum of the items: 2 * 55.01 + 10.99 = 121.01. The hour in the invoice number
// is local: 08:40 UTC gives 9.
TEST(TestInvoiceTest, TrainingSaleOfCookiesAndMilkPaidInCash)
{
    const InvoiceRequest r = buildTestInvoiceRequest(ratesFrom({category("VAT", {"A"})}), kClock);
    EXPECT_EQ(r.cashier, "Test_Cashier");
    EXPECT_EQ(r.invoiceNumber, "POS2025/359");
    EXPECT_EQ(r.invoiceType, InvoiceType::training);
    EXPECT_EQ(r.transactionType, TransactionType::sale);
    EXPECT_EQ(r.protocol, PosProtocol::v3);

    InvoiceItem cookies;
    cookies.name = "Cookies";
    cookies.labels = std::vector<std::string>{"A"};
    cookies.quantity = 2.0;
    cookies.unitPrice = 55.01;
    cookies.totalAmount = 110.02;
    InvoiceItem milk;
    milk.name = "Milk";
    milk.gtin = "0987654321098";
    milk.labels = std::vector<std::string>{"A"};
    milk.quantity = 1.0;
    milk.unitPrice = 10.99;
    milk.totalAmount = 10.99;
    EXPECT_EQ(r.items, (std::vector<InvoiceItem>{cookies, milk}));
    EXPECT_EQ(r.payment, (std::vector<InvoicePayment>{InvoicePayment{121.01, PaymentType::cash, std::nullopt}}));

    // Nothing else is set: no buyer, issue time, options, referent document, language or v4 field.
    InvoiceRequest bare = r;
    // With the fields checked above cleared, the JSON must equal that of a fresh request, so an
    // extra field that is written there is found without being named.
    bare.cashier.reset();
    bare.invoiceNumber.reset();
    bare.invoiceType.reset();
    bare.transactionType.reset();
    bare.items.reset();
    bare.payment.reset();
    EXPECT_EQ(bare.toJson(), InvoiceRequest().toJson());
    EXPECT_FALSE(r.journalLanguage.has_value());
}

TEST(TestInvoiceTest, PosNumberHasNoLeadingZeros)
{
    // Month, day and hour are run together without padding, so 1 January at hour 0 gives 110.
    // Minutes are ignored.
    const struct {
        DateTime local;
        std::string expected;
    } cases[] = {
        {DateTime::fromFields(2025, 3, 5, 9, 59, 0, 0, false), "POS2025/359"},
        {DateTime::fromFields(2025, 12, 31, 23, 0, 0, 0, false), "POS2025/123123"},
        {DateTime::fromFields(2026, 1, 1, 0, 0, 0, 0, false), "POS2026/110"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(testInvoicePosNumber(c.local), c.expected);
}

TEST(TestInvoiceTest, LabelsAreTheNonEmptyOnesOfTheGroupInOrderDuplicatesKept)
{
    TaxRateGroup group = ratesFrom({category("VAT", {"A", "", "Ђ"}), category("N-TAX", {"N", "A"})}).taxRateGroups[0];
    EXPECT_EQ(taxLabelsOf(group), (std::vector<std::string>{"A", "Ђ", "N", "A"}));
}

TEST(TestInvoiceTest, DrawnLabelsAreOneToAllOfTheGroupsInRandomOrder)
{
    // Must stay in ascending order, because std::includes below needs both ranges sorted.
    const std::vector<std::string> labels{"A", "B", "C", "D"};
    std::mt19937 random(7);
    std::set<std::size_t> sizes;
    std::set<std::vector<std::string>> orders;
    for (int i = 0; i < 400; ++i) {
        const std::vector<std::string> drawn = drawTestInvoiceLabels(labels, random);
        ASSERT_FALSE(drawn.empty());
        ASSERT_LE(drawn.size(), labels.size());
        // Sorted as a copy: adjacent_find sees repeats only between neighbours, while the order of
        // the draw itself is still needed below.
        std::vector<std::string> sorted = drawn;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a label drawn twice";
        ASSERT_TRUE(std::includes(labels.begin(), labels.end(), sorted.begin(), sorted.end()));
        sizes.insert(drawn.size());
        // Full draws hold the same four labels, so two different entries can differ only in order.
        if (drawn.size() == labels.size())
            orders.insert(drawn);
    }
    EXPECT_EQ(sizes, (std::set<std::size_t>{1, 2, 3, 4}));
    EXPECT_GT(orders.size(), 1u);
}

TEST(TestInvoiceTest, OneLabelGivesBothItemsThatLabel)
{
    // Repeated because the labels are drawn at random: a single run could miss an empty label
    // being picked.
    for (int i = 0; i < 20; ++i) {
        const InvoiceRequest r = buildTestInvoiceRequest(ratesFrom({category("VAT", {"", "Е", ""})}), kClock);
        EXPECT_EQ((*r.items)[0].labels, std::vector<std::string>{"Е"});
        EXPECT_EQ((*r.items)[1].labels, std::vector<std::string>{"Е"});
    }
}

// The two causes have different messages. The group from 6 March starts a day after kClock, so it
// counts as no group in force, although it has a label.
TEST(TestInvoiceTest, WithoutALabelOrAGroupInForceNothingIsBuilt)
{
    const struct {
        const char* name;
        TaxRates rates;
        // Being a std::string, it is compared with e.what() by content and not by pointer.
        std::string message;
    } cases[] = {
        {"every label empty", ratesFrom({category("VAT", {"", ""}), category("N", {})}), test_invoice_text::kNoLabels},
        {"no category", ratesFrom({}), test_invoice_text::kNoLabels},
        {"group in force only tomorrow",
         ratesFrom({category("VAT", {"A"})}, DateTime::fromFields(2025, 3, 6, 0, 0, 0, 0, false)),
         test_invoice_text::kNoGroupInForce},
        {"no group", TaxRates(), test_invoice_text::kNoGroupInForce},
    };
    for (const auto& c : cases) {
        try {
            buildTestInvoiceRequest(c.rates, kClock);
            ADD_FAILURE() << c.name << ": built";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
    }
}

} // namespace
} // namespace orvane
