/*
 * Checks how invoice items and tax rates turn into rounded tax items, and how item totals add up
 * to the invoice total. Small builders make dates, items and rate tables, which the tests pass to
 * InvoiceRequest::calculateTaxes with a fixed clock. Unless the request carries a referent
 * document date, that clock picks the rate group in force. Doubles are compared exactly, so the
 * order of the products and the points of rounding to four decimals are under test too.
 */
#include "fiscal/TaxCalculation.h"

#include "base/Errors.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/TaxRates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace orvane;

namespace {

using Labels = std::vector<std::string>;
using LabelAmounts = std::vector<std::pair<std::string, double>>;

DateTime at(const char* text)
{
    // A text that does not parse is reported but does not stop the test: ASSERT macros need a void
    // function, so a default DateTime is returned instead.
    const auto value = DateTime::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(DateTime());
}

// Total, quantity and labels are optional because calculateTaxes skips an item lacking one of
// them; passing std::nullopt builds such an item.
InvoiceItem item(std::optional<double> total, std::optional<double> quantity, std::optional<Labels> labels,
                 std::optional<double> taxableAmount = std::nullopt)
{
    InvoiceItem i;
    i.name = "item";
    i.totalAmount = total;
    i.quantity = quantity;
    i.labels = std::move(labels);
    i.taxableAmount = taxableAmount;
    return i;
}

TaxRates ratesOf(std::vector<TaxCategory> categories)
{
    return TaxRates({{at("2024-01-01T00:00:00"), 1, std::move(categories)}});
}

// One group in force: percentages on net (A, E, Ђ, and "f" written in lower case),
// percentages on the total (B, D, T) and an amount per quantity (C).
TaxRates standardRates()
{
    // The two numbers after the name are the category's type and order. The type decides the
    // calculation: 0 on the net base, 1 on the total base, 2 per unit of quantity.
    return ratesOf({
        {"VAT", 0, 1, {{"A", 20}, {"E", 0}, {"Ђ", 10}, {"f", 5}}},
        {"Total tax", 1, 2, {{"B", 0}, {"D", 10}, {"T", 20}}},
        {"Per quantity", 2, 3, {{"C", 0.5}}},
    });
}

// Noon in Belgrade, so the conversion to local time cannot move it to another day.
const FixedClock& juneClock()
{
    static const FixedClock fixed(at("2024-06-15T10:00:00Z"));
    return fixed;
}

LabelAmounts labelAmounts(const TaxCalculationResult& result)
{
    LabelAmounts out;
    for (const auto& tax : result.taxItems)
        out.emplace_back(tax.label, tax.amount);
    return out;
}

struct TaxCase {
    const char* what;
    std::vector<InvoiceItem> items;
    LabelAmounts expected;
};

void expectTaxes(const TaxRates& rates, const InvoiceRequest& request, const TaxCase& c)
{
    EXPECT_EQ(labelAmounts(request.calculateTaxes(c.items, rates, juneClock())), c.expected) << c.what;
}

} // namespace

