/*
 * Checks how a JSON body becomes an InvoiceRequest, first stage by stage and then through the
 * whole parse. The stages are key folding, normalising of empty and numeric values, and the field
 * checks; faultsOf chains the three, while parseBody runs InvoiceRequest::parse on a fixed clock.
 * The tests are mostly tables of bodies: expectFaults compares complete fault lists, and
 * expectValues compares chosen keys of the request's JSON form. The last tests draw random request
 * ids and check their form and the spread of their characters.
 */
#include "fiscal/RequestParsing.h"

#include "base/DateTime.h"
#include "base/Errors.h"
#include "base/Text.h"
#include "fiscal/InvoiceRequest.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace orvane;

namespace {

using Faults = std::vector<ModelState::Entry>;

// 2024-05-01T10:20:30.123456 in Belgrade (summer time, UTC+2).
const FixedClock kClock(DateTime::fromFields(2024, 5, 1, 8, 20, 30, 123456, true));

Json parsed(const char* text)
{
    return Json::parse(text);
}

Json object(const char* key, Json value)
{
    Json j = Json::object();
    j[key] = std::move(value);
    return j;
}

// A request holding one item named Milk with one more field.
Json itemWith(const char* key, Json value)
{
    Json item = object("name", "Milk");
    // Given "name" as the key, this replaces Milk, so the cases for the name itself can use the
    // same helper.
    item[key] = std::move(value);
    return object("items", Json::array({item}));
}

// The payment holds this one field and nothing else. That is enough for the checks: an item
// without a name draws 2800, but a payment has no field that must be there.
Json paymentWith(const char* key, Json value)
{
    return object("payment", Json::array({object(key, std::move(value))}));
}

// For characters of several bytes, which the fill constructor of std::string cannot repeat.
std::string repeated(std::string_view unit, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

// The field checks of parse on a raw body, before any value is read.
Faults faultsOf(const Json& body, PosProtocol protocol)
{
    // Folding comes first so that the later stages meet the canonical names: a body with "Options"
    // and "OMITQRCODEGEN" has its fault reported under options.omitQRCodeGen. Normalising comes
    // before the checks so that an empty cashier already counts as not given and a numeric one as
    // a text.
    return checkInvoiceRequestFields(normalizeInvoiceRequestMap(foldInvoiceRequestKeys(body)), protocol).entries();
}

InvoiceRequest parseBody(const Json& body, PosProtocol protocol = PosProtocol::v3)
{
    return InvoiceRequest::parse(body, protocol, kClock);
}

// Compares the given keys of the request's JSON form; null stands for null or not written.
void expectWritten(const InvoiceRequest& request, const Json& expected)
{
    const Json written = request.toJson();
    // Only the top-level keys named in the expectation are compared, so others may differ
    // unnoticed. A named list or object is compared whole, which is why expected items spell out
    // their null fields.
    for (const auto& [key, value] : expected.items()) {
        const Json actual = written.contains(key) ? written.at(key) : Json(nullptr);
        // Compared as written text, where the kind of number shows: a quantity expected as 3.0
        // does not match a written 3.
        EXPECT_EQ(json::write(actual), json::write(value)) << key;
    }
}

// Both texts are JSON and both are parsed and written again before they are compared, so spacing
// in them does not matter, while key names, values and number forms do.
struct TransformCase {
    const char* name;
    const char* input;
    const char* expected;
};

// The expected list must match in full: the properties in the order the checks report them and,
// within each, the codes in their order. An empty list means that the body passes.
struct FaultCase {
    const char* name;
    Json body;
    Faults expected;
};

void expectFaults(const std::vector<FaultCase>& cases, PosProtocol protocol)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(faultsOf(c.body, protocol), c.expected);
    }
}

struct ValueCase {
    const char* name;
    const char* body;
    PosProtocol protocol;
    const char* expected; // keys of the request's JSON form
};

void expectValues(const std::vector<ValueCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole parse runs here, so a body needs to pass the checks of its protocol. One that
        // does not throws out of the loop, which fails the test and leaves the later cases unrun.
        expectWritten(parseBody(parsed(c.body), c.protocol), parsed(c.expected));
    }
}

} // namespace

// ---- key folding and normalisation ----

