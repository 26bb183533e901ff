/*
 * Checks how a POS of the legacy generation is served, from the translation of its keys and error
 * codes up to whole HTTP calls for signing, look-up, PIN, status and configuration. The first
 * tests call the key mapper and the invoice reader directly; the rest send bodies through
 * PosApiRoad and compare status, content type and body text. The signing tests start from a
 * configured device with its PIN entered and vary one valid sale, then look at the stored records
 * and the card's counters to see what a call left behind. The guard, PIN and status tests bring
 * the device to the state they need themselves, so the order of set-up and calls inside them
 * matters.
 */
#include "PosApiRoad.h"

#include "base/Text.h"
#include "server/legacy/V2ErrorKeys.h"
#include "server/legacy/V2InvoiceController.h"
#include "server/legacy/V2InvoiceRequestReader.h"

#include <QDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::Answer;
using test::expectAnswer;
using test::FiscalRoad;
using test::PosApiRoad;

constexpr const char* kJson = "application/json; charset=utf-8";

// A sale of a POS of the legacy generation: PascalCase keys, short keys, the hash of the
// POS's own invoice, one cash payment over the items.
Json legacySale(const std::string& hash = "POS7-000123")
{
    // The two items give quantity once as a number and once as text, so a signed sale exercises
    // both readings. The totals 100.2 and 0.1 are chosen because their sum is not exact in
    // doubles; the tests expect a payment of 100.3. Changing these amounts also changes what the
    // card limit test relies on.
    return Json{
        {"DateAndTimeOfIssue", "2024-05-01T10:20:30.000+02:00"},
        {"Cashier", "Радник 1"},
        {"BD", nullptr},
        {"IT", "Normal"},
        {"TT", "Sale"},
        {"PaymentType", "Cash"},
        {"InvoiceNumber", "POS7/123"},
        {"Hash", hash},
        {"Options", Json{{"OmitQRCodeGen", "1"}, {"OmitTextualRepresentation", "0"}}},
        {"Items",
         Json::array({Json{{"GTIN", "12345678"},
                           {"Name", "Хлеб"},
                           {"Quantity", 2},
                           {"UnitPrice", 50.1},
                           {"Labels", Json::array({"Ђ"})},
                           {"TotalAmount", 100.2}},
                      Json{{"Name", "Со"},
                           {"Quantity", "1"},
                           {"UnitPrice", 0.1},
                           {"Labels", Json::array({"A"})},
                           {"TotalAmount", 0.1}}})},
    };
}

// The sale with one key set (a null value removes it), or one key of its first item.
Json with(Json body, const std::string& key, const Json& value)
{
    // Null means removal here, so this helper cannot send an explicit null. The body is taken by
    // value: the caller's sale stays as it was and calls can be nested to change several keys.
    if (value.is_null())
        body.erase(key);
    else
        body[key] = value;
    return body;
}
Json withItem(Json body, const std::string& key, const Json& value)
{
    // Unlike with(), a null value would be stored as null and not remove the key. Only item 0 is
    // touched, which is why the expected fault keys below name Items[0].
    body["Items"][0][key] = value;
    return body;
}

std::string legacyError(const Json& modelState, const std::string& message = "The request is invalid.")
{
    return json::write(Json{{"Message", message}, {"ModelState", modelState}});
}

Answer legacyFault(int status, const Json& modelState)
{
    // Uses the default message, so a fault with another message needs legacyError() directly.
    return {status, kJson, std::nullopt, legacyError(modelState)};
}

// --- Keys and reading.