// Per-quantity amounts are taken off the item total first, then the on-total rates are divided
// out, then the on-net ones. For 10.5 with quantity 3 and labels A, C, D: 10.5 - 3 * 0.5 = 9; 9 /
// 1.1 = 8.1818 gives D 0.8182; 8.1818 / 1.2 = 6.8182 gives A 1.3636.
TEST(TaxCalculationTest, TaxesPerLabel)
{
    // Expected pairs are in output order. Where A is followed by an item with C, A, B, the second
    // item adds 119.5 / 1.2 * 0.2 = 19.9167 to the 20 already under A; B and C are new and come
    // after it.
    const TaxCase cases[] = {
        {"on-total labels before on-net ones", {item(120, 1, Labels{"A", "B"})}, {{"B", 0}, {"A", 20}}},
        {"a zero tax still yields a tax item", {item(50, 1, Labels{"E"})}, {{"E", 0}}},
        {"amount per quantity", {item(10.5, 3, Labels{"C"})}, {{"C", 1.5}}},
        {"per-quantity tax leaves the base", {item(10.5, 3, Labels{"A", "C"})}, {{"C", 1.5}, {"A", 1.5}}},
        // base (10.5 - 1.5) / 1.1; on-total, then per-quantity, then on-net labels.
        {"all three kinds in one item",
         {item(10.5, 3, Labels{"A", "C", "D"})},
         {{"D", 0.8182}, {"C", 1.5}, {"A", 1.3636}}},
        // 0.00007 rounds up to 0.0001 per item; their unrounded sum would give 0.0001.
        {"each item tax is rounded before adding",
         {item(0.00042, 1, Labels{"A"}), item(0.00042, 1, Labels{"A"})},
         {{"A", 0.0002}}},
        // Net base 120 / 1.4; 17.1429 twice.
        {"a label listed twice counts twice", {item(120, 1, Labels{"A", "A"})}, {{"A", 34.2858}}},
        {"an unknown label adds nothing", {item(120, 1, Labels{"A", "X"})}, {{"A", 20}}},
        {"a label already present keeps its place",
         {item(120, 1, Labels{"A"}), item(120, 1, Labels{"C", "A", "B"})},
         {{"A", 39.9167}, {"B", 0}, {"C", 0.5}}},
        {"items with a number or labels missing are skipped",
         {item(std::nullopt, 1, Labels{"A"}), item(120, std::nullopt, Labels{"A"}), item(120, 1, std::nullopt),
          item(120, 1, Labels{}), item(50, 1, Labels{"E"})},
         {{"E", 0}}},
        // Each tax sits near a half at the fifth decimal: only (base * rate) / 100 in doubles
        // gives 0.0001 for each (base * 0.2 gives 0.0002 for 0.0009, total * 20 / 120 gives 0
        // for 0.0003).
        {"products in the stated order",
         {item(0.0009, 1, Labels{"A"}), item(0.0003, 1, Labels{"E", "A"}), item(0.0009, 1, Labels{"T"})},
         {{"A", 0.0002}, {"E", 0}, {"T", 0.0001}}},
        // 0.1 + 0.2 in doubles.
        {"the sum of item taxes is rounded again",
         {item(0.6, 1, Labels{"A"}), item(1.2, 1, Labels{"A"})},
         {{"A", 0.3}}},
        {"negative totals", {item(-120, 1, Labels{"A"})}, {{"A", -20}}},
        {"no items", {}, {}},
    };
    const TaxRates rates = standardRates();
    for (const auto& c : cases)
        expectTaxes(rates, InvoiceRequest{}, c);
}

TEST(TaxCalculationTest, LabelsAreMatchedWithoutRegardToCaseAndKeepTheRateLabel)
{
    const TaxCase cases[] = {
        {"lower-case item label", {item(120, 1, Labels{"a"})}, {{"A", 20}}},
        {"Cyrillic lower-case item label", {item(110, 1, Labels{"ђ"})}, {{"Ђ", 10}}},
        {"the rate's own label is written", {item(105, 1, Labels{"F"})}, {{"f", 5}}},
        {"both spellings sum under one label", {item(120, 1, Labels{"a"}), item(120, 1, Labels{"A"})}, {{"A", 40}}},
        {"one item, both spellings", {item(120, 1, Labels{"A", "a"})}, {{"A", 34.2858}}},
    };
    const TaxRates rates = standardRates();
    for (const auto& c : cases)
        expectTaxes(rates, InvoiceRequest{}, c);
}

TEST(TaxCalculationTest, TaxItemCarriesTheCategoryOfItsRate)
{
    const auto result = InvoiceRequest{}.calculateTaxes({item(120, 1, Labels{"A", "B"})}, standardRates(), juneClock());
    // Order 2 stands before order 1 here, so tax items are not sorted by the order of their
    // category.
    const std::vector<TaxItem> expected = {
        {"B", 0.0, 0, 1, "Total tax", std::nullopt, 2},
        {"A", 20.0, 20, 0, "VAT", std::nullopt, 1},
    };
    EXPECT_EQ(result.taxItems, expected);
}