TEST(RequestParsingKeys, FoldsToTheCanonicalSpelling)
{
    // Each level knows only its own names, so "Name" at the top and "Cashier" inside an item stay
    // as sent. The keys inside itemAdditionalFields are the sender's own data and keep their case.
    // Values of the wrong shape, such as the 5 among the items or an object in place of the list,
    // pass through untouched, which leaves them for the field checks to report with 2806.
    const TransformCase cases[] = {
        {"exact spelling after a wrong-case one", R"({"Cashier":"a","cashier":"b"})", R"({"cashier":"b"})"},
        {"exact spelling before a wrong-case one", R"({"cashier":"b","Cashier":"a"})", R"({"cashier":"b"})"},
        {"first wrong-case spelling wins", R"({"CASHIER":"a","Cashier":"b"})", R"({"cashier":"a"})"},
        {"unknown keys kept in place", R"({"Foo":1,"BuyerId":"x","bar":2})", R"({"Foo":1,"buyerId":"x","bar":2})"},
        {"item keys, additional-field keys kept, other elements kept",
         R"({"ITEMS":[{"NAME":"Milk","Quantity":2,"itemAdditionalFields":{"KeY":"v"}},5]})",
         R"({"items":[{"name":"Milk","quantity":2,"itemAdditionalFields":{"KeY":"v"}},5]})"},
        {"payment keys", R"({"Payment":[{"AMOUNT":1,"PaymentType":"cash"}]})",
         R"({"payment":[{"amount":1,"paymentType":"cash"}]})"},
        {"option keys", R"({"OPTIONS":{"OmitQrCodeGen":"1","omittextualrepresentation":"0"}})",
         R"({"options":{"omitQRCodeGen":"1","omitTextualRepresentation":"0"}})"},
        {"each list with its own names", R"({"Name":"x","items":[{"Cashier":"y","AMOUNT":1}]})",
         R"({"Name":"x","items":[{"Cashier":"y","AMOUNT":1}]})"},
        {"items that are no list are not entered", R"({"items":{"NAME":"x"}})", R"({"items":{"NAME":"x"}})"},
        {"values unchanged", R"({"CASHIER":"","buyerId":12})", R"({"cashier":"","buyerId":12})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::write(foldInvoiceRequestKeys(parsed(c.input))), json::write(parsed(c.expected)));
    }
}

TEST(RequestParsingKeys, NormalisesEmptyAndNumericValues)
{
    // Which fields turn an empty text into null decides what the checks say later: an empty
    // cashier is as good as not given, while an empty buyerId stays a text and draws 2805. The
    // same goes for numbers: cashier and referentDocumentNumber accept them as texts, buyerId does
    // not. The text keeps the number's written form, so 12.0 becomes "12.0" and not "12". Items
    // and payments have their own, shorter sets of such fields.
    const TransformCase cases[] = {
        {"empty texts of the optional fields become null",
         R"({"cashier":"","referentDocumentNumber":"","dateAndTimeOfIssue":"","referentDocumentDT":"",)"
         R"("dateOfSupply":"","invoiceCategory":"","documentFunction":"",)"
         R"("invoiceAdditionalFields":"","options":""})",
         R"({"cashier":null,"referentDocumentNumber":null,)"
         R"("dateAndTimeOfIssue":null,"referentDocumentDT":null,)"
         R"("dateOfSupply":null,"invoiceCategory":null,"documentFunction":null,)"
         R"("invoiceAdditionalFields":null,"options":null})"},
        {"other empty texts stay", R"({"buyerId":"","buyerCostCenterId":"","invoiceNumber":"","invoiceType":""})",
         R"({"buyerId":"","buyerCostCenterId":"","invoiceNumber":"","invoiceType":""})"},
        {"a blank is no empty text", R"({"cashier":" "})", R"({"cashier":" "})"},
        {"numbers of cashier and referent number become texts", R"({"cashier":12345,"referentDocumentNumber":12.5})",
         R"({"cashier":"12345","referentDocumentNumber":"12.5"})"},
        {"a whole double keeps its point", R"({"cashier":12.0})", R"({"cashier":"12.0"})"},
        {"a negative number keeps its sign", R"({"cashier":-7})", R"({"cashier":"-7"})"},
        {"other numbers stay", R"({"buyerId":5,"invoiceNumber":6})", R"({"buyerId":5,"invoiceNumber":6})"},
        {"item v4 fields",
         R"({"items":[{"name":"","gtin":"","unitPriceTaxExcluded":"",)"
         R"("taxableAmount":"","itemAdditionalFields":""},""]})",
         R"({"items":[{"name":"","gtin":"","unitPriceTaxExcluded":null,)"
         R"("taxableAmount":null,"itemAdditionalFields":null},""]})"},
        {"payment v4 fields", R"({"payment":[{"amount":"","paymentAdditionalFields":""}]})",
         R"({"payment":[{"amount":"","paymentAdditionalFields":null}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::write(normalizeInvoiceRequestMap(parsed(c.input))), json::write(parsed(c.expected)));
    }
}

TEST(RequestParsingKeys, NormalisesDateTimeTexts)
{
    // Blanks around the text go first; a blank inside becomes "T" only where the text has no "T"
    // yet. A blank alone is not enough for the change: "01.05.2024 10:20" has one and stays as it
    // is, to be refused later by the checks. Seconds are not added here, so "10:20" remains
    // without them.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01 10:20:30", "2024-05-01T10:20:30"},
        {"  2024-05-01T10:20:30Z  ", "2024-05-01T10:20:30Z"},
        {"\t2024-05-01 10:20\n", "2024-05-01T10:20"},
        {"2024-05-01T10:20:30 +02:00", "2024-05-01T10:20:30 +02:00"}, // has a "T": left alone
        {"2024-05-01 10:20:30 +02:00", "2024-05-01T10:20:30T+02:00"}, // every blank is joined
        {"01.05.2024 10:20", "01.05.2024 10:20"},
        {"2024-05-01", "2024-05-01"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(normalizeDateTimeText(input), expected) << input;
}

// ---- field checks ----

TEST(RequestParsingChecks, TextFieldLengths)
{
    // Lengths count UTF-16 units: 50 letters of two bytes fit the cashier limit of 50, but 26
    // emoji make 52 units and do not. A numeric buyerId is refused for its type with 2805, yet
    // sign and length are still looked at, so -5 gives 2804 as well and a long negative number
    // gives all three codes, 2804 first. Too long is 2803, except for buyerCostCenterId, where it
    // is 2801.
    const std::vector<FaultCase> cases = {
        {"cashier at its limit", object("cashier", std::string(50, 'a')), {}},
        {"cashier too long", object("cashier", std::string(51, 'a')), {{"cashier", {"2803"}}}},
        {"cashier counted in UTF-16 units: 50 two-byte letters", object("cashier", repeated("č", 50)), {}},
        {"cashier counted in UTF-16 units: 26 emoji", object("cashier", repeated("😀", 26)), {{"cashier", {"2803"}}}},
        {"cashier empty", object("cashier", ""), {}},
        {"cashier number", object("cashier", 12345), {}},
        {"cashier boolean", object("cashier", true), {{"cashier", {"2805"}}}},
        {"buyerId empty", object("buyerId", ""), {{"buyerId", {"2805"}}}},
        {"buyerId too long", object("buyerId", std::string(21, '1')), {{"buyerId", {"2803"}}}},
        {"buyerId number", object("buyerId", 5), {{"buyerId", {"2805"}}}},
        {"buyerId negative number", object("buyerId", -5), {{"buyerId", {"2804", "2805"}}}},
        {"buyerId long number", object("buyerId", 1234567890123456789.0), {{"buyerId", {"2803", "2805"}}}},
        {"buyerId long negative number",
         object("buyerId", -1234567890123456789.0),
         {{"buyerId", {"2804", "2803", "2805"}}}},
        {"buyerId list", object("buyerId", Json::array()), {{"buyerId", {"2805"}}}},
        {"buyerId object", object("buyerId", Json::object()), {{"buyerId", {"2805"}}}},
        {"buyerCostCenterId too long",
         object("buyerCostCenterId", std::string(51, 'a')),
         {{"buyerCostCenterId", {"2801"}}}},
        {"buyerCostCenterId empty", object("buyerCostCenterId", ""), {{"buyerCostCenterId", {"2805"}}}},
        {"invoiceNumber at its limit", object("invoiceNumber", std::string(60, 'a')), {}},
        {"invoiceNumber too long", object("invoiceNumber", std::string(61, 'a')), {{"invoiceNumber", {"2803"}}}},
        {"invoiceNumber empty", object("invoiceNumber", ""), {{"invoiceNumber", {"2805"}}}},
        {"null is not given", parsed(R"({"buyerId":null,"invoiceNumber":null})"), {}},
    };
    expectFaults(cases, PosProtocol::v3);
}

TEST(RequestParsingChecks, ReferentDocumentNumber)
{
    // Form and length are separate rules. The long case has 18 + 33 = 51 characters in the right
    // form and so draws 2803 alone, without 2806. The counter accepts ASCII digits only, hence the
    // case with an Arabic-Indic one. The number 5 has already become the text "5" when the check
    // sees it, so it fails on its form and not on its type.
    const std::vector<FaultCase> cases = {
        {"well formed", object("referentDocumentNumber", "ABCD1234-EFGH5678-1"), {}},
        {"no counter", object("referentDocumentNumber", "ABCD1234-EFGH5678"), {{"referentDocumentNumber", {"2806"}}}},
        {"a digit that is not ASCII",
         object("referentDocumentNumber", "ABCD1234-EFGH5678-\u0661"),
         {{"referentDocumentNumber", {"2806"}}}},
        {"too long but well formed",
         object("referentDocumentNumber", "ABCD1234-EFGH5678-" + std::string(33, '1')),
         {{"referentDocumentNumber", {"2803"}}}},
        {"empty", object("referentDocumentNumber", ""), {}},
        {"a number becomes a text of the wrong form",
         object("referentDocumentNumber", 5),
         {{"referentDocumentNumber", {"2806"}}}},
    };
    expectFaults(cases, PosProtocol::v3);
}

TEST(RequestParsingChecks, DateFields)
{
    // The checks see the normalised text, so a blank between date and time is fine, while one
    // before the offset is not. Fields must name a real moment: 30 February and hour 24 are
    // refused although their digits have the right form. A text of blanks only does not count as
    // empty: "" passes as not given, "   " draws 2805.
    const std::vector<FaultCase> cases = {
        {"blank between date and time", object("dateAndTimeOfIssue", "2024-05-01 10:20:30"), {}},
        {"offset without colon", object("dateAndTimeOfIssue", "2024-05-01T10:20:30+0200"), {}},
        {"fraction and Z", object("dateAndTimeOfIssue", "2024-05-01T10:20:30.123Z"), {}},
        {"blanks around", object("dateAndTimeOfIssue", "  2024-05-01T10:20:30  "), {}},
        {"no seconds", object("dateAndTimeOfIssue", "2024-05-01T10:20"), {{"dateAndTimeOfIssue", {"2805"}}}},
        {"blank before the offset",
         object("dateAndTimeOfIssue", "2024-05-01T10:20:30 +02:00"),
         {{"dateAndTimeOfIssue", {"2805"}}}},
        {"30 February", object("dateAndTimeOfIssue", "2024-02-30T10:20:30"), {{"dateAndTimeOfIssue", {"2805"}}}},
        {"hour 24", object("dateAndTimeOfIssue", "2024-05-01T24:00:00"), {{"dateAndTimeOfIssue", {"2805"}}}},
        {"only blanks", object("dateAndTimeOfIssue", "   "), {{"dateAndTimeOfIssue", {"2805"}}}},
        {"a number", object("dateAndTimeOfIssue", 20240501), {{"dateAndTimeOfIssue", {"2805"}}}},
        {"empty", object("dateAndTimeOfIssue", ""), {}},
        {"null", object("dateAndTimeOfIssue", nullptr), {}},
        {"referent date in another form",
         object("referentDocumentDT", "01.05.2024 10:20:30"),
         {{"referentDocumentDT", {"2805"}}}},
        {"referent date well formed", object("referentDocumentDT", "2024-05-01T10:20:30.5-01:30"), {}},
    };
    expectFaults(cases, PosProtocol::v3);
}

TEST(RequestParsingChecks, InvoiceAndTransactionTypes)
{
    // The three codes part the causes: 2800 for a blank text, 2805 for a name or code that is not
    // known, 2806 for a JSON type that cannot be either. A floating-point 1.0 falls under the
    // last, although it equals a known code. The largest unsigned 64-bit value is there because it
    // does not fit a signed integer; it must come out as out of range like any other code. A name
    // with blanks around it passes here and fails only when it is read.
    const std::vector<FaultCase> cases = {
        {"name with blanks passes the check", object("invoiceType", " Normal "), {}},
        {"upper-case name", object("invoiceType", "ADVANCE"), {}},
        {"largest code", object("invoiceType", 4), {}},
        {"only blanks", object("invoiceType", "   "), {{"invoiceType", {"2800"}}}},
        {"unknown name", object("invoiceType", "bogus"), {{"invoiceType", {"2805"}}}},
        {"code out of range", object("invoiceType", 7), {{"invoiceType", {"2805"}}}},
        {"negative code", object("invoiceType", -1), {{"invoiceType", {"2805"}}}},
        {"largest unsigned code", parsed(R"({"invoiceType":18446744073709551615})"), {{"invoiceType", {"2805"}}}},
        {"floating-point code", object("invoiceType", 1.0), {{"invoiceType", {"2806"}}}},
        {"boolean", object("invoiceType", true), {{"invoiceType", {"2806"}}}},
        {"transaction name", object("transactionType", "Refund"), {}},
        {"transaction code out of range", object("transactionType", 2), {{"transactionType", {"2805"}}}},
        {"transaction empty text", object("transactionType", ""), {{"transactionType", {"2800"}}}},
        {"transaction list", object("transactionType", Json::array()), {{"transactionType", {"2806"}}}},
    };
    expectFaults(cases, PosProtocol::v3);
}

TEST(RequestParsingChecks, Items)
{
    // The name limit of 2048 again counts UTF-16 units: 1024 emoji are exactly 2048, 1025 are
    // 2050. A name that is absent or null draws 2800, an empty one 2805. An element that is no
    // object gets a single fault under its index and none for the fields it cannot have. A gtin
    // may have 8 to 14 characters. Amounts take numbers only, so even the text "3" is refused,
    // while null counts as not given.
    const std::string name2048 = std::string(2048, 'n');
    const std::vector<FaultCase> cases = {
        {"items as an object: content not looked at",
         parsed(R"({"items":{"name":5,"gtin":1}})"),
         {{"items", {"2806"}}}},
        {"elements that are no objects",
         parsed(R"({"items":[5,"x"]})"),
         {{"items[0]", {"2806"}}, {"items[1]", {"2806"}}}},
        {"name missing", parsed(R"({"items":[{}]})"), {{"items[0].name", {"2800"}}}},
        {"name null", itemWith("name", nullptr), {{"items[0].name", {"2800"}}}},
        {"name empty", itemWith("name", ""), {{"items[0].name", {"2805"}}}},
        {"name a number", itemWith("name", 5), {{"items[0].name", {"2805"}}}},
        {"name at its limit", itemWith("name", name2048), {}},
        {"name too long", itemWith("name", name2048 + "n"), {{"items[0].name", {"2803", "2804", "2805"}}}},
        {"name of 1024 emoji", itemWith("name", repeated("😀", 1024)), {}},
        {"name of 1025 emoji", itemWith("name", repeated("😀", 1025)), {{"items[0].name", {"2803", "2804", "2805"}}}},
        {"gtin of 8", itemWith("gtin", "12345678"), {}},
        {"gtin of 14", itemWith("gtin", std::string(14, '1')), {}},
        {"gtin of 7", itemWith("gtin", "1234567"), {{"items[0].gtin", {"2803", "2805"}}}},
        {"gtin of 15", itemWith("gtin", std::string(15, '1')), {{"items[0].gtin", {"2803", "2805"}}}},
        {"gtin empty", itemWith("gtin", ""), {{"items[0].gtin", {"2802", "2805"}}}},
        {"gtin a number", itemWith("gtin", 12345678), {{"items[0].gtin", {"2805"}}}},
        {"quantity a text", itemWith("quantity", "3"), {{"items[0].quantity", {"2805"}}}},
        {"unit price a boolean", itemWith("unitPrice", true), {{"items[0].unitPrice", {"2805"}}}},
        {"total amount a text", itemWith("totalAmount", ""), {{"items[0].totalAmount", {"2805"}}}},
        {"total amount null", itemWith("totalAmount", nullptr), {}},
        {"labels a text", itemWith("labels", "A"), {{"items[0].labels", {"2806"}}}},
        {"a number among the labels", itemWith("labels", parsed(R"(["A",10])")), {{"items[0].labels[1]", {"2310"}}}},
        {"a null label", itemWith("labels", parsed("[null]")), {{"items[0].labels[0]", {"2310"}}}},
        {"second item", parsed(R"({"items":[{"name":"a"},{"name":""}]})"), {{"items[1].name", {"2805"}}}},
    };
    expectFaults(cases, PosProtocol::v3);
}

TEST(RequestParsingChecks, Payments)
{
    // Payment types follow other rules than invoice types: blanks around a name are not forgiven,
    // case and underscores do not count, and a code outside 0 to 6 gives 2804 where an invoice
    // type gives 2805. A floating-point code is a wrong type here too.
    const std::vector<FaultCase> cases = {
        {"payment a text", object("payment", "x"), {{"payment", {"2806"}}}},
        {"element no object", parsed(R"({"payment":[1]})"), {{"payment[0]", {"2806"}}}},
        {"amount a text", paymentWith("amount", "1"), {{"payment[0].amount", {"2805"}}}},
        {"type with a leading blank", paymentWith("paymentType", " cash"), {{"payment[0].paymentType", {"2805"}}}},
        {"type with a blank inside",
         paymentWith("paymentType", "wire transfer"),
         {{"payment[0].paymentType", {"2805"}}}},
        {"type spelt with an underscore", paymentWith("paymentType", "Wire_Transfer"), {}},
        {"type in capitals", paymentWith("paymentType", "MOBILE_MONEY"), {}},
        {"largest code", paymentWith("paymentType", 6), {}},
        {"code out of range", paymentWith("paymentType", 7), {{"payment[0].paymentType", {"2804"}}}},
        {"negative code", paymentWith("paymentType", -1), {{"payment[0].paymentType", {"2804"}}}},
        {"floating-point code", paymentWith("paymentType", 1.0), {{"payment[0].paymentType", {"2806"}}}},
    };
    expectFaults(cases, PosProtocol::v3);
}

TEST(RequestParsingChecks, Options)
{
    // An empty text in place of the whole options object passes, since normalising has made it
    // null, but an empty text for a single option is refused. The integer 1 and the text "0" are
    // both accepted forms. True is refused for its type with 2806, whereas 2 and "yes" have a type
    // that fits and fail on their value with 2805.
    const std::vector<FaultCase> cases = {
        {"options a boolean", object("options", true), {{"options", {"2806"}}}},
        {"options a text", object("options", "x"), {{"options", {"2806"}}}},
        {"options empty text", object("options", ""), {}},
        {"accepted values", parsed(R"({"options":{"omitQRCodeGen":1,"omitTextualRepresentation":"0"}})"), {}},
        {"boolean", parsed(R"({"options":{"omitQRCodeGen":true}})"), {{"options.omitQRCodeGen", {"2806"}}}},
        {"integer 2", parsed(R"({"options":{"omitQRCodeGen":2}})"), {{"options.omitQRCodeGen", {"2805"}}}},
        {"text yes", parsed(R"({"options":{"omitQRCodeGen":"yes"}})"), {{"options.omitQRCodeGen", {"2805"}}}},
        {"empty text", parsed(R"({"options":{"omitQRCodeGen":""}})"), {{"options.omitQRCodeGen", {"2805"}}}},
        {"floating-point",
         parsed(R"({"options":{"omitTextualRepresentation":1.0}})"),
         {{"options.omitTextualRepresentation", {"2806"}}}},
        {"wrong-case key", parsed(R"({"Options":{"OMITQRCODEGEN":2}})"), {{"options.omitQRCodeGen", {"2805"}}}},
    };
    expectFaults(cases, PosProtocol::v3);
}

TEST(RequestParsingChecks, V4FieldsOnlyForV4)
{
    // The supply date is looser than the issue date: the time may be left out or lack its seconds.
    // A zone needs a time, though, so "2024-05-01Z" is refused. Its faults are 2804 whatever the
    // cause, even for a number. Blanks around a category name are ignored, but one inside "credit
    // note" is not. Empty texts pass because normalising has made them null.
    const std::vector<FaultCase> cases = {
        {"category code out of range", object("invoiceCategory", 9), {{"invoiceCategory", {"2805"}}}},
        {"category negative", object("invoiceCategory", -1), {{"invoiceCategory", {"2805"}}}},
        {"category unknown name", object("invoiceCategory", "b2x"), {{"invoiceCategory", {"2805"}}}},
        {"category name with blanks", object("invoiceCategory", " B2B "), {}},
        {"category largest code", object("invoiceCategory", 5), {}},
        {"category floating-point", object("invoiceCategory", 1.5), {{"invoiceCategory", {"2806"}}}},
        {"category empty", object("invoiceCategory", ""), {}},
        {"function code out of range", object("documentFunction", 4), {{"documentFunction", {"2805"}}}},
        {"function name", object("documentFunction", "creditnote"), {}},
        {"function name with a blank inside",
         object("documentFunction", "credit note"),
         {{"documentFunction", {"2805"}}}},
        {"function list", object("documentFunction", Json::array()), {{"documentFunction", {"2806"}}}},
        {"supply date alone", object("dateOfSupply", "2024-05-01"), {}},
        {"supply time without seconds", object("dateOfSupply", "2024-05-01T10:20"), {}},
        {"supply time after a blank", object("dateOfSupply", "2024-05-01 10:20"), {}},
        {"supply date in another form", object("dateOfSupply", "01.05.2024"), {{"dateOfSupply", {"2804"}}}},
        {"supply date with a zone but no time", object("dateOfSupply", "2024-05-01Z"), {{"dateOfSupply", {"2804"}}}},
        {"supply month 13", object("dateOfSupply", "2024-13-01"), {{"dateOfSupply", {"2804"}}}},
        {"supply date a number", object("dateOfSupply", 5), {{"dateOfSupply", {"2804"}}}},
        {"supply date empty", object("dateOfSupply", ""), {}},
        {"additional fields not texts",
         parsed(R"({"invoiceAdditionalFields":{"a":1}})"),
         {{"invoiceAdditionalFields", {"2806"}}}},
        {"additional fields a text", object("invoiceAdditionalFields", "x"), {{"invoiceAdditionalFields", {"2806"}}}},
        {"additional fields empty map", object("invoiceAdditionalFields", Json::object()), {}},
        {"item price without tax a text",
         itemWith("unitPriceTaxExcluded", "1"),
         {{"items[0].unitPriceTaxExcluded", {"2805"}}}},
        {"item taxable amount a boolean", itemWith("taxableAmount", true), {{"items[0].taxableAmount", {"2805"}}}},
        {"item taxable amount empty", itemWith("taxableAmount", ""), {}},
        {"item additional fields a list",
         itemWith("itemAdditionalFields", Json::array()),
         {{"items[0].itemAdditionalFields", {"2806"}}}},
        {"payment additional fields a number",
         paymentWith("paymentAdditionalFields", 5),
         {{"payment[0].paymentAdditionalFields", {"2806"}}}},
    };
    expectFaults(cases, PosProtocol::v4);
    // The same bodies again under v3, where none of these fields is checked. A malformed value
    // must not stop a v3 request; the reader drops it instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("v3: ") + c.name);
        EXPECT_EQ(faultsOf(c.body, PosProtocol::v3), Faults{});
    }
}

TEST(RequestParsingChecks, PropertiesInTheOrderOfTheChecks)
{
    // Keys sent in the reverse order of the checks.
    const Json body = parsed(R"({
        "items": [{"name": "", "taxableAmount": "x"}],
        "options": {"omitQRCodeGen": true},
        "payment": [{"paymentType": 9}],
        "invoiceType": 1.0,
        "referentDocumentDT": "x",
        "dateAndTimeOfIssue": "x",
        "buyerId": "",
        "cashier": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})");
    // The order comes from the checks and not from the body. The v4 fields are checked after all
    // the others, so the faults of one item can stand apart: items[0].name comes before the
    // payment and the options, items[0].taxableAmount at the very end.
    const Faults expected = {
        {"cashier", {"2803"}},
        {"buyerId", {"2805"}},
        {"dateAndTimeOfIssue", {"2805"}},
        {"referentDocumentDT", {"2805"}},
        {"invoiceType", {"2806"}},
        {"items[0].name", {"2805"}},
        {"payment[0].paymentType", {"2804"}},
        {"options.omitQRCodeGen", {"2806"}},
        {"items[0].taxableAmount", {"2805"}},
    };
    EXPECT_EQ(faultsOf(body, PosProtocol::v4), expected);
}

// ---- the whole parse ----

TEST(RequestParsingParse, RaisesOneValidationExceptionWithEveryFault)
{
    // The numeric cashier is no fault, since it becomes a text before the checks. The other faults
    // arrive together in one exception: two codes for buyerId, the absent name and the gtin of
    // seven characters. A check that stopped at its first fault would lose the rest.
    const Json body = parsed(R"({"cashier": 12345, "buyerId": -5, "items": [{"gtin": "1234567"}]})");
    try {
        parseBody(body);
        FAIL() << "no ValidationException";
    } catch (const ValidationException& e) {
        EXPECT_EQ(json::write(e.toJson()),
                  R"({"message":"The request is invalid.","modelState":[)"
                  R"({"property":"buyerId","errors":["2804","2805"]},)"
                  R"({"property":"items[0].name","errors":["2800"]},)"
                  R"({"property":"items[0].gtin","errors":["2803","2805"]}]})");
    }
}

TEST(RequestParsingParse, ReadsAWholeRequest)
{
    // Mixes what the stages have to handle in one body: wrong-case keys at the top, in the item
    // and in the payment, a numeric cashier, a blank in the date, names beside codes, and an
    // unknown key. It is parsed as v4 so that the v4 fields are checked as well as read.
    const Json body = parsed(R"({
        "Cashier": 12345, "BUYERID": "12:123456789", "invoiceNumber": "POS-1",
        "dateAndTimeOfIssue": "2024-05-01 10:20:30", "InvoiceType": "Normal", "transactionType": 1,
        "Items": [{"Name": "Milk", "GTIN": "12345678", "labels": ["A"], "quantity": 3, "unitPrice": 33.5,
                   "totalAmount": 100.5, "TaxableAmount": 90, "itemAdditionalFields": {"Batch": "7"}}],
        "payment": [{"Amount": 100.5, "paymentType": "wire_transfer", "paymentAdditionalFields": ""}],
        "options": {"omitQRCodeGen": 1, "omitTextualRepresentation": "0"},
        "invoiceCategory": "b2b", "documentFunction": 1, "dateOfSupply": "2024-05-01",
        "invoiceAdditionalFields": {"Note": "x"}, "extra": true})");
    const InvoiceRequest request = parseBody(body, PosProtocol::v4);
    EXPECT_EQ(request.protocol, PosProtocol::v4);
    // Nothing in the body sets the language, and the parse leaves it unset.
    EXPECT_EQ(request.journalLanguage, std::nullopt);
    // The exact text fixes key order and value forms as well as content. Integers sent for amounts
    // come back as doubles, 3 as 3.0 and 90 as 90.0, and the option 1 comes back as the text "1".
    // Absent older fields are written as null, but the payment's empty additional fields are left
    // out altogether. The unknown key "extra" is gone.
    EXPECT_EQ(json::write(request.toJson()),
              R"({"buyerCostCenterId":null,"buyerId":"12:123456789","cashier":"12345",)"
              R"("dateAndTimeOfIssue":"2024-05-01T10:20:30.000","invoiceNumber":"POS-1",)"
              R"("items":[{"gtin":"12345678","labels":["A"],"name":"Milk","quantity":3.0,"totalAmount":100.5,)"
              R"("unitPrice":33.5,"taxableAmount":90.0,"itemAdditionalFields":{"Batch":"7"}}],)"
              R"("options":{"omitQRCodeGen":"1","omitTextualRepresentation":"0"},)"
              R"("referentDocumentDT":null,"referentDocumentNumber":null,)"
              R"("payment":[{"amount":100.5,"paymentType":"WireTransfer"}],)"
              R"("invoiceType":"Normal","transactionType":"Refund","invoiceCategory":1,"documentFunction":1,)"
              R"("dateOfSupply":"2024-05-01T00:00:00.000","invoiceAdditionalFields":{"Note":"x"}})");
}

