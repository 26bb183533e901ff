/*
 * Checks InvoiceRequest::validate and the helpers hasMoreDecimals and lookupIgnoringCase against
 * literal expectations. A rule test usually starts from a request that passes, lets a lambda
 * change a copy of it and hands the copy to validationOf, which runs validate with a set of tax
 * rates and a fixed clock and turns the ValidationException into one string. An empty string means
 * that the request passed. The string keeps the order of properties and codes, so the tests pin
 * the order in which rules report as well as their outcome. Unless a test supplies its own rates
 * or time, the clock stands at kNow and the rate group of 1 January 2024 is in force.
 */
#include "fiscal/Validation.h"

#include "base/Errors.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/TaxRates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace orvane {
namespace {

using Labels = std::vector<std::string>;

// Infinity and NaN have no decimals to count, so the range check alone has to reject them. NaN
// needs care there: every ordered comparison with it is false, so a check written as "below
// minimum or above maximum" would let it through.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The last argument of fromFields marks the fields as UTC. Microseconds can be given here because
// some cases step just one microsecond past a limit.
DateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0)
{
    return DateTime::fromFields(y, mo, d, h, mi, s, us, true);
}

// Fields are read as Belgrade wall-clock time, so the instant depends on the offset of that date:
// 12:30 on 15 June 2024 is 10:30 UTC, while 01:00:01 on 1 January 1900 is 00:00:01 UTC.
DateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return DateTime::fromFields(y, mo, d, h, mi, s, 0, false);
}

// 12:00 local time in Belgrade (summer time).
const DateTime kNow = utc(2024, 6, 15, 10, 0, 0);

// Repeats a whole unit, not a byte, so n counts characters even for multi-byte text: repeat(50,
// "Ж") is 50 letters in 100 bytes.
std::string repeat(std::size_t n, std::string_view unit)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// Builds one rate group with a category for each inner list, named VAT1, VAT2 and so on. Every
// label gets the same 20.0 rate, so outcomes here depend on labels and start dates, not on rate
// values.
TaxRateGroup group(DateTime validFrom, long long id, std::vector<std::vector<std::string>> labelsPerCategory)
{
    TaxRateGroup g{validFrom, id, {}};
    long long order = 1;
    for (const auto& labels : labelsPerCategory) {
        TaxCategory category{"VAT" + std::to_string(order), 0, order, {}};
        for (const auto& label : labels)
            category.taxRates.push_back({label, 20.0});
        g.taxCategories.push_back(category);
        ++order;
    }
    return g;
}

// In force now: A, Ђ, F and seven more (and one rate without label); from 1 July: A and Z.
TaxRates standardRates()
{
    // The ten non-empty labels of the first group are exactly as many as one item may carry, so
    // LabelRules can fill an item without an unknown label. Z exists only in the July group and Ђ
    // only in the January one, which lets a test tell which group is in force. The empty label
    // shows that a rate without a label does not make an empty item label valid.
    return TaxRates({group(utc(2024, 1, 1), 5, {{"A", "Ђ", "F", ""}, {"G", "Е", "Ж", "N", "P", "S", "T"}}),
                     group(utc(2024, 7, 1), 6, {{"A", "Z"}})});
}

// At kNow, 15 June, this group has not started, so no group is in force although the rates are not
// empty.
TaxRates futureOnlyRates()
{
    return TaxRates({group(utc(2024, 7, 1), 6, {{"Z"}})});
}

// The unit price equals the total because the quantity is 1. Validation does not cross-check them:
// cases that change only one of the three still expect no fault, or just the fault of the changed
// value.
InvoiceItem saleItem(double total = 100.0)
{
    InvoiceItem item;
    item.name = "Milk";
    item.quantity = 1.0;
    item.unitPrice = total;
    item.totalAmount = total;
    item.labels = Labels{"A"};
    return item;
}

// The third member holds the payment's additional fields, absent here. The default amount matches
// the default item total, but a case with a single payment of 0.01 passes too, so the two sums are
// not compared.
InvoicePayment cashPayment(double amount = 100.0)
{
    return {amount, PaymentType::cash, std::nullopt};
}

// Base for the v3 cases: protocol keeps its default, under which the v3 rules apply. It is a
// normal sale, the one combination for which PaymentRules expects payments to be judged, so
// changing either type also switches those checks off.
InvoiceRequest validSale()
{
    InvoiceRequest r;
    r.cashier = "Ana";
    r.dateAndTimeOfIssue = kNow;
    r.items = std::vector<InvoiceItem>{saleItem()};
    r.payment = std::vector<InvoicePayment>{cashPayment()};
    r.invoiceType = InvoiceType::normal;
    r.transactionType = TransactionType::sale;
    return r;
}

// Adds what v4 requires on top of a v3 sale: an invoice category and two net amounts per item.
// 83.3333 is 100 / 1.2 rounded to four decimals, the most that v4 accepts for amounts. The
// category is b2c because it needs no buyer.
InvoiceRequest validV4()
{
    InvoiceRequest r = validSale();
    r.protocol = PosProtocol::v4;
    r.invoiceCategory = InvoiceCategory::b2c;
    (*r.items)[0].unitPriceTaxExcluded = 83.3333;
    (*r.items)[0].taxableAmount = 83.3333;
    return r;
}

// Sets the type and the number together, since a refund without a number is a fault of its own.
// The date stays untouched, so a case that tests it must set it separately. A refund also takes
// the payments out of judgement.
void refundOf(InvoiceRequest& r, const std::string& number)
{
    r.transactionType = TransactionType::refund;
    r.referentDocumentNumber = number;
}

// "property=code,code; property=code" in model-state order; empty when the request passes.
std::string render(const ModelState& state)
{
    // Codes are joined in the order they were recorded for a property, and a property stays where
    // it was first recorded. An empty buyerId with a cost center therefore gives
    // "buyerId=2805,2800": the fault of the text first, then the missing buyer.
    std::string out;
    for (const auto& [property, codes] : state.entries()) {
        if (!out.empty())
            out += "; ";
        out += property + "=";
        for (std::size_t i = 0; i < codes.size(); ++i)
            out += (i ? "," : "") + codes[i];
    }
    return out;
}