// Taxes of one label from several categories are added into a single tax item. It can show only
// one rate and category: the on-net one if the label has it, otherwise the on-total one.
TEST(TaxCalculationTest, LabelInSeveralTablesIsDescribedByItsNetThenTotalRate)
{
    // Listed in reverse order of type, so that describing a label by the first category containing
    // it would fail.
    const TaxRates rates = ratesOf({
        {"Per quantity", 2, 3, {{"H", 0.5}}},
        {"Total tax", 1, 2, {{"G", 10}, {"H", 10}}},
        {"VAT", 0, 1, {{"G", 5}}},
    });
    // G: 10 on the total base 110 / 1.1, then 4.7619 on the net base; H: 10 on the total
    // base (111 - 1) / 1.1 plus 1 per quantity.
    const auto result = InvoiceRequest{}.calculateTaxes({item(110, 1, Labels{"G"}), item(111, 2, Labels{"H"})}, rates,
                                                        juneClock());
    const std::vector<TaxItem> expected = {
        {"G", 5.0, 14.7619, 0, "VAT", std::nullopt, 1},
        {"H", 10.0, 11, 1, "Total tax", std::nullopt, 2},
    };
    EXPECT_EQ(result.taxItems, expected);
}

// Two rates of one label within the same category type do not add up. If both counted, the net
// base would be 110 / 1.3 instead of 110 / 1.1 = 100.
TEST(TaxCalculationTest, LaterRateOfTheSameLabelAndKindReplacesTheEarlier)
{
    const TaxRates rates = ratesOf({
        {"VAT", 0, 1, {{"A", 20}}},
        {"Reduced VAT", 0, 5, {{"A", 10}}},
    });
    const auto result = InvoiceRequest{}.calculateTaxes({item(110, 1, Labels{"A"})}, rates, juneClock());
    const std::vector<TaxItem> expected = {{"A", 10.0, 10, 0, "Reduced VAT", std::nullopt, 5}};
    EXPECT_EQ(result.taxItems, expected);
}

TEST(TaxCalculationTest, V4SumsTaxableAmountsPerLabel)
{
    InvoiceRequest v4;
    v4.protocol = PosProtocol::v4;
    const std::vector<InvoiceItem> items = {
        item(120, 1, Labels{"A", "B"}, 50),
        item(120, 1, Labels{"A", "A"}, 1.00004), // counted twice: 50 + 2.00008
        item(50, 1, Labels{"E"}),                // no taxable amount: 0
        item(10, 1, Labels{"X"}, 7),             // no such rate: no tax item
        item(std::nullopt, 1, Labels{"B"}, 9),   // skipped item: adds nothing
    };
    // A collects 50 + 1.00004 + 1.00004 = 52.00008, rounded after summing to 52.0001. B has only
    // the 50 of the first item.
    const struct {
        std::string label;
        double taxable;
    } expected[] = {{"B", 50}, {"A", 52.0001}, {"E", 0}};

    const auto result = v4.calculateTaxes(items, standardRates(), juneClock());
    ASSERT_EQ(result.taxItems.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(result.taxItems[i].label, expected[i].label);
        EXPECT_EQ(result.taxItems[i].taxableAmountPerLabel, expected[i].taxable) << expected[i].label;
    }

    // Without v4 the same taxable amounts are ignored and the field stays empty, not 0.
    const auto v3 = InvoiceRequest{}.calculateTaxes(items, standardRates(), juneClock());
    for (const auto& tax : v3.taxItems)
        EXPECT_EQ(tax.taxableAmountPerLabel, std::nullopt) << tax.label;
}