TEST(RequestParsingParse, ProtocolDefaultsToV3)
{
    EXPECT_EQ(InvoiceRequest::parse(Json::object(), PosProtocol::v3, kClock).protocol, PosProtocol::v3);
    // Leaves both protocol and clock to their defaults. The issue time then depends on the default
    // clock, so only the protocol is compared.
    EXPECT_EQ(InvoiceRequest::parse(Json::object()).protocol, PosProtocol::v3);
}

TEST(RequestParsingParse, LeavesTheBodyUnchanged)
{
    // One body for each way out. The first parses under v3, because its bad values sit in v4
    // fields, and goes through folding, normalising and reading. The second has faults in buyerId,
    // the item name and the quantity and so ends in an exception. Neither way may write back into
    // the caller's JSON.
    const char* bodies[] = {
        R"({"Cashier": 12345, "referentDocumentDT": "", "dateOfSupply": "2024-05-01 10:20",
            "invoiceCategory": 9,
            "items": [{"NAME": "x", "unitPriceTaxExcluded": "", "taxableAmount": "y"}]})",
        R"({"Cashier": "", "buyerId": -5, "items": [{"NAME": "", "Quantity": "3"}]})",
    };
    for (const char* text : bodies) {
        const Json body = parsed(text);
        const Json copy = body;
        try {
            parseBody(body);
        } catch (const ValidationException&) {
        }
        EXPECT_EQ(json::write(body), json::write(copy));
    }
}