// Only ValidationException is caught; any other exception escapes and fails the test. The rates
// default to a fresh standardRates() for each call, and the request is taken by const reference,
// so validate must work on a constant object.
std::string validationOf(const InvoiceRequest& r, const TaxRates& rates = standardRates(), const DateTime& now = kNow)
{
    const FixedClock clock(now);
    try {
        r.validate(rates, clock);
    } catch (const ValidationException& e) {
        EXPECT_EQ(e.message(), "The request is invalid.");
        // An exception with an empty model state would render as "", the same result as a request
        // that passes. This check keeps the two apart.
        EXPECT_FALSE(e.modelState().empty());
        return render(e.modelState());
    }
    return {};
}

// One row of a table test: a label for failure output, the change to make to the base request, and
// the exact rendered result, where "" means that it must pass.
struct Case {
    const char* name;
    std::function<void(InvoiceRequest&)> change;
    std::string expected;
};

void runCases(const InvoiceRequest& base, const std::vector<Case>& cases, const TaxRates& rates = standardRates())
{
    for (const auto& c : cases) {
        // All rows share one EXPECT_EQ line, so the name in the trace is what tells which row
        // failed.
        SCOPED_TRACE(c.name);
        // Each row works on its own copy, so a change cannot leak into the next row and rows can
        // be reordered or removed freely.
        InvoiceRequest r = base;
        c.change(r);
        EXPECT_EQ(validationOf(r, rates), c.expected);
    }
}

// Needs items to be present and non-empty. The reference points into the vector, so it must not be
// used after items grows or is replaced.
InvoiceItem& item0(InvoiceRequest& r)
{
    return (*r.items)[0];
}

// The other tables rest on this: if a base request had a fault of its own, its codes would turn up
// in every row built on it.
TEST(Validation, ValidRequestsPass)
{
    EXPECT_EQ(validationOf(validSale()), "");
    EXPECT_EQ(validationOf(validV4()), "");
}

// Covers the fields outside items and payments. Issue times are compared as instants: local 00:30
// on 1 January 1900 is 23:30 UTC on the day before and fails, while local 01:00:01 is the first
// accepted second. The upper limit is exact to the microsecond.
TEST(Validation, HeaderRules)
{
    // Text length is counted in UTF-16 units, not in bytes or characters. Fifty Cyrillic letters
    // take 100 bytes but 50 units and pass; 25 characters outside the basic plane take two units
    // each and just fit, while 26 make 52 and fail. The strings holding U+0000 pass their length
    // explicitly, because a plain literal would end at the first zero and the case would test
    // nothing.
    runCases(
        validSale(),
        {
            {"items absent", [](auto& r) { r.items.reset(); }, "items=2807"},
            {"items empty, tested twice, one code", [](auto& r) { r.items->clear(); }, "items=2807"},
            {"invoiceType absent", [](auto& r) { r.invoiceType.reset(); }, "invoiceType=2800"},
            {"transactionType absent", [](auto& r) { r.transactionType.reset(); }, "transactionType=2800"},
            {"issue time at lower bound", [](auto& r) { r.dateAndTimeOfIssue = utc(1900, 1, 1, 0, 0, 1); }, ""},
            {"issue time before lower bound", [](auto& r) { r.dateAndTimeOfIssue = utc(1900, 1, 1, 0, 0, 0); },
             "dateAndTimeOfIssue=2804"},
            {"issue time at upper bound", [](auto& r) { r.dateAndTimeOfIssue = utc(9999, 12, 31, 23, 59, 59); }, ""},
            {"issue time past upper bound", [](auto& r) { r.dateAndTimeOfIssue = utc(9999, 12, 31, 23, 59, 59, 1); },
             "dateAndTimeOfIssue=2804"},
            {"local issue time compared as instant (UTC+1 in 1900)",
             [](auto& r) { r.dateAndTimeOfIssue = local(1900, 1, 1, 0, 30, 0); }, "dateAndTimeOfIssue=2804"},
            {"local issue time at lower bound instant",
             [](auto& r) { r.dateAndTimeOfIssue = local(1900, 1, 1, 1, 0, 1); }, ""},
            {"local issue time in year 0000", [](auto& r) { r.dateAndTimeOfIssue = local(0, 6, 15, 12, 0, 0); },
             "dateAndTimeOfIssue=2804"},
            {"UTC issue time in year 0000", [](auto& r) { r.dateAndTimeOfIssue = utc(0, 6, 15, 10, 0, 0); },
             "dateAndTimeOfIssue=2804"},
            {"cashier empty", [](auto& r) { r.cashier = ""; }, "cashier=2802,2803"},
            {"cashier 50", [](auto& r) { r.cashier = repeat(50, "a"); }, ""},
            {"cashier 51", [](auto& r) { r.cashier = repeat(51, "a"); }, "cashier=2803"},
            {"cashier 50 Cyrillic letters (100 bytes)", [](auto& r) { r.cashier = repeat(50, "Ж"); }, ""},
            {"cashier 25 astral characters (50 units)", [](auto& r) { r.cashier = repeat(25, "𝄞"); }, ""},
            {"cashier 26 astral characters (52 units)", [](auto& r) { r.cashier = repeat(26, "𝄞"); }, "cashier=2803"},
            {"buyerId empty", [](auto& r) { r.buyerId = ""; }, "buyerId=2805"},
            {"buyerId 20", [](auto& r) { r.buyerId = repeat(20, "1"); }, ""},
            {"buyerId 21", [](auto& r) { r.buyerId = repeat(21, "1"); }, "buyerId=2803"},
            {"cost center empty", [](auto& r) { r.buyerCostCenterId = ""; }, "buyerCostCenterId=2805"},
            {"cost center 50",
             [](auto& r) {
        // A cost center needs a buyer. Without this line the row would report buyerId=2800 and not
        // show the length limit alone.
        r.buyerId = "10:123";
        r.buyerCostCenterId = repeat(50, "c");
             },
             ""},
            {"cost center 51",
             [](auto& r) {
        r.buyerId = "10:123";
        r.buyerCostCenterId = repeat(51, "c");
             },
             "buyerCostCenterId=2801"},
        {"cost center without buyer", [](auto& r) { r.buyerCostCenterId = "CC"; }, "buyerId=2800"},
        {"cost center with empty buyer",
         [](auto& r) {
        // An empty buyer counts as missing for the cost center rule, so both codes land on
        // buyerId: 2805 for the empty text and 2800 for the missing buyer.
        r.buyerId = "";
        r.buyerCostCenterId = "CC";
         },
         "buyerId=2805,2800"},
        {"invoiceNumber empty", [](auto& r) { r.invoiceNumber = ""; }, "invoiceNumber=2802"},
        {"invoiceNumber 60", [](auto& r) { r.invoiceNumber = repeat(60, "9"); }, ""},
        {"invoiceNumber 61", [](auto& r) { r.invoiceNumber = repeat(61, "9"); }, "invoiceNumber=2803"},
        {"cashier with U+0000", [](auto& r) { r.cashier = std::string("Kasa\0 1", 7); }, "cashier=2805"},
        {"buyerId with U+0000", [](auto& r) { r.buyerId = std::string("10:\0", 4); }, "buyerId=2805"},
        {"invoiceNumber with U+0000", [](auto& r) { r.invoiceNumber = std::string("A\0", 2); }, "invoiceNumber=2805"},
        });
}