// A referent document date takes precedence over the clock, so a refund gets the rates of the
// original invoice. It counts by its own calendar day even in UTC, while the clock is first turned
// into local time: 22:30 UTC on 30 June gives 20 % as the former and 10 % as the latter.
TEST(TaxCalculationTest, RatesAreThoseInForceAtTheReferentDocumentDateOrNow)
{
    // A at 20 % until 30 June, at 10 % from 1 July.
    const TaxRates rates({
        {at("2024-01-01T00:00:00"), 1, {{"VAT", 0, 1, {{"A", 20}}}}},
        {at("2024-07-01T00:00:00"), 2, {{"VAT", 0, 1, {{"A", 10}}}}},
    });
    const struct {
        const char* what;
        std::optional<const char*> referentDocumentDT;
        const char* now;
        double expectedRate;
    } cases[] = {
        {"refund of a June invoice in August", "2024-06-30T23:59:00", "2024-08-01T10:00:00Z", 20},
        {"refund of a July invoice", "2024-07-01T00:00:00", "2024-08-01T10:00:00Z", 10},
        {"UTC referent date by its UTC date", "2024-06-30T22:30:00Z", "2024-08-01T10:00:00Z", 20},
        {"no referent document: now", std::nullopt, "2024-08-01T10:00:00Z", 10},
        // 22:30 UTC on 30 June is already 1 July in Belgrade.
        {"now is taken as local time", std::nullopt, "2024-06-30T22:30:00Z", 10},
        {"now before the change", std::nullopt, "2024-06-30T21:30:00Z", 20},
    };
    for (const auto& c : cases) {
        InvoiceRequest request;
        // Cases without a referent document are refunds too, so the transaction type alone does
        // not select earlier rates.
        request.transactionType = TransactionType::refund;
        if (c.referentDocumentDT)
            request.referentDocumentDT = at(*c.referentDocumentDT);
        const FixedClock now(at(c.now));
        const auto result = request.calculateTaxes({item(120, 1, Labels{"A"})}, rates, now);
        ASSERT_EQ(result.taxItems.size(), 1u) << c.what;
        EXPECT_EQ(result.taxItems[0].rate, c.expectedRate) << c.what;
    }
}

TEST(TaxCalculationTest, NoGroupInForceGivesNoTaxItems)
{
    // The future group's unknown category type is never looked at.
    const TaxRates rates({{at("2025-01-01T00:00:00"), 1, {{"VAT", 0, 1, {{"A", 20}}}, {"Odd", 9, 2, {}}}}});
    EXPECT_EQ(InvoiceRequest{}.calculateTaxes({item(120, 1, Labels{"A"})}, rates, juneClock()), TaxCalculationResult{});
}

// The item has no label from the bad category, yet the calculation throws: a type outside 0 to 2
// anywhere in the group in force is enough.
TEST(TaxCalculationTest, UnknownCategoryTypeFailsTheWholeCalculation)
{
    for (const long long code : {3LL, -1LL, 42LL}) {
        const TaxRates rates = ratesOf({{"VAT", 0, 1, {{"A", 20}}}, {"Unused", code, 2, {{"Z", 1}}}});
        try {
            InvoiceRequest{}.calculateTaxes({item(120, 1, Labels{"A"})}, rates, juneClock());
            ADD_FAILURE() << "no failure for code " << code;
        } catch (const ArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid tax category type value: " + std::to_string(code));
        }
    }
}

// Unlike the tax calculation, the total counts items lacking labels or quantity. Halves go up at
// the fourth decimal: -0.00025 is -2.5 units and becomes -0.0002, while -0.00027 is -2.7 units and
// becomes -0.0003.
TEST(TaxCalculationTest, InvoiceTotalSumsItemTotalsAndRoundsHalfTowardPlusInfinity)
{
    const struct {
        const char* what;
        std::vector<InvoiceItem> items;
        double expected;
    } cases[] = {
        {"no items", {}, 0},
        {"binary sum rounded", {item(0.1, 1, Labels{"A"}), item(0.2, 1, Labels{"A"})}, 0.3},
        {"items without labels or quantity count",
         {item(10, std::nullopt, Labels{"A"}), item(5, 1, std::nullopt), item(std::nullopt, 1, Labels{"A"})},
         15},
        {"positive half rounds up", {item(0.00025, 1, Labels{"A"})}, 0.0003},
        {"negative half rounds toward plus infinity", {item(-0.00025, 1, Labels{"A"})}, -0.0002},
        {"negative value rounds to nearest, not toward zero", {item(-0.00027, 1, Labels{"A"})}, -0.0003},
        {"refund-like sum", {item(10, 1, Labels{"A"}), item(-10.00027, 1, Labels{"A"})}, -0.0003},
    };
    for (const auto& c : cases) {
        InvoiceRequest request;
        // The case with no items leaves the optional list unset, so it is a missing list that must
        // total 0.
        if (!c.items.empty())
            request.items = c.items;
        EXPECT_EQ(request.totalAmount(), c.expected) << c.what;
    }
}