TEST(RequestParsingParse, RefusesABodyThatIsNoObject)
{
    // Without an object there are no fields to name in a fault list, so this is a FormatError and
    // not a ValidationException.
    EXPECT_THROW(parseBody(parsed("[1]")), FormatError);
    EXPECT_THROW(parseBody(parsed(R"("x")")), FormatError);
}

TEST(RequestParsingParse, ValuesAfterFoldingAndNormalising)
{
    // Repeats cases of the stage tests through the whole parse, to show that the reader works on
    // the folded and normalised map and not on the raw body. An item is written with its six older
    // fields, as null where they were not sent; itemAdditionalFields appears only where it was
    // given.
    const std::vector<ValueCase> cases = {
        {"exact spelling after a wrong-case one", R"({"Cashier":"a","cashier":"b"})", PosProtocol::v3,
         R"({"cashier":"b"})"},
        {"exact spelling before a wrong-case one", R"({"cashier":"b","Cashier":"a"})", PosProtocol::v3,
         R"({"cashier":"b"})"},
        {"first wrong-case spelling", R"({"CASHIER":"a","Cashier":"b"})", PosProtocol::v3, R"({"cashier":"a"})"},
        {"unknown keys ignored", R"({"Foo":1,"bar":{"x":[]},"cashier":"c"})", PosProtocol::v3, R"({"cashier":"c"})"},
        {"numeric cashier", R"({"cashier":12345})", PosProtocol::v3, R"({"cashier":"12345"})"},
        {"floating-point cashier", R"({"cashier":12.0})", PosProtocol::v3, R"({"cashier":"12.0"})"},
        {"empty cashier", R"({"cashier":""})", PosProtocol::v3, R"({"cashier":null})"},
        {"item keys folded", R"({"items":[{"NAME":"Milk","Quantity":3}]})", PosProtocol::v3,
         R"({"items":[{"gtin":null,"labels":null,"name":"Milk",)"
         R"("quantity":3.0,"totalAmount":null,"unitPrice":null}]})"},
        {"additional-field keys kept", R"({"items":[{"name":"x","ItemAdditionalFields":{"KeY":"v"}}]})",
         PosProtocol::v4,
         R"({"items":[{"gtin":null,"labels":null,"name":"x",)"
         R"("quantity":null,"totalAmount":null,"unitPrice":null,)"
         R"("itemAdditionalFields":{"KeY":"v"}}]})"},
        {"options read", R"({"options":{"omitQRCodeGen":1,"omitTextualRepresentation":"0"}})", PosProtocol::v3,
         R"({"options":{"omitQRCodeGen":"1","omitTextualRepresentation":"0"}})"},
        {"empty options", R"({"options":""})", PosProtocol::v3, R"({"options":null})"},
    };
    expectValues(cases);
}