// A range fault and a decimals fault are judged separately and can both appear. Quantity 0.0005 is
// below the smallest accepted 0.001 and has four decimals, so it gives 2804,2805, while 0 gives
// only 2804. Excess decimals are 2805 for a quantity but 2806 for an amount.
TEST(Validation, ItemRules)
{
    // Trailing zeros do not count as decimals: 1.500 is the same double as 1.5. In v3 an amount
    // may have two decimals, so 1.005 fails. Unit prices may be negative, unlike quantities. An
    // absent and an empty name give the same two codes, whereas an empty gtin passes.
    runCases(
        validSale(),
        {
            {"name absent", [](auto& r) { item0(r).name.reset(); }, "items[0].name=2800,2805"},
            {"name empty", [](auto& r) { item0(r).name = ""; }, "items[0].name=2800,2805"},
            {"name 2048", [](auto& r) { item0(r).name = repeat(2048, "n"); }, ""},
            {"name 2049", [](auto& r) { item0(r).name = repeat(2049, "n"); }, "items[0].name=2803"},
            {"name with U+0000", [](auto& r) { item0(r).name = std::string("Hl\0eb", 5); }, "items[0].name=2805"},
            {"quantity absent", [](auto& r) { item0(r).quantity.reset(); }, "items[0].quantity=2800"},
            {"quantity 0.001", [](auto& r) { item0(r).quantity = 0.001; }, ""},
            {"quantity 0.0005", [](auto& r) { item0(r).quantity = 0.0005; }, "items[0].quantity=2804,2805"},
            {"quantity 0", [](auto& r) { item0(r).quantity = 0.0; }, "items[0].quantity=2804"},
            {"quantity -2", [](auto& r) { item0(r).quantity = -2.0; }, "items[0].quantity=2804"},
            {"quantity 1.0", [](auto& r) { item0(r).quantity = 1.0; }, ""},
            {"quantity 1.2345", [](auto& r) { item0(r).quantity = 1.2345; }, "items[0].quantity=2805"},
            {"unitPrice absent", [](auto& r) { item0(r).unitPrice.reset(); }, "items[0].unitPrice=2800"},
            {"unitPrice negative", [](auto& r) { item0(r).unitPrice = -5.5; }, ""},
            {"unitPrice 1.005 in v3", [](auto& r) { item0(r).unitPrice = 1.005; }, "items[0].unitPrice=2806"},
            {"unitPrice 1.500 counts one decimal", [](auto& r) { item0(r).unitPrice = 1.500; }, ""},
            {"unitPrice at maximum", [](auto& r) { item0(r).unitPrice = 999999999999.99; }, ""},
            {"unitPrice above maximum", [](auto& r) { item0(r).unitPrice = 1e12; }, "items[0].unitPrice=2804"},
            {"unitPrice above maximum, decimals too", [](auto& r) { item0(r).unitPrice = 1000000000000.125; },
             "items[0].unitPrice=2804,2806"},
            {"totalAmount absent", [](auto& r) { item0(r).totalAmount.reset(); }, "items[0].totalAmount=2800"},
            {"totalAmount 1.005 in v3", [](auto& r) { item0(r).totalAmount = 1.005; }, "items[0].totalAmount=2806"},
            {"totalAmount above maximum", [](auto& r) { item0(r).totalAmount = 1e12; }, "items[0].totalAmount=2804"},
            {"gtin empty", [](auto& r) { item0(r).gtin = ""; }, ""},
            {"gtin 7", [](auto& r) { item0(r).gtin = "1234567"; }, "items[0].gtin=2803,2805"},
            {"gtin 8", [](auto& r) { item0(r).gtin = "12345678"; }, ""},
            {"gtin 14", [](auto& r) { item0(r).gtin = "12345678901234"; }, ""},
            {"gtin 15", [](auto& r) { item0(r).gtin = "123456789012345"; }, "items[0].gtin=2803"},
            {"faults of a later item carry its index",
             [](auto& r) {
        // The second item is added first and then reached by index, because the push may move the
        // vector's storage and invalidate earlier references. Item 0 stays valid, so the path must
        // name index 1.
        r.items->push_back(saleItem());
        (*r.items)[1].quantity.reset();
             },
             "items[1].quantity=2800"},
        });
}