TEST(V2ErrorKeysTest, CurrentKeysBecomeLegacyKeysWithTheirLegacyCodes)
{
    // The legacy invoice has a single payment type, so the payment list as a whole and the type of
    // its first entry both land on invoice.PaymentType, while the amount keeps its indexed path. A
    // key that already has the invoice prefix must not get it twice, and an empty segment, as in
    // "a..b", survives the mapping.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"invoice.Cashier", "invoice.Cashier"},
        {"payment", "invoice.PaymentType"},
        {"payment[0].paymentType", "invoice.PaymentType"},
        {"payment[0].amount", "invoice.Payment[0].Amount"},
        {"invoiceType", "invoice.IT"},
        {"transactionType", "invoice.TT"},
        {"buyerId", "invoice.BD"},
        {"buyerCostCenterId", "invoice.BuyerCostCenterId"},
        {"items[3].gtin", "invoice.Items[3].GTIN"},
        {"items[0].labels[1]", "invoice.Items[0].Labels[1]"},
        {"a..b", "invoice.A..B"},
    };
    for (const auto& [key, legacy] : keys)
        EXPECT_EQ(V2ErrorKeys::keyFor(key), legacy) << key;

    ModelState state;
    // Codes are translated by key and then merged. The 2800 on payment becomes 2805, equals the
    // 2805 added next and the translated one from payment[0].paymentType, and so appears once. For
    // a quantity 2805 turns into 2806 while 2804 stays, but for a name 2805 is kept. Keys come out
    // in the order in which they first appeared.
    state.add("payment", "2800");
    state.add("payment", "2805");
    state.add("invoiceType", "2800");
    state.add("items[0].quantity", "2805");
    state.add("items[0].quantity", "2804");
    state.add("payment[0].paymentType", "2800");
    state.add("items[0].name", "2805");
    EXPECT_EQ(json::write(V2ErrorKeys::map(state)),
              R"({"invoice.PaymentType":["2805"],"invoice.IT":["2805"],)"
              R"("invoice.Items[0].Quantity":["2806","2804"],"invoice.Items[0].Name":["2805"]})");
}