TEST(RequestParsingParse, DateTimeValues)
{
    // A time without an offset stays local and is written without "Z". One with an offset is
    // turned into UTC: 10:20:30+0200 becomes 08:20:30Z. Fractions are scaled by their place, so .5
    // means 500 milliseconds, and cut after six digits: .1234567 gives .123456, where rounding
    // would give .123457. Three digits are written unless there are microseconds to show.
    const std::vector<ValueCase> cases = {
        {"blank separator read as local time", R"({"dateAndTimeOfIssue":"2024-05-01 10:20:30"})", PosProtocol::v3,
         R"({"dateAndTimeOfIssue":"2024-05-01T10:20:30.000"})"},
        {"offset read as the UTC instant", R"({"dateAndTimeOfIssue":"2024-05-01T10:20:30+0200"})", PosProtocol::v3,
         R"({"dateAndTimeOfIssue":"2024-05-01T08:20:30.000Z"})"},
        {"short fraction scaled", R"({"dateAndTimeOfIssue":"2024-05-01T10:20:30.5"})", PosProtocol::v3,
         R"({"dateAndTimeOfIssue":"2024-05-01T10:20:30.500"})"},
        {"digits beyond microseconds ignored", R"({"dateAndTimeOfIssue":"2024-05-01T10:20:30.1234567Z"})",
         PosProtocol::v3, R"({"dateAndTimeOfIssue":"2024-05-01T10:20:30.123456Z"})"},
        {"referent date trimmed", R"({"referentDocumentDT":" 2024-05-01 10:20:30 "})", PosProtocol::v3,
         R"({"referentDocumentDT":"2024-05-01T10:20:30.000"})"},
        {"supply date alone", R"({"dateOfSupply":"2024-05-01"})", PosProtocol::v4,
         R"({"dateOfSupply":"2024-05-01T00:00:00.000"})"},
        {"supply time without seconds", R"({"dateOfSupply":"2024-05-01 10:20"})", PosProtocol::v4,
         R"({"dateOfSupply":"2024-05-01T10:20:00.000"})"},
    };
    expectValues(cases);
}