// Labels match the rates without regard to case, in Latin and Cyrillic. Unknown labels are
// reported at their own index as the list is walked; a duplicate is reported on the whole list
// afterwards. Too many labels stop the walk altogether.
TEST(Validation, LabelRules)
{
    // The lambdas below hold this list by reference. That works because runCases calls them before
    // the test returns.
    const Labels ten{"A", "Ђ", "F", "G", "Е", "Ж", "N", "P", "S", "T"};
    runCases(validSale(),
             {
                 {"labels absent", [](auto& r) { item0(r).labels.reset(); }, "items[0].labels=2800"},
                 {"labels empty", [](auto& r) { item0(r).labels->clear(); }, "items[0].labels=2807"},
                 {"ten labels", [&](auto& r) { item0(r).labels = ten; }, ""},
                 {"eleven labels are not looked at",
                  [&](auto& r) {
        item0(r).labels = ten;
        // X is unknown and would give 2310 at index 10. Only 2808 is expected, so the count is
        // checked before the labels are read.
        item0(r).labels->push_back("X");
                  },
                  "items[0].labels=2808"},
                 {"lower-case latin label", [](auto& r) { item0(r).labels = Labels{"a"}; }, ""},
                 {"lower-case cyrillic label", [](auto& r) { item0(r).labels = Labels{"ђ"}; }, ""},
                 {"duplicate by case",
                  [](auto& r) {
        item0(r).labels = Labels{"a", "A"};
                  },
                  "items[0].labels=2805"},
             {"duplicate cyrillic by case",
              [](auto& r) {
        // Three spellings of one letter give a single 2805: the code marks the list, not each
        // repeated label.
        item0(r).labels = Labels{"Ђ", "ђ", "ђ"};
              },
              "items[0].labels=2805"},
             {"unknown label",
              [](auto& r) {
        item0(r).labels = Labels{"A", "X"};
              },
              "items[0].labels[1]=2310"},
        {"empty label, although a rate has none",
         [](auto& r) {
        item0(r).labels = Labels{"A", "", "X"};
         },
         "items[0].labels[1]=2310; items[0].labels[2]=2310"},
        {"duplicate unknown label reported once, then the duplicate",
         [](auto& r) {
        // The second spelling is skipped as a repeat before its lookup, so 2310 appears for index
        // 0 only and is followed by the duplicate code.
        item0(r).labels = Labels{"x", "X"};
         },
         "items[0].labels[0]=2310; items[0].labels=2805"},
        {"two empty labels are not duplicates",
         [](auto& r) {
        // Empty labels stay out of the duplicate check. Each one is reported as unknown at its own
        // index.
        item0(r).labels = Labels{"", ""};
         },
         "items[0].labels[0]=2310; items[0].labels[1]=2310"},
        {"label of a group not yet in force", [](auto& r) { item0(r).labels = Labels{"Z"}; },
         "items[0].labels[0]=2310"},
        });
}

// With no group in force there is nothing to look labels up in, so any non-empty label passes.
// Rules that need no rates still hold: an empty label is 2310 and a duplicate is 2805. Rates with
// no groups at all behave the same way.
TEST(Validation, LabelsWithoutGroupInForce)
{
    runCases(validSale(),
             {
                 {"future group's label", [](auto& r) { item0(r).labels = Labels{"Z"}; }, ""},
                 {"any label",
                  [](auto& r) {
        item0(r).labels = Labels{"Q", "R"};
                  },
                  ""},
                 {"empty label", [](auto& r) { item0(r).labels = Labels{""}; }, "items[0].labels[0]=2310"},
                 {"duplicate",
                  [](auto& r) {
        item0(r).labels = Labels{"q", "Q"};
                  },
                  "items[0].labels=2805"},
    },
        futureOnlyRates());
    runCases(validSale(), {{"no groups at all", [](auto& r) { item0(r).labels = Labels{"Q"}; }, ""}}, TaxRates());
}

// The start of a group is decided by the local calendar date, not by the instant. The later group
// is dated 1 July 00:00 UTC, yet Z is accepted at 22:00 UTC on 30 June, when Belgrade, two hours
// ahead, has reached 1 July. One minute before that it is still unknown.
TEST(Validation, GroupInForceFollowsTheClock)
{
    InvoiceRequest r = validSale();
    item0(r).labels = Labels{"Z"};
    EXPECT_EQ(validationOf(r, standardRates(), utc(2024, 6, 30, 21, 59, 0)), "items[0].labels[0]=2310");
    // 2024-07-01T00:00 local, the first day of the later group.
    EXPECT_EQ(validationOf(r, standardRates(), utc(2024, 6, 30, 22, 0, 0)), "");
    // Once the July group is in force it replaces the January group rather than adding to it, so a
    // label found only in the earlier one becomes unknown.
    item0(r).labels = Labels{"Ђ"};
    EXPECT_EQ(validationOf(r, standardRates(), utc(2024, 7, 2)), "items[0].labels[0]=2310");
}

// Payments are judged only when the invoice is both normal and a sale. Too many payments give one
// code on the list and none for the entries: fifty-one zero amounts would otherwise give 2804 for
// each.
TEST(Validation, PaymentRules)
{
    runCases(
        validSale(),
        {
            {"payment absent", [](auto& r) { r.payment.reset(); }, "payment=2800,2805"},
            {"payment empty", [](auto& r) { r.payment->clear(); }, "payment=2800,2805"},
            {"fifty payments", [](auto& r) { r.payment->assign(50, cashPayment(2.0)); }, ""},
            {"fifty-one payments are not looked at", [](auto& r) { r.payment->assign(51, cashPayment(0.0)); },
             "payment=2808"},
            {"amount absent", [](auto& r) { (*r.payment)[0].amount.reset(); }, "payment[0].amount=2800"},
            {"amount 0", [](auto& r) { (*r.payment)[0].amount = 0.0; }, "payment[0].amount=2804"},
            {"amount -1.5", [](auto& r) { (*r.payment)[0].amount = -1.5; }, "payment[0].amount=2804"},
            {"amount 1.005 in v3", [](auto& r) { (*r.payment)[0].amount = 1.005; }, "payment[0].amount=2806"},
            {"amount 0.01", [](auto& r) { (*r.payment)[0].amount = 0.01; }, ""},
            {"paymentType absent", [](auto& r) { (*r.payment)[0].paymentType.reset(); }, "payment[0].paymentType=2800"},
            {"second payment's faults",
             [](auto& r) {
        r.payment->push_back({std::nullopt, std::nullopt, {}});
             },
             "payment[1].amount=2800; payment[1].paymentType=2800"},
            {"proforma sale without payment",
             [](auto& r) {
        r.invoiceType = InvoiceType::proforma;
        r.payment.reset();
             },
             ""},
        {"training sale, payments not looked at",
         [](auto& r) {
        // The zero amount would be 2804 in a normal sale. It passes here because a training
        // invoice skips the payment rules, not because zero is allowed.
        r.invoiceType = InvoiceType::training;
        (*r.payment)[0].amount = 0.0;
         },
         ""},
        {"normal refund without payment",
         [](auto& r) {
        refundOf(r, "ABCDEFGH-ABCDEFGH-12");
        r.payment.reset();
         },
         ""},
        });
}