TEST(V2InvoiceRequestReaderTest, ReadsTypesByNameOrNumberAndPaysTheItemsTotal)
{
    struct Case {
        const char* label;
        Json it, tt, paymentType;
        std::optional<InvoiceType> invoiceType;
        std::optional<TransactionType> transactionType;
        std::optional<PaymentType> payment;
    };
    // Names match in any letter case, and numbers may come as text with blanks around them.
    // Fractions are cut, not rounded: 1.7 reads as 1 (proforma), 0.9 as 0 (sale) and "2.5" as 2
    // (card). A value that fits nothing leaves the field empty instead of falling back to a
    // default; true is not taken as 1.
    const std::vector<Case> cases = {
        {"names", "Training", 1, "wire_transfer", InvoiceType::training, TransactionType::refund,
         PaymentType::wireTransfer},
        {"any case", "ADVANCE", "REFUND", "MobileMoney", InvoiceType::advance, TransactionType::refund,
         PaymentType::mobileMoney},
        {"numbers in text", " 2 ", "0", "6", InvoiceType::copy, TransactionType::sale, PaymentType::mobileMoney},
        {"fractions cut", 1.7, 0.9, "2.5", InvoiceType::proforma, TransactionType::sale, PaymentType::card},
        {"out of range or unknown", 5, "Bogus", 7, std::nullopt, std::nullopt, std::nullopt},
        {"other kinds", Json::object(), true, Json::array(), std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        Json body = legacySale();
        body["IT"] = c.it;
        body["TT"] = c.tt;
        body["PaymentType"] = c.paymentType;
        const InvoiceRequest request = V2InvoiceRequestReader::read(body);
        EXPECT_EQ(request.invoiceType, c.invoiceType) << c.label;
        EXPECT_EQ(request.transactionType, c.transactionType) << c.label;
        // Without a readable type the reader gives no payment list at all, rather than a payment
        // lacking its type. The amount checks below would have nothing to look at, so the case
        // ends here.
        if (!c.payment) {
            EXPECT_FALSE(request.payment) << c.label;
            continue;
        }
        // This must be an ASSERT, since front() on a missing or empty list is undefined. It also
        // ends the whole test, so later cases do not run after a failure here.
        ASSERT_TRUE(request.payment && request.payment->size() == 1) << c.label;
        EXPECT_EQ(request.payment->front().paymentType, c.payment) << c.label;
        // 100.2 + 0.1 is 100.30000000000001 in doubles: the payment is the rounded total.
        EXPECT_EQ(request.payment->front().amount, 100.3) << c.label;
    }
}

TEST(V2InvoiceRequestReaderTest, ReadsTheRestOfTheInvoiceAsTheFiscalCoreKnowsIt)
{
    Json body = legacySale();
    // Labels that are not text are still read as text: 10 becomes "10", null an empty string and
    // true "true". Null keeps its place in the list, so the label indexes in fault keys stay those
    // of the POS.
    body["Items"][1]["Labels"] = Json::array({10, nullptr, true});
    body["items"] = "ignored: the exact spelling came first";
    // Were this empty object taken instead of "Options", the QR code flag checked below would be
    // lost.
    body["options"] = Json::object();
    const InvoiceRequest request = V2InvoiceRequestReader::read(body);
    // The request carries the v3 protocol although it was read from a legacy body.
    EXPECT_EQ(request.protocol, PosProtocol::v3);
    EXPECT_EQ(request.cashier, "Радник 1");
    EXPECT_EQ(request.buyerId, std::nullopt);
    EXPECT_EQ(request.invoiceNumber, "POS7/123");
    // The zone is applied, not dropped: 10:20:30 at +02:00 is the same instant as 08:20:30 UTC.
    EXPECT_EQ(request.dateAndTimeOfIssue, DateTime::parse("2024-05-01T08:20:30Z"));
    ASSERT_TRUE(request.options);
    EXPECT_TRUE(request.options->omitsQRCode());
    EXPECT_FALSE(request.options->omitsTextualRepresentation());
    ASSERT_TRUE(request.items && request.items->size() == 2);
    const InvoiceItem& bread = (*request.items)[0];
    EXPECT_EQ(bread.gtin, "12345678");
    EXPECT_EQ(bread.name, "Хлеб");
    EXPECT_EQ(bread.quantity, 2.0);
    EXPECT_EQ(bread.unitPrice, 50.1);
    EXPECT_EQ(bread.totalAmount, 100.2);
    EXPECT_EQ(bread.labels, std::vector<std::string>{"Ђ"});
    EXPECT_EQ((*request.items)[1].quantity, 1.0);
    EXPECT_EQ((*request.items)[1].labels, (std::vector<std::string>{"10", "", "true"}));
}

// --- Signing.

class LegacySignTest : public ::testing::Test {
protected:
    // Configuration and PIN come first because signing is refused without them; LegacyGuardTest
    // covers those refusals.
    void SetUp() override { api.road.configureAndEnterPin(); }

    http::Response sign(const Json& body) { return sign(json::write(body)); }
    // Sends the text as it stands, which lets the fault table post empty and malformed bodies that
    // a Json value could not express.
    http::Response sign(const std::string& body) { return api.call("POST", "/api/sign/signinvoice", {}, body); }
    http::Response fetch(const Json& body)
    {
        return api.call("POST", "/api/sign/getsignedinvoice", {}, json::write(body));
    }

    // The stored result of a request id in its legacy form, with the hash.
    std::string storedLegacy(const std::string& requestId, const std::string& hash) const
    {
        // Expected answers are built from the record on disk, so a match ties the answer to what
        // was stored. It says little about the legacy form itself, which is why the first signing
        // test also checks single fields.
        return json::write(SignedInvoiceRecord::fromJson(api.storedRecord(requestId)).result.toLegacyJson(hash));
    }
    // QDir lists by name unless told otherwise, so tests may compare the list in order.
    QStringList storedNames() const { return QDir(api.road.folder(DataType::response)).entryList(QDir::Files); }
    std::int32_t cardCounter() const { return api.road.card->state().totalCounter; }

    PosApiRoad api;
};

TEST_F(LegacySignTest, SignedInvoiceIsAnsweredInTheLegacyFormAndFoundByItsHash)
{
    const http::Response signedAnswer = sign(legacySale("POS7-000123"));
    const std::string id = v2RequestId("POS7-000123");
    // The id is "V2-" followed by the bytes of the hash in upper-case hexadecimal: P is 50, O is
    // 4F, S is 53, 7 is 37. Hashes that differ only in case therefore get different ids, and
    // characters with a meaning in paths do not reach the file name.
    EXPECT_EQ(id, "V2-504F53372D303030313233");
    expectAnswer(signedAnswer, {200, kJson, std::nullopt, storedLegacy(id, "POS7-000123")}, "signed");
    const Json answered = *json::tryParse(signedAnswer.body);
    const std::string uid = test::cardKeys().identity.uid;
    // The trailing 1 is the counter of the first invoice signed by this card.
    EXPECT_EQ(answered["IN"], uid + "-" + uid + "-1");
    EXPECT_EQ(answered["TotalAmount"], 100.3);
    EXPECT_EQ(answered["Hash"], "POS7-000123");
    EXPECT_TRUE(answered["VerificationQRCode"].is_null()) << "the POS asked for no QR code";
    EXPECT_NE(answered["Journal"].get<std::string>(), "");
    // The time of the card's signature, with its zone.
    EXPECT_TRUE(matchesWhole(answered["DT"].get<std::string>(), R"(\d{4}-\d\d-\d\dT[\d:.]+(Z|[+-]\d\d:\d\d))"))
        << answered["DT"];

    struct Case {
        const char* label;
        Json body;
        std::string expected;
    };
    // A look-up that finds nothing is a 200 with the JSON text null, not a fault, and that holds
    // for malformed requests too. The hash must match in full and in case. The key "GI" is also
    // matched exactly, whereas the keys of an invoice are accepted in other letter cases.
    const std::vector<Case> cases = {
        {"by its hash", Json{{"GI", "POS7-000123"}}, signedAnswer.body},
        {"a part of the hash", Json{{"GI", "POS7-00012"}}, "null"},
        {"the hash in other case", Json{{"GI", "pos7-000123"}}, "null"},
        {"a hash never signed", Json{{"GI", "POS7-999"}}, "null"},
        {"empty", Json{{"GI", ""}}, "null"},
        {"key in other case", Json{{"gi", "POS7-000123"}}, "null"},
        {"no key", Json::object(), "null"},
        {"a path", Json{{"GI", "../" + uid}}, "null"},
        {"over-long", Json{{"GI", std::string(5000, 'A')}}, "null"},
    };
    for (const Case& c : cases)
        expectAnswer(fetch(c.body), {200, kJson, std::nullopt, c.expected}, c.label);
    expectAnswer(api.call("POST", "/api/sign/getsignedinvoice", {}, "not json"), {200, kJson, std::nullopt, "null"},
                 "not json");
}

TEST_F(LegacySignTest, HashOrItsAbsenceDecidesTheIdAndTheEchoedHash)
{
    struct Case {
        const char* label;
        Json hash; // null: no "Hash" key
        std::optional<std::string> echoed;
    };
    // A missing hash and an empty one both lead to a generated id, but the empty one is echoed as
    // an empty string. A number is ignored as if no hash had been sent, while a number for the
    // cashier is refused with 2806.
    const std::vector<Case> cases = {
        {"no hash", nullptr, std::nullopt},
        {"empty hash", "", ""},
        {"a number", 123, std::nullopt},
    };
    for (const Case& c : cases) {
        const http::Response answer = sign(with(legacySale(), "Hash", c.hash));
        ASSERT_EQ(answer.status, 200) << c.label << answer.body;
        const Json answered = *json::tryParse(answer.body);
        EXPECT_EQ(answered.contains("Hash"), c.echoed.has_value()) << c.label;
        if (c.echoed) {
            EXPECT_EQ(answered["Hash"], *c.echoed) << c.label;
        }
    }
    // Each stored under a generated id, none under a hash.
    const QStringList names = storedNames();
    // One file per case shows that sales without a usable hash do not collide with each other.
    EXPECT_EQ(names.size(), 3);
    for (const QString& name : names)
        EXPECT_TRUE(matchesWhole(name.toStdString(), "[A-Z0-9]{32}\\.json")) << name.toStdString();
    // The "hash" key in lower case is the same key.
    ASSERT_EQ(sign(with(with(legacySale(), "Hash", nullptr), "hash", "low")).status, 200);
    // The earlier null removed "Hash", so only the lower-case key can have supplied this id.
    EXPECT_TRUE(storedNames().contains(QString::fromStdString(v2RequestId("low") + ".json")));
}

TEST_F(LegacySignTest, RepeatedHashKeepsTheFirstRecordAndStoresTheRepeatBesideIt)
{
    const http::Response first = sign(legacySale("REPEAT-1"));
    ASSERT_EQ(first.status, 200) << first.body;
    // The repeat differs in an item name, so the answers of the two invoices cannot be mistaken
    // for each other in the look-up below.
    const http::Response second = sign(withItem(legacySale("REPEAT-1"), "Name", "Друго"));
    ASSERT_EQ(second.status, 200) << second.body;
    const std::string id = v2RequestId("REPEAT-1");
    const Json repeat = *json::tryParse(second.body);
    // The counter has moved on: the repeat was signed as a new invoice, not answered from the
    // first record.
    EXPECT_EQ(repeat["TotalCounter"], 2);
    // The suffixed name sorts first because "-" comes before "." in character order.
    EXPECT_EQ(storedNames(),
              QStringList({QString::fromStdString(id + "-2.json"), QString::fromStdString(id + ".json")}));
    // Read back only after the second signing, so this fails if the repeat had overwritten the
    // first record.
    expectAnswer(first, {200, kJson, std::nullopt, storedLegacy(id, "REPEAT-1")}, "first kept");
    expectAnswer(second, {200, kJson, std::nullopt, storedLegacy(id + "-2", "REPEAT-1")}, "repeat beside it");
    expectAnswer(fetch(Json{{"GI", "REPEAT-1"}}), {200, kJson, std::nullopt, first.body}, "look-up");
}

TEST_F(LegacySignTest, FaultsAreAnsweredInTheLegacyFormAndNothingIsSigned)
{
    struct Case {
        const char* label;
        std::string body;
        Json modelState;
    };
    // The starting sale is valid, so each fault reported below comes from what its case changes.
    const Json sale = legacySale();
    const auto body = [](const Json& j) { return json::write(j); };
    // A body that is empty or no JSON object is reported under "Body", without the invoice prefix.
    // Other faults use the legacy spelling of the key, even where the POS wrote it differently, as
    // with omitqrcodegen. Limits are tested just past the edge: 33 characters for a hash, 16 for a
    // cost center, 51 for a referent document. The last two cases show that faults are collected,
    // not cut off at the first: several reading faults come together, and a bad hash is reported
    // ahead of the validation faults.
    const std::vector<Case> cases = {
        {"empty body", "", Json{{"Body", {"2800"}}}},
        {"not json", "{", Json{{"Body", {"2806"}}}},
        {"not an object", "[]", Json{{"Body", {"2806"}}}},
        {"hash of 33", body(with(sale, "Hash", std::string(33, 'h'))), Json{{"invoice.Hash", {"2803"}}}},
        {"hash with a slash", body(with(sale, "Hash", "a/b")), Json{{"invoice.Hash", {"2806"}}}},
        {"hash with dots", body(with(sale, "Hash", "..")), Json{{"invoice.Hash", {"2806"}}}},
        {"hash of another script", body(with(sale, "Hash", "хеш")), Json{{"invoice.Hash", {"2806"}}}},
        {"no payment type", body(with(sale, "PaymentType", nullptr)), Json{{"invoice.PaymentType", {"2805"}}}},
        {"unknown invoice type", body(with(sale, "IT", "Bogus")), Json{{"invoice.IT", {"2805"}}}},
        {"quantity no number", body(withItem(sale, "Quantity", "two")), Json{{"invoice.Items[0].Quantity", {"2806"}}}},
        {"quantity of four decimals", body(withItem(sale, "Quantity", 1.0005)),
         Json{{"invoice.Items[0].Quantity", {"2806"}}}},
        {"discount of three decimals", body(withItem(sale, "Discount", 1.005)),
         Json{{"invoice.Items[0].Discount", {"2806"}}}},
        {"discount out of range", body(withItem(sale, "Discount", 1e13)),
         Json{{"invoice.Items[0].Discount", {"2804"}}}},
        {"cost center of 16", body(with(sale, "BuyerCostCenterId", std::string(16, '7'))),
         Json{{"invoice.BuyerCostCenterId", {"2803"}}}},
        {"referent document of 51", body(with(sale, "ReferentDocumentNumber", std::string(51, 'R'))),
         Json{{"invoice.ReferentDocumentNumber", {"2803"}}}},
        {"texts of other kinds", body(with(with(sale, "Cashier", 5), "BD", Json::array())),
         Json{{"invoice.Cashier", {"2806"}}, {"invoice.BD", {"2806"}}}},
        {"items not a list", body(with(sale, "Items", "bread")), Json{{"invoice.Items", {"2806"}}}},
        {"an item not an object", body(with(sale, "Items", Json::array({1}))), Json{{"invoice.Items[0]", {"2806"}}}},
        {"labels not a list", body(withItem(sale, "Labels", "A")), Json{{"invoice.Items[0].Labels", {"2806"}}}},
        {"a label that is a list", body(withItem(sale, "Labels", Json::array({"A", Json::array()}))),
         Json{{"invoice.Items[0].Labels[1]", {"2806"}}}},
        {"an unknown label", body(withItem(sale, "Labels", Json::array({"Q"}))),
         Json{{"invoice.Items[0].Labels[0]", {"2310"}}}},
        {"issue time no date", body(with(sale, "DateAndTimeOfIssue", "yesterday")),
         Json{{"invoice.DateAndTimeOfIssue", {"2804"}}}},
        {"options not an object", body(with(sale, "Options", "1")), Json{{"invoice.Options", {"2806"}}}},
        {"an option that is an object", body(with(sale, "Options", Json{{"omitqrcodegen", Json::object()}})),
         Json{{"invoice.Options.OmitQRCodeGen", {"2806"}}}},
        {"reading faults together",
         body(with(withItem(withItem(sale, "Quantity", "x"), "GTIN", 12345678), "Cashier", false)),
         Json{{"invoice.Items[0].Quantity", {"2806"}},
              {"invoice.Items[0].GTIN", {"2806"}},
              {"invoice.Cashier", {"2806"}}}},
        {"validation faults with the hash's", body(with(withItem(sale, "Name", ""), "Hash", "a b")),
         Json{{"invoice.Hash", {"2806"}}, {"invoice.Items[0].Name", {"2800", "2805"}}}},
    };
    for (const Case& c : cases)
        expectAnswer(sign(c.body), legacyFault(400, c.modelState), c.label);
    // All the cases share one device, so a single invoice wrongly signed or stored in any of them
    // would show here.
    EXPECT_EQ(cardCounter(), 0);
    EXPECT_TRUE(storedNames().isEmpty());
}

TEST_F(LegacySignTest, TrainingRefundByWireTransferIsSignedAsSuch)
{
    // Mixes the notations in one body: a name for the invoice type, a number for the transaction
    // type and an underscored payment name.
    Json body = legacySale("REFUND-1");
    body["IT"] = "Training";
    body["TT"] = 1;
    body["PaymentType"] = "wire_transfer";
    body["ReferentDocumentNumber"] = "ABCD1234-EFGH5678-1";
    const http::Response answer = sign(body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const SignedInvoiceRecord stored = SignedInvoiceRecord::fromJson(api.storedRecord(v2RequestId("REFUND-1")));
    EXPECT_EQ(stored.request.invoiceType, InvoiceType::training);
    EXPECT_EQ(stored.request.transactionType, TransactionType::refund);
    ASSERT_TRUE(stored.request.payment);
    EXPECT_EQ(stored.request.payment->front().paymentType, PaymentType::wireTransfer);
    // The card's own counter is checked as well, since the stored request alone would not show
    // what the card was asked to sign.
    EXPECT_EQ(api.road.card->transactionTypeCounter(3, 1), 1);
}

TEST_F(LegacySignTest, CardLimitIsAnsweredAsAnErrorWithoutHoldingLaterInvoices)
{
    // The limit is in ten-thousandths, so the sale of 100.3 counts as 1'003'000 against 10'000.
    // The later limit of 10'000'000'000 stands for 1'000'000.0 and leaves ample room.
    api.road.card->setLimit(10'000); // 1.0, below the sale's 100.3
    expectAnswer(sign(legacySale()), legacyFault(400, Json{{"Error", {"2330"}}}), "over the limit");
    // A refusal must leave no audit pending, in contrast to a successful signing, after which the
    // status test expects AuditRequired to be true.
    EXPECT_FALSE(api.road.env->auditRequired());
    api.road.card->setLimit(10'000'000'000);
    EXPECT_EQ(sign(legacySale()).status, 200);
}

TEST(LegacyGuardTest, DeviceThatCannotSignAnswersWithTheGuardsCode)
{
    struct Case {
        const char* label;
        std::function<void(PosApiRoad&)> prepare;
        Json modelState;
        Answer lookUp; // the look-up needs a complete environment, not the PIN
    };
    const Answer notConfigured = legacyFault(400, Json{{"Error", {"2400"}}});
    // A missing card is an Error, a missing PIN or an incomplete environment a Warning, yet all
    // are answered with 400 when signing. Without a PIN the look-up still works and merely finds
    // nothing. With an incomplete environment the two calls differ: signing reports 1300, the
    // look-up 2400.
    const std::vector<Case> cases = {
        {"no card", [](PosApiRoad&) {}, Json{{"Error", {"2400"}}}, notConfigured},
        {"no pin", [](PosApiRoad& api) { api.configured(); }, Json{{"Warning", {"1500"}}},
         {200, kJson, std::nullopt, "null"}},
        {"incomplete environment",
         [](PosApiRoad& api) {
             api.road.configureAndEnterPin();
             // Cleared after the full set-up, so the empty URL alone makes the environment
             // incomplete.
             api.road.env->environmentContext()->verificationUrl.clear();
         },
         Json{{"Warning", {"1300"}}}, notConfigured},
    };
    for (const Case& c : cases) {
        // A new device for each case, because prepare changes its state for good.
        PosApiRoad api;
        c.prepare(api);
        expectAnswer(api.call("POST", "/api/sign/signinvoice", {}, json::write(legacySale())),
                     legacyFault(400, c.modelState), c.label);
        expectAnswer(api.call("POST", "/api/sign/getsignedinvoice", {}, R"({"GI":"POS7-000123"})"), c.lookUp, c.label);
    }
}

// --- PIN, status, attention, configuration.

TEST(LegacyPinTest, AnswersTheCardsCodeUnderVpinGsc)
{
    struct Case {
        const char* label;
        std::string body;
        Answer expected;
        // The default does nothing, so only the locked card case has to name a step.
        std::function<void(FiscalRoad&)> prepare = [](FiscalRoad&) {};
    };
    const Answer entered{200, kJson, std::nullopt, R"({"VPIN_GSC":"0000"})"};
    // Two kinds of failure are kept apart. A well-formed PIN goes to the card, and its verdict
    // comes back with status 200, even for a wrong PIN or a locked card. A PIN that is not four
    // digits is refused with 400 and 2806, and one that is absent, empty or null with 2800. The
    // plain body 4711 is valid JSON but no object, so it counts as absent.
    const std::vector<Case> cases = {
        {"text", R"({"VPIN":"4711"})", entered},
        {"number", R"({"VPIN":4711})", entered},
        {"blanks around", R"({"VPIN":" 4711 "})", entered},
        {"wrong pin", R"({"VPIN":"1111"})", {200, kJson, std::nullopt, R"({"VPIN_GSC":"2100"})"}},
        {"locked card",
         R"({"VPIN":"4711"})",
         {200, kJson, std::nullopt, R"({"VPIN_GSC":"2210"})"},
         [](FiscalRoad& road) { road.card->lock(); }},
        {"five digits", R"({"VPIN":"47111"})", legacyFault(400, Json{{"VPIN", {"2806"}}})},
        {"a letter", R"({"VPIN":"47a1"})", legacyFault(400, Json{{"VPIN", {"2806"}}})},
        {"key in lower case", R"({"vpin":"4711"})", legacyFault(400, Json{{"VPIN", {"2800"}}})},
        {"empty pin", R"({"VPIN":""})", legacyFault(400, Json{{"VPIN", {"2800"}}})},
        {"null pin", R"({"VPIN":null})", legacyFault(400, Json{{"VPIN", {"2800"}}})},
        {"plain text", "4711", legacyFault(400, Json{{"VPIN", {"2800"}}})},
        {"empty body", "", legacyFault(400, Json{{"VPIN", {"2800"}}})},
    };
    for (const Case& c : cases) {
        // Built anew each time so that an entered PIN, a failed try or a lock does not carry over
        // into the next case.
        PosApiRoad api;
        api.configured();
        c.prepare(api.road);
        expectAnswer(api.call("POST", "/api/status/verifypin", {}, c.body), c.expected, c.label);
    }
}

TEST(LegacyPinTest, ThePinEnteredMakesTheCardReadyToSign)
{
    PosApiRoad api;
    api.configured();
    EXPECT_EQ(api.call("POST", "/api/status/verifypin", {}, R"({"VPIN":"4711"})").status, 200);
    EXPECT_TRUE(api.road.env->hasVerifiedPin());
    // Entering the PIN again when it is already verified gives the same success code and does no
    // harm to the signing that follows.
    expectAnswer(api.call("POST", "/api/status/verifypin", {}, R"({"VPIN":"4711"})"),
                 {200, kJson, std::nullopt, R"({"VPIN_GSC":"0000"})"}, "again");
    EXPECT_EQ(api.call("POST", "/api/sign/signinvoice", {}, json::write(legacySale())).status, 200);
}

TEST(LegacyStatusTest, SmallQueriesAnswerOnlyTheirExactWord)
{
    struct Case {
        const char* path;
        std::string body;
        Answer expected;
    };
    // A present but wrong word gives 2805, and a missing key, a null or a body that is no object
    // gives 2804. Both the key and the word are matched with their letter case.
    const std::vector<Case> cases = {
        {"/api/status/getstatus", R"({"GS":"status"})", legacyFault(400, Json{{"GS", {"2805"}}})},
        {"/api/status/getstatus", R"({"GS":"getstatus"})", legacyFault(400, Json{{"GS", {"2805"}}})},
        {"/api/status/getstatus", R"({"gs":"GetStatus"})", legacyFault(400, Json{{"GS", {"2804"}}})},
        {"/api/status/getstatus", "{}", legacyFault(400, Json{{"GS", {"2804"}}})},
        {"/api/status/getstatus", "", legacyFault(400, Json{{"GS", {"2804"}}})},
        {"/api/status/attention", R"({"ATT":"Attention"})", {200, kJson, std::nullopt, R"({"ATT_GSC":"0000"})"}},
        {"/api/status/attention", R"({"ATT":"attention"})", legacyFault(400, Json{{"ATT", {"2805"}}})},
        {"/api/status/attention", R"({"ATT":null})", legacyFault(400, Json{{"ATT", {"2804"}}})},
        {"/api/status/attention", "[]", legacyFault(400, Json{{"ATT", {"2804"}}})},
    };
    // Left unconfigured on purpose of the table: attention answers 0000 even on a device without a
    // card.
    PosApiRoad api;
    // The parentheses in the label are needed: they make a std::string first, since a char pointer
    // and a literal cannot be added.
    for (const Case& c : cases)
        expectAnswer(api.call("POST", c.path, {}, c.body), c.expected, c.path + (" " + c.body));
}

TEST(LegacyStatusTest, StatusIsTheStatusRecordInItsLegacyForm)
{
    PosApiRoad api;
    const auto status = [&api] {
        // The path is in mixed case here and in lower case elsewhere, so routes must match without
        // regard to case, unlike the keys in the body.
        const http::Response answer = api.call("POST", "/API/Status/GetStatus", {}, R"({"GS":"GetStatus"})");
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.headers.get("Content-Type"), kJson);
        Json body = *json::tryParse(answer.body);
        // The time differs on each run, so its form is checked here and the value then replaced by
        // a fixed text for the comparison of the whole body. An offset is required; a trailing Z
        // would fail.
        EXPECT_TRUE(matchesWhole(body["DT"].get<std::string>(), R"(\d{4}-\d\d-\d\dT[\d:.]+[+-]\d\d:\d\d)"))
            << body["DT"];
        body["DT"] = "<now>";
        return json::write(body);
    };
    // Must run before the device is configured: it expects the codes for missing set-up in both
    // lists and "n/a" for the secure element.
    EXPECT_EQ(status(),
              R"({"IsPinRequired":true,"AuditRequired":false,"DT":"<now>","LastInvoiceNumber":"",)"
              R"("ProtocolVersion":"1.0.0.0","SecureElementVersion":"n/a","HardwareVersion":"1.0.0.0",)"
              R"("SoftwareVersion":"3.0.0","DeviceSerialNumber":"01-0001-DEVICE42","Make":"Quenvik LLC",)"
              R"("Model":"Orvane","MSSC":["1300","2400","1500"],"GSC":["1300","2400","1500"]})");
    api.road.configureAndEnterPin();
    ASSERT_EQ(api.call("POST", "/api/sign/signinvoice", {}, json::write(legacySale())).status, 200);
    const std::string uid = test::cardKeys().identity.uid;
    // After one signing the two lists part: MSSC holds only 0000, while GSC holds 1400 alongside
    // AuditRequired being true. The last invoice number ends in 1, the card's first count.
    EXPECT_EQ(status(),
              R"({"IsPinRequired":false,"AuditRequired":true,"DT":"<now>","LastInvoiceNumber":")" + uid + "-" + uid
                  + R"(-1","ProtocolVersion":"1.0.0.0","SecureElementVersion":"3.2.5","HardwareVersion":"1.0.0.0",)"
                    R"("SoftwareVersion":"3.0.0","DeviceSerialNumber":"01-0001-DEVICE42","Make":"Quenvik LLC",)"
                    R"("Model":"Orvane","MSSC":["0000"],"GSC":["1400"]})");
}

TEST(LegacyStatusTest, ConfigurationNeedsAConfiguredDevice)
{
    PosApiRoad api;
    const http::Response unconfigured = api.call("GET", "/api/configuration/getconfiguration");
    // An unconfigured device answers 404 here, not the 400 of the other legacy faults, and the
    // body still has the legacy fault form.
    expectAnswer(unconfigured, legacyFault(404, Json{{"Configuration", {"2400"}}}), "unconfigured");
    api.configured();
    const std::string expected = json::write(api.road.env->getEnvironmentParameters().toLegacyJson(
        api.road.env->environmentContext()->taxRates.taxRateGroups));
    // The expected text is computed from the device's own parameters, so this check makes sure
    // that it really contains the tax rate group before it is used as the measure.
    EXPECT_NE(expected.find(R"("ActiveTaxRateGroup")"), std::string::npos) << expected;
    expectAnswer(api.call("GET", "/api/configuration/getconfiguration"), {200, kJson, std::nullopt, expected},
                 "configured");
    // Queries are POSTs and the configuration a GET: other methods find no route.
    EXPECT_EQ(api.call("POST", "/api/configuration/getconfiguration").status, 404);
    EXPECT_EQ(api.call("GET", "/api/status/getstatus").status, 404);
}

} // namespace
} // namespace orvane