TEST(RequestParsingParse, IssueTimeDefaultsToTheLocalClock)
{
    struct Case {
        const char* name;
        // In UTC; the expected text is the same moment in local time.
        DateTime now;
        const char* body;
        const char* expected;
    };
    // Only an absent key takes the clock's time. A key that is there with null or an empty text
    // stays null, and a wrong-case key counts as there, so presence has to be judged on the folded
    // keys. The local offset follows the date: two hours in May, one in January, which carries
    // 23:30 on the 15th over to 00:30 on the 16th.
    const Case cases[] = {
        {"missing, summer time", DateTime::fromFields(2024, 5, 1, 8, 20, 30, 123456, true), "{}",
         R"("2024-05-01T10:20:30.123456")"},
        {"missing, winter time across midnight", DateTime::fromFields(2024, 1, 15, 23, 30, 0, 0, true), "{}",
         R"("2024-01-16T00:30:00.000")"},
        {"null", DateTime::fromFields(2024, 5, 1, 8, 0, 0, 0, true), R"({"dateAndTimeOfIssue":null})", "null"},
        {"empty text", DateTime::fromFields(2024, 5, 1, 8, 0, 0, 0, true), R"({"dateAndTimeOfIssue":""})", "null"},
        {"wrong-case key counts as present", DateTime::fromFields(2024, 5, 1, 8, 0, 0, 0, true),
         R"({"DateAndTimeOfIssue":"2023-02-03T04:05:06"})", R"("2023-02-03T04:05:06.000")"},
        {"wrong-case key with null", DateTime::fromFields(2024, 5, 1, 8, 0, 0, 0, true),
         R"({"DATEANDTIMEOFISSUE":null})", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FixedClock clock(c.now);
        const InvoiceRequest request = InvoiceRequest::parse(parsed(c.body), PosProtocol::v3, clock);
        // Compares the written JSON, so an expected time carries its quotes and a bare null means
        // the JSON null.
        EXPECT_EQ(json::write(request.toJson().at("dateAndTimeOfIssue")), c.expected);
    }
}

TEST(RequestParsingParse, V3RequestsDropMalformedV4Fields)
{
    // Being v3 does not discard these fields as such: a well-formed value is read, and only a
    // malformed one becomes null. Each field is judged alone, so the item keeps
    // unitPriceTaxExcluded as 2.0 while its bad taxableAmount and additional fields are dropped.
    // The supply date with a blank shows that normalising applies under v3 too: 10:20+02:00 is
    // read as 08:20 UTC.
    const std::vector<ValueCase> cases = {
        {"category out of range", R"({"invoiceCategory":9})", PosProtocol::v3, R"({"invoiceCategory":null})"},
        {"category of a wrong type", R"({"invoiceCategory":true})", PosProtocol::v3, R"({"invoiceCategory":null})"},
        {"category name kept", R"({"invoiceCategory":"b2b"})", PosProtocol::v3, R"({"invoiceCategory":1})"},
        {"category name with blanks kept", R"({"invoiceCategory":" B2B "})", PosProtocol::v3,
         R"({"invoiceCategory":1})"},
        {"function unknown", R"({"documentFunction":"x"})", PosProtocol::v3, R"({"documentFunction":null})"},
        {"function name kept", R"({"documentFunction":"creditnote"})", PosProtocol::v3, R"({"documentFunction":1})"},
        {"supply date in another form", R"({"dateOfSupply":"01.05.2024"})", PosProtocol::v3,
         R"({"dateOfSupply":null})"},
        {"supply date a number", R"({"dateOfSupply":5})", PosProtocol::v3, R"({"dateOfSupply":null})"},
        {"supply date with a blank kept", R"({"dateOfSupply":"2024-05-01 10:20+02:00"})", PosProtocol::v3,
         R"({"dateOfSupply":"2024-05-01T08:20:00.000Z"})"},
        {"additional fields not texts", R"({"invoiceAdditionalFields":{"a":1}})", PosProtocol::v3,
         R"({"invoiceAdditionalFields":null})"},
        {"additional fields kept", R"({"invoiceAdditionalFields":{"KeY":"v"}})", PosProtocol::v3,
         R"({"invoiceAdditionalFields":{"KeY":"v"}})"},
        {"item fields",
         R"({"items":[{"name":"x","unitPriceTaxExcluded":2,)"
         R"("taxableAmount":"y","itemAdditionalFields":[]}]})",
         PosProtocol::v3,
         R"({"items":[{"gtin":null,"labels":null,"name":"x",)"
         R"("quantity":null,"totalAmount":null,"unitPrice":null,)"
         R"("unitPriceTaxExcluded":2.0}]})"},
        {"payment fields", R"({"payment":[{"amount":1,"paymentAdditionalFields":5}]})", PosProtocol::v3,
         R"({"payment":[{"amount":1.0,"paymentType":null}]})"},
        {"v4 keeps what v3 keeps", R"({"invoiceCategory":"G2G","dateOfSupply":"2024-05-01"})", PosProtocol::v4,
         R"({"invoiceCategory":5,"dateOfSupply":"2024-05-01T00:00:00.000"})"},
    };
    expectValues(cases);
}

TEST(RequestParsingParse, EveryNameTheChecksAdmitIsRead)
{
    // The checks and the reader must agree on the spellings they accept; otherwise a body could
    // pass the checks and still fail in the reader. Whatever the spelling, the types come back
    // under one canonical name, "mobile_money" and code 6 both as MobileMoney. Category and
    // function come back as codes. Blanks around a function name are ignored by both sides, which
    // does not hold for invoice and transaction types.
    const std::vector<ValueCase> cases = {
        {"Normal", R"({"invoiceType":"Normal"})", PosProtocol::v3, R"({"invoiceType":"Normal"})"},
        {"PROFORMA", R"({"invoiceType":"PROFORMA"})", PosProtocol::v3, R"({"invoiceType":"Proforma"})"},
        {"copy", R"({"invoiceType":"copy"})", PosProtocol::v3, R"({"invoiceType":"Copy"})"},
        {"Training", R"({"invoiceType":"Training"})", PosProtocol::v3, R"({"invoiceType":"Training"})"},
        {"code 4", R"({"invoiceType":4})", PosProtocol::v3, R"({"invoiceType":"Advance"})"},
        {"SALE", R"({"transactionType":"SALE"})", PosProtocol::v3, R"({"transactionType":"Sale"})"},
        {"code 1", R"({"transactionType":1})", PosProtocol::v3, R"({"transactionType":"Refund"})"},
        {"payment names",
         R"({"payment":[{"paymentType":"other"},{"paymentType":"Cash"},)"
         R"({"paymentType":"CARD"},{"paymentType":"check"},)"
         R"({"paymentType":"wiretransfer"},{"paymentType":"Wire_Transfer"},{"paymentType":"voucher"},)"
         R"({"paymentType":"MobileMoney"},{"paymentType":"mobile_money"},)"
         R"({"paymentType":0},{"paymentType":6}]})",
         PosProtocol::v3,
         R"({"payment":[{"amount":null,"paymentType":"Other"},{"amount":null,"paymentType":"Cash"},)"
         R"({"amount":null,"paymentType":"Card"},{"amount":null,"paymentType":"Check"},)"
         R"({"amount":null,"paymentType":"WireTransfer"},{"amount":null,"paymentType":"WireTransfer"},)"
         R"({"amount":null,"paymentType":"Voucher"},{"amount":null,"paymentType":"MobileMoney"},)"
         R"({"amount":null,"paymentType":"MobileMoney"},{"amount":null,"paymentType":"Other"},)"
         R"({"amount":null,"paymentType":"MobileMoney"}]})"},
        {"v4 names", R"({"invoiceCategory":"g2b","documentFunction":" ReplacementInvoice "})", PosProtocol::v4,
         R"({"invoiceCategory":4,"documentFunction":3})"},
    };
    expectValues(cases);
}

TEST(RequestParsingParse, TypeNamesWithBlanksFailInTheReader)
{
    // These names pass the checks, which ignore the blanks, but the reader takes the text as it
    // stands. The result is an ArgumentError instead of a fault list. The message quotes the value
    // unchanged, hence two blanks after the colon: one belongs to the message, the other to the
    // value.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"invoiceType":" Normal "})", "Invalid invoice type value:  Normal "},
        {R"({"transactionType":" sale"})", "Invalid transaction type value:  sale"},
    };
    for (const auto& [body, message] : cases) {
        try {
            parseBody(parsed(body));
            ADD_FAILURE() << body << ": no ArgumentError";
        } catch (const ArgumentError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// ---- request ids ----

TEST(RequestParsingRequestId, ThirtyTwoCapitalsAndDigits)
{
    for (int i = 0; i < 200; ++i) {
        const std::string id = generateRequestId();
        // The pattern has to cover the whole id, so a longer one fails as well as one with a small
        // letter.
        EXPECT_TRUE(matchesWhole(id, "[A-Z0-9]{32}")) << id;
    }
    // Two uniform draws agree with a chance of 1 in 36 to the power of 32, so an equal pair means
    // that the generator repeats itself.
    EXPECT_NE(generateRequestId(), generateRequestId());
}

TEST(RequestParsingRequestId, EveryCharacterEquallyLikely)
{
    // A draw taken modulo 36 without rejection favours A to D by 8/7 and lifts this
    // statistic above 1000; a uniform draw stays near 35 (over 100 has odds below 1e-7).
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<long, 36> counts{};
    // Makes 640000 characters. The statistic of a skewed draw grows in proportion to their number,
    // so far fewer ids could let a skew slip under the bound.
    const int ids = 20000;
    for (int i = 0; i < ids; ++i)
        for (char c : generateRequestId())
            ++counts.at(alphabet.find(c));
    // The count each character would have in a perfectly even draw, about 17778. A byte taken
    // modulo 36 misses this because 256 = 7 * 36 + 4: the first four characters get eight byte
    // values each, the others seven.
    const double expected = ids * 32.0 / 36.0;
    double chiSquare = 0;
    for (long n : counts)
        chiSquare += (n - expected) * (n - expected) / expected;
    EXPECT_LT(chiSquare, 100.0);
}