// A refund or copy needs a number, and a refund's number must have two groups of eight Latin
// letters or digits and then digits, joined by hyphens. The date is looked at only if the number
// has no fault. A sale is looser: its number may be free text, but giving a date makes the number
// required.
TEST(Validation, ReferentDocumentRules)
{
    const std::string good = "ABCDEFGH-ABCDEFGH-12";
    // The fixed part has 18 characters, so 33 digits make 51, one over the limit, with the format
    // still correct. This separates 2803 from 2805.
    const std::string good51 = "ABCDEFGH-ABCDEFGH-" + repeat(33, "1");
    // The format must match the whole text, so a final newline or a leading blank is a fault, and
    // digits or letters of other scripts do not count. Excess length does not stop the format
    // check: text that fails both gives 2803,2805.
    runCases(
        validSale(),
        {
            {"refund without number", [](auto& r) { r.transactionType = TransactionType::refund; },
             "referentDocumentNumber=2800"},
            {"refund with empty number", [](auto& r) { refundOf(r, ""); }, "referentDocumentNumber=2800"},
            {"copy without number", [](auto& r) { r.invoiceType = InvoiceType::copy; }, "referentDocumentNumber=2800"},
            {"refund, number, no date", [&](auto& r) { refundOf(r, good); }, ""},
            {"lower-case letters and long sequence", [](auto& r) { refundOf(r, "abcdefgh-0123abcd-000123456789"); },
             ""},
            {"refund, date tomorrow",
             [&](auto& r) {
        refundOf(r, good);
        r.referentDocumentDT = utc(2024, 6, 16, 10);
             },
             "referentDocumentDT=2804"},
            {"refund, date exactly now",
             [&](auto& r) {
        refundOf(r, good);
        // The limit is inclusive: a date equal to the clock passes, and one microsecond later
        // fails.
        r.referentDocumentDT = kNow;
             },
             ""},
        {"refund, date a microsecond after now",
         [&](auto& r) {
        refundOf(r, good);
        r.referentDocumentDT = utc(2024, 6, 15, 10, 0, 0, 1);
         },
         "referentDocumentDT=2804"},
        {"refund, local date before now (09:30Z)",
         [&](auto& r) {
        refundOf(r, good);
        // In June Belgrade is two hours ahead, so 11:30 local is 09:30 UTC, before kNow at 10:00
        // UTC. Comparing the bare fields, 11:30 against 10:00, would wrongly make it a future
        // date.
        r.referentDocumentDT = local(2024, 6, 15, 11, 30);
         },
         ""},
        {"refund, local date after now (10:30Z)",
         [&](auto& r) {
        refundOf(r, good);
        r.referentDocumentDT = local(2024, 6, 15, 12, 30);
         },
         "referentDocumentDT=2804"},
        {"refund, date before 1900",
         [&](auto& r) {
        refundOf(r, good);
        r.referentDocumentDT = utc(1899, 12, 31);
         },
         "referentDocumentDT=2804"},
        {"refund, date past the range and after now: one code",
         [&](auto& r) {
        refundOf(r, good);
        // This date breaks two rules, the fixed range and "not after now". Both use 2804, and the
        // code is expected once.
        r.referentDocumentDT = utc(9999, 12, 31, 23, 59, 59, 1);
         },
         "referentDocumentDT=2804"},
        {"51 long, date not checked",
         [&](auto& r) {
        refundOf(r, good51);
        // Tomorrow's date would be 2804 after a good number. Its absence from the result shows
        // that a faulty number ends the check.
        r.referentDocumentDT = utc(2024, 6, 16);
         },
         "referentDocumentNumber=2803"},
        {"51 long and malformed", [](auto& r) { refundOf(r, repeat(51, "x")); }, "referentDocumentNumber=2803,2805"},
        {"malformed number, date not checked",
         [](auto& r) {
        refundOf(r, "ABCDEFG-ABCDEFGH-12");
        r.referentDocumentDT = utc(2024, 6, 16);
         },
         "referentDocumentNumber=2805"},
        {"no sequence digits", [](auto& r) { refundOf(r, "ABCDEFGH-ABCDEFGH-"); }, "referentDocumentNumber=2805"},
        {"trailing letter", [](auto& r) { refundOf(r, "ABCDEFGH-ABCDEFGH-12x"); }, "referentDocumentNumber=2805"},
        {"trailing newline", [](auto& r) { refundOf(r, "ABCDEFGH-ABCDEFGH-12\n"); }, "referentDocumentNumber=2805"},
        {"leading blank", [](auto& r) { refundOf(r, " ABCDEFGH-ABCDEFGH-12"); }, "referentDocumentNumber=2805"},
        {"non-latin digits", [](auto& r) { refundOf(r, "ABCDEFGH-ABCDEFGH-١٢"); }, "referentDocumentNumber=2805"},
        {"non-latin letters", [](auto& r) { refundOf(r, "ЂЂЂЂЂЂЂЂ-ABCDEFGH-12"); }, "referentDocumentNumber=2805"},
        {"very long text", [](auto& r) { refundOf(r, repeat(200000, "A")); }, "referentDocumentNumber=2803,2805"},
        {"sale with date and no number", [](auto& r) { r.referentDocumentDT = utc(2024, 6, 1); },
         "referentDocumentNumber=2800"},
        {"sale with date and empty number",
         [](auto& r) {
        r.referentDocumentDT = utc(2024, 6, 1);
        r.referentDocumentNumber = "";
         },
         "referentDocumentNumber=2800"},
        {"sale, free-form number, past date",
         [](auto& r) {
        r.referentDocumentNumber = "anything";
        r.referentDocumentDT = utc(2024, 6, 1);
         },
         ""},
        {"sale, free-form number, date tomorrow",
         [](auto& r) {
        r.referentDocumentNumber = "anything";
        r.referentDocumentDT = utc(2024, 6, 16);
         },
         "referentDocumentDT=2804"},
        {"sale, number without date is not checked", [](auto& r) { r.referentDocumentNumber = repeat(80, "?"); }, ""},
        });
}

// v4 raises the decimals limit for amounts from two to four, so 1.005 passes and 1.00005 does not.
// Several separate conditions make buyerId required, among them the b2b, b2g, g2b and g2g
// categories and a date of supply. Unlike the referent document's date, the date of supply may lie
// in the future.
TEST(Validation, V4Rules)
{
    // Two keys are over the limit of 64, with different lengths because map keys must differ. One
    // 2803 is still expected, since the code belongs to the map as a whole.
    const TextMap longKey{{"ok", "v"}, {repeat(65, "k"), "v"}, {repeat(70, "k"), "v"}};
    const TextMap longValue{{"k", repeat(257, "v")}};
    // The value is 256 letters in 512 bytes, so the limit of 256 cannot be a byte count.
    const TextMap atLimits{{repeat(64, "k"), repeat(256, "Ж")}};
    runCases(validV4(),
             {
                 {"unitPrice 1.005 passes in v4", [](auto& r) { item0(r).unitPrice = 1.005; }, ""},
                 {"unitPrice 1.00005 in v4", [](auto& r) { item0(r).unitPrice = 1.00005; }, "items[0].unitPrice=2806"},
                 {"payment 1.0005 in v4", [](auto& r) { (*r.payment)[0].amount = 1.0005; }, ""},
                 {"invoiceCategory absent", [](auto& r) { r.invoiceCategory.reset(); }, "invoiceCategory=2800"},
                 {"b2b without buyer", [](auto& r) { r.invoiceCategory = InvoiceCategory::b2b; }, "buyerId=2800"},
                 {"b2g without buyer", [](auto& r) { r.invoiceCategory = InvoiceCategory::b2g; }, "buyerId=2800"},
                 {"g2b with empty buyer",
                  [](auto& r) {
        r.invoiceCategory = InvoiceCategory::g2b;
        r.buyerId = "";
                  },
                  "buyerId=2805,2800"},
                 {"g2g with buyer",
                  [](auto& r) {
        r.invoiceCategory = InvoiceCategory::g2g;
        r.buyerId = "10:1";
                  },
                  ""},
             {"g2c without buyer", [](auto& r) { r.invoiceCategory = InvoiceCategory::g2c; }, ""},
             {"documentFunction without referent number",
              [](auto& r) { r.documentFunction = DocumentFunction::creditNote; }, "referentDocumentNumber=2800"},
             {"documentFunction with referent number",
              [](auto& r) {
        r.documentFunction = DocumentFunction::debitNote;
        r.referentDocumentNumber = "X";
              },
              ""},
             {"dateOfSupply without buyer", [](auto& r) { r.dateOfSupply = utc(2024, 6, 1); }, "buyerId=2800"},
             {"dateOfSupply out of range",
              [](auto& r) {
        r.buyerId = "10:1";
        r.dateOfSupply = utc(1899, 1, 1);
              },
              "dateOfSupply=2804"},
        {"dateOfSupply in the future is allowed",
         [](auto& r) {
        r.buyerId = "10:1";
        r.dateOfSupply = utc(2030, 1, 1);
         },
         ""},
        {"b2b and dateOfSupply without buyer, once",
         [](auto& r) {
        // The category and the date of supply each demand a buyer, yet 2800 is expected once. The
        // same code is not repeated for one property, while different codes add up.
        r.invoiceCategory = InvoiceCategory::b2b;
        r.dateOfSupply = utc(1800, 1, 1);
         },
         "buyerId=2800; dateOfSupply=2804"},
        {"invoice field key too long, once", [&](auto& r) { r.invoiceAdditionalFields = longKey; },
         "invoiceAdditionalFields=2803"},
        {"invoice field value too long", [&](auto& r) { r.invoiceAdditionalFields = longValue; },
         "invoiceAdditionalFields=2803"},
        {"invoice field at limits", [&](auto& r) { r.invoiceAdditionalFields = atLimits; }, ""},
        {"invoice field value with U+0000",
         [](auto& r) {
        r.invoiceAdditionalFields = TextMap{{"note", std::string("a\0b", 3)}};
         },
         "invoiceAdditionalFields=2805"},
        {"unitPriceTaxExcluded absent", [](auto& r) { item0(r).unitPriceTaxExcluded.reset(); },
         "items[0].unitPriceTaxExcluded=2800"},
        {"unitPriceTaxExcluded negative", [](auto& r) { item0(r).unitPriceTaxExcluded = -0.5; },
         "items[0].unitPriceTaxExcluded=2804"},
        {"unitPriceTaxExcluded zero", [](auto& r) { item0(r).unitPriceTaxExcluded = 0.0; }, ""},
        {"unitPriceTaxExcluded 5 decimals", [](auto& r) { item0(r).unitPriceTaxExcluded = 1.00001; },
         "items[0].unitPriceTaxExcluded=2806"},
        {"taxableAmount absent", [](auto& r) { item0(r).taxableAmount.reset(); }, "items[0].taxableAmount=2800"},
        {"taxableAmount negative with decimals", [](auto& r) { item0(r).taxableAmount = -0.00001; },
         "items[0].taxableAmount=2804,2806"},
        {"item field too long", [&](auto& r) { item0(r).itemAdditionalFields = longValue; },
         "items[0].itemAdditionalFields=2803"},
        {"payment field too long", [&](auto& r) { (*r.payment)[0].paymentAdditionalFields = longKey; },
         "payment[0].paymentAdditionalFields=2803"},
        });
}

// Each value set here would be a fault in a v4 request, including a document function without a
// referent number. The v4 rules must not run at all for v3, so the result is empty.
TEST(Validation, V4FieldsOfV3RequestAreIgnored)
{
    InvoiceRequest r = validSale();
    item0(r).taxableAmount = -1.0;
    item0(r).itemAdditionalFields = TextMap{{repeat(100, "k"), "v"}};
    r.dateOfSupply = utc(1800, 1, 1);
    r.documentFunction = DocumentFunction::creditNote;
    EXPECT_EQ(validationOf(r), "");
}

// Values at the limits pass and 1e12 or anything beyond fails. Huge and non-finite values give
// 2804 alone, because hasMoreDecimals is false for them and adds no decimals code.
TEST(Validation, NumberBounds)
{
    runCases(validSale(),
             {
                 {"quantity 1e300", [](auto& r) { item0(r).quantity = 1e300; }, "items[0].quantity=2804"},
                 {"quantity at maximum", [](auto& r) { item0(r).quantity = 999999999999.99; }, ""},
                 {"quantity above maximum", [](auto& r) { item0(r).quantity = 1e12; }, "items[0].quantity=2804"},
                 {"quantity infinite", [](auto& r) { item0(r).quantity = kInf; }, "items[0].quantity=2804"},
                 {"quantity NaN", [](auto& r) { item0(r).quantity = kNaN; }, "items[0].quantity=2804"},
                 {"unitPrice at minimum", [](auto& r) { item0(r).unitPrice = -999999999999.99; }, ""},
                 {"unitPrice below minimum", [](auto& r) { item0(r).unitPrice = -1e12; }, "items[0].unitPrice=2804"},
                 {"unitPrice -infinity", [](auto& r) { item0(r).unitPrice = -kInf; }, "items[0].unitPrice=2804"},
                 {"unitPrice NaN", [](auto& r) { item0(r).unitPrice = kNaN; }, "items[0].unitPrice=2804"},
                 {"totalAmount -1e300, invoice total not judged", [](auto& r) { item0(r).totalAmount = -1e300; },
                  "items[0].totalAmount=2804"},
                 {"totalAmount infinite", [](auto& r) { item0(r).totalAmount = kInf; }, "items[0].totalAmount=2804"},
                 {"totalAmount NaN", [](auto& r) { item0(r).totalAmount = kNaN; }, "items[0].totalAmount=2804"},
                 {"payment above maximum", [](auto& r) { (*r.payment)[0].amount = 1e12; }, "payment[0].amount=2804"},
                 {"payment at maximum", [](auto& r) { (*r.payment)[0].amount = 999999999999.99; }, ""},
                 {"payment infinite", [](auto& r) { (*r.payment)[0].amount = kInf; }, "payment[0].amount=2804"},
                 {"payment NaN", [](auto& r) { (*r.payment)[0].amount = kNaN; }, "payment[0].amount=2804"},
             });
    // The net amounts exist only for v4, so their limits need the v4 base request.
    runCases(validV4(),
             {
                 {"unitPriceTaxExcluded above maximum", [](auto& r) { item0(r).unitPriceTaxExcluded = 1e12; },
                  "items[0].unitPriceTaxExcluded=2804"},
                 {"unitPriceTaxExcluded infinite", [](auto& r) { item0(r).unitPriceTaxExcluded = kInf; },
                  "items[0].unitPriceTaxExcluded=2804"},
                 {"taxableAmount NaN", [](auto& r) { item0(r).taxableAmount = kNaN; }, "items[0].taxableAmount=2804"},
                 {"taxableAmount at maximum", [](auto& r) { item0(r).taxableAmount = 999999999999.99; }, ""},
             });
}

// Makes one otherwise valid item per entry; an empty optional leaves that item's total absent.
// Only totalAmount varies, so the sum of the list is the invoice total under test.
std::vector<InvoiceItem> itemsWithTotals(std::vector<std::optional<double>> totals)
{
    std::vector<InvoiceItem> items;
    for (const auto& t : totals) {
        InvoiceItem item = saleItem();
        item.totalAmount = t;
        items.push_back(item);
    }
    return items;
}

// The sum of the item totals has its own limits, from zero up to a card maximum above three times
// the largest single amount. It is judged after the item rules, and only if every item total is
// present and in range.
TEST(Validation, InvoiceTotalFitsTheCard)
{
    constexpr double kMax = validation::kMaxAmount;
    runCases(validSale(),
             {
                 {"negative item total, positive invoice",
                  [](auto& r) {
        r.items = itemsWithTotals({100.0, -5.0});
                  },
                  ""},
                 {"invoice total zero",
                  [](auto& r) {
        r.items = itemsWithTotals({10.0, -10.0});
                  },
                  ""},
             {"negative invoice total",
              [](auto& r) {
        r.items = itemsWithTotals({10.0, -20.0});
              },
              "items=2804"},
             {"negative invoice total after item faults",
              [](auto& r) {
        // The missing name does not stop the sum from being judged: 10 - 20 is still negative. The
        // item's codes come first because the total is checked after all items.
        r.items = itemsWithTotals({10.0, -20.0});
        (*r.items)[0].name.reset();
              },
              "items[0].name=2800,2805; items=2804"},
        {"an item total absent: invoice total not judged",
         [](auto& r) {
        // The total that is present is already negative, so summing just the known values would
        // report items=2804. The expected result shows that the sum is left out when one part is
        // missing.
        r.items = itemsWithTotals({-20.0, std::nullopt});
         },
         "items[1].totalAmount=2800"},
        {"an item total out of bounds: invoice total not judged",
         [](auto& r) {
        r.items = itemsWithTotals({-20.0, kInf});
         },
         "items[1].totalAmount=2804"},
        {"just under the card maximum",
         [&](auto& r) {
        // The last amount here and the one in the next row differ by 0.04, so the limit lies
        // within that narrow gap. Changing kMaxAmount shifts both sums by three times the change,
        // and both constants would then need new values.
        r.items = itemsWithTotals({kMax, kMax, kMax, 602879701896.39});
         },
         ""},
        {"just over the card maximum",
         [&](auto& r) {
        r.items = itemsWithTotals({kMax, kMax, kMax, 602879701896.43});
         },
         "items=2804"},
        {"far over the card maximum",
         [&](auto& r) { r.items = itemsWithTotals(std::vector<std::optional<double>>(512, kMax)); }, "items=2804"},
        });
}

// An invoice may hold 512 items. Beyond that the count is reported and the general item rules are
// skipped, while the v4 item rules still run over all items.
TEST(Validation, ItemCountLimit)
{
    InvoiceRequest r = validSale();
    r.items->assign(512, saleItem(1.0));
    EXPECT_EQ(validationOf(r), "");

    InvoiceItem broken = saleItem();
    // With name and labels absent, each of the 513 items would give several codes if the general
    // rules ran. Only items=2808 is expected.
    broken.name.reset();
    broken.labels.reset();
    r.items->assign(513, broken);
    EXPECT_EQ(validationOf(r), "items=2808");

    // The v4 item rules still run over every item.
    r.protocol = PosProtocol::v4;
    r.invoiceCategory = InvoiceCategory::b2c;
    (*r.items)[512].taxableAmount = 1.0;
    (*r.items)[512].unitPriceTaxExcluded = -1.0;
    // Items 0 to 511 have neither v4 amount and give two codes each. The last one, index 512, has
    // both, with a negative price, so it ends the list with a single 2804 and proves that the loop
    // goes past the item limit.
    std::string expected = "items=2808";
    for (int i = 0; i < 512; ++i) {
        const std::string item = "items[" + std::to_string(i) + "]";
        expected += "; " + item + ".unitPriceTaxExcluded=2800; " + item + ".taxableAmount=2800";
    }
    expected += "; items[512].unitPriceTaxExcluded=2804";
    EXPECT_EQ(validationOf(r), expected);
}

// Pins the full order of the rules with many faults at once. A change that only moves a check
// makes this test fail even if each rule still gives the right code.
TEST(Validation, FaultsAreCollectedInRuleOrder)
{
    InvoiceRequest r = validSale();
    r.protocol = PosProtocol::v4;
    r.invoiceCategory = InvoiceCategory::b2b;
    r.cashier = "";
    // A cost center, the b2b category and the date of supply all require a buyer here.
    // buyerId=2800 appears once, at the place of the first rule to report it, before the items.
    r.buyerCostCenterId = "CC";
    r.invoiceAdditionalFields = TextMap{{repeat(65, "k"), "v"}};
    r.dateOfSupply = utc(1800, 1, 1);
    r.referentDocumentDT = utc(2024, 6, 16);
    // Without both types the request is not a normal sale, so the first result has no codes for
    // the zero amount or the missing type of the second payment. The additional fields are checked
    // by a v4 rule that does not depend on the types, so their fault still shows.
    r.transactionType.reset();
    r.invoiceType.reset();
    // The reference stays valid through the lines below because only the payments grow, not the
    // items.
    InvoiceItem& item = item0(r);
    item.name.reset();
    item.quantity = 0.0005;
    item.labels = Labels{"x", "X"};
    // With this amount present, the v4 item rules report only the missing unitPriceTaxExcluded.
    item.taxableAmount = 1.0;
    r.payment->push_back({0.0, std::nullopt, TextMap{{"k", repeat(300, "v")}}});
    EXPECT_EQ(validationOf(r),
              "invoiceType=2800; transactionType=2800; cashier=2802,2803; buyerId=2800; "
              "items[0].name=2800,2805; items[0].quantity=2804,2805; items[0].labels[0]=2310; "
              "items[0].labels=2805; referentDocumentNumber=2800; dateOfSupply=2804; "
              "invoiceAdditionalFields=2803; items[0].unitPriceTaxExcluded=2800; "
              "payment[1].paymentAdditionalFields=2803");

    // Payments are judged for a normal sale, between the items and the referent document.
    r.invoiceType = InvoiceType::normal;
    // Setting both types removes their two codes and adds the payment faults; the rest keeps its
    // order.
    r.transactionType = TransactionType::sale;
    EXPECT_EQ(validationOf(r),
              "cashier=2802,2803; buyerId=2800; "
              "items[0].name=2800,2805; items[0].quantity=2804,2805; items[0].labels[0]=2310; "
              "items[0].labels=2805; payment[1].amount=2804; payment[1].paymentType=2800; "
              "referentDocumentNumber=2800; dateOfSupply=2804; "
              "invoiceAdditionalFields=2803; items[0].unitPriceTaxExcluded=2800; "
              "payment[1].paymentAdditionalFields=2803");
}

// A lower-case label is accepted by matching it without case, which must not be done by rewriting
// the request. The empty cashier makes validate throw, so the comparison covers the failing path.
TEST(Validation, ValidateChangesNothing)
{
    InvoiceRequest r = validSale();
    item0(r).labels = Labels{"a"};
    r.cashier = "";
    const InvoiceRequest before = r;
    EXPECT_EQ(validationOf(r), "cashier=2802,2803");
    EXPECT_EQ(r, before);
}

// Decimals are those of the shortest text that gives the same double, not of its exact binary
// value; otherwise 1.0005 would exceed four. 0.1 + 0.2 is 0.30000000000000004 and so exceeds two,
// and 1e-7 counts as seven although its text has an exponent. Infinity and NaN give false and are
// left to the range checks.
TEST(ValidationHelpers, HasMoreDecimals)
{
    struct {
        int maxDigits;
        double value;
        bool expected;
    } const cases[] = {
        {2, 1.5, false},    {2, 1.500, false},  {2, 1.25, false},  {2, 1.005, true},  {2, 1.0, false},
        {2, 100.0, false},  {0, 3.0, false},    {0, 0.5, true},    {3, 0.001, false}, {3, 0.0005, true},
        {4, 1.0005, false}, {4, 1.00005, true}, {2, -1.25, false}, {1, -1.25, true},  {2, 0.1 + 0.2, true},
        {6, 1e-7, true},    {7, 1e-7, false},   {2, 1e21, false},  {2, 1e300, false}, {2, 0.0, false},
        {2, kInf, false},   {2, kNaN, false},
    };
    for (const auto& c : cases) {
        // std::to_string prints six decimals, so 1e-7 shows as 0.000000 in the trace; the digit
        // limit helps to tell such rows apart.
        SCOPED_TRACE(std::to_string(c.maxDigits) + " digits, value " + std::to_string(c.value));
        EXPECT_EQ(hasMoreDecimals(c.maxDigits, c.value), c.expected);
    }
}

// The result is a pointer into the object, or nullptr if no key matches or the value is not an
// object. Case is folded for Cyrillic as well as Latin, and the whole key must match: "item" does
// not find "Items".
TEST(ValidationHelpers, LookupIgnoringCase)
{
    const Json map = Json::parse(R"({"Items": 1, "ITEMS": 2, "Ђак": "x", "Empty": null})");
    // ASSERT stops the test here, so the dereference below cannot hit a null pointer; EXPECT would
    // carry on.
    ASSERT_NE(lookupIgnoringCase(map, "items"), nullptr);
    // Two keys differ only in case, and the one written first wins. "ITEMS" comes before "Items"
    // in byte order, so a lookup that walked the keys sorted would give 2.
    EXPECT_EQ(*lookupIgnoringCase(map, "items"), 1);
    EXPECT_EQ(*lookupIgnoringCase(map, "iTeMs"), 1);
    ASSERT_NE(lookupIgnoringCase(map, "ђАК"), nullptr);
    EXPECT_EQ(*lookupIgnoringCase(map, "ђАК"), "x");
    // A key whose value is JSON null is still found: the pointer is set and points to a null
    // value. Callers can therefore tell it from a missing key.
    const Json* empty = lookupIgnoringCase(map, "empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->is_null());
    EXPECT_EQ(lookupIgnoringCase(map, "item"), nullptr);
    EXPECT_EQ(lookupIgnoringCase(map, ""), nullptr);
    EXPECT_EQ(lookupIgnoringCase(Json::array({"items"}), "items"), nullptr);
    EXPECT_EQ(lookupIgnoringCase(Json(nullptr), "items"), nullptr);
}

} // namespace
} // namespace orvane
