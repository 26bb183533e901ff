/*
 * Sends POS requests for PIN entry, status and invoices to a test device and compares the answers
 * with exact expected ones: status code, content type, request id and body text. A device starts
 * without a card; configured() gives it one, and configureAndEnterPin() also verifies the PIN, so
 * the setup a test picks decides which refusals it can meet. Invoice tests go on to compare
 * answers with the stored records, and refused ones must leave no stored response. Several tests
 * depend on order within one device, because signing, audits and saved rates change what the later
 * status answers show.
 */
#include "PosApiRoad.h"

#include "server/StatusCollector.h"
#include "support/SampleSale.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane {
namespace {

using test::Answer;
using test::errorBody;
using test::expectAnswer;
using test::FiscalRoad;
using test::HeaderList;
using test::PosApiRoad;
using test::runTask;

// Content types are compared as whole strings, charset included. The attention route is the
// exception in these tests: it answers with a bare "application/json".
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kV3 = "/api/v3";
constexpr const char* kV4 = "/api/v4";

// The sale of one item at 100.07 with the 10 % label, as a POS sends it.
const std::string kSaleBody = json::write(test::sampleSaleBody(100.07, "Ђ", test::SaleScript::cyrillic));

// --- PIN entry.

TEST(PinRouteTest, AnswersTheCodeAloneInTheFormOfTheBody)
{
    struct Case {
        const char* label;
        std::string body;
        Answer expected;
    };
    // An Answer lists the status, the content type, the request id (nullopt where none is
    // expected) and the body. A PIN sent as JSON is answered by the code as a JSON string, with
    // its quotes; a PIN sent as plain text gets the bare digits.
    const Answer pinOkJson{200, kJson, std::nullopt, "\"0100\""};
    const Answer pinOkPlain{200, kPlain, std::nullopt, "0100"};
    const Answer badFormatJson{422, kJson, std::nullopt, "\"2806\""};
    const Answer badFormatPlain{422, kPlain, std::nullopt, "2806"};
    // Blanks around the PIN are dropped, also inside an object value, and a JSON number is
    // accepted. What remains must be digits, and five are too many: such input gives 422 and 2806,
    // as do a null, a missing key and an empty body. A well-formed PIN that the card rejects gives
    // 400 and 2100 instead. An empty body is answered as plain text.
    const std::vector<Case> cases = {
        {"object", R"({"pin":"4711"})", pinOkJson},
        {"capital key", R"({"PIN":"4711"})", pinOkJson},
        {"number under pin", R"({"pin":4711})", pinOkJson},
        {"json string", R"("4711")", pinOkJson},
        {"plain text", "4711", pinOkPlain},
        {"blanks around", " 4711\t\n", pinOkPlain},
        {"blanks inside the object value", R"({"pin":" 4711 "})", pinOkJson},
        {"letter", "47a1", badFormatPlain},
        {"letter in object", R"({"pin":"47a1"})", badFormatJson},
        {"five digits", "47111", badFormatPlain},
        {"empty body", "", badFormatPlain},
        {"null pin", R"({"pin":null})", badFormatJson},
        {"no pin key", R"({"code":"4711"})", badFormatJson},
        {"wrong pin", "1111", {400, kPlain, std::nullopt, "2100"}},
        {"wrong pin in object", R"({"pin":"1111"})", {400, kJson, std::nullopt, "\"2100\""}},
    };
    for (const Case& c : cases) {
        // Each row gets a device of its own, so neither a verified PIN nor a wrong try carries
        // over to the next row.
        PosApiRoad api;
        api.configured();
        expectAnswer(api.call("POST", std::string(kV3) + "/pin", {}, c.body), c.expected, c.label);
    }
}

TEST(PinRouteTest, TheSamePinAgainOnAVerifiedCardIsStillPinOk)
{
    PosApiRoad api;
    api.configured();
    const Answer pinOk{200, kJson, std::nullopt, "\"0100\""};
    expectAnswer(api.call("POST", std::string(kV4) + "/pin", {}, R"({"pin":"4711"})"), pinOk, "first");
    // Shows that the second call really meets a card whose PIN is already verified, which is the
    // case under test.
    EXPECT_TRUE(api.road.env->hasVerifiedPin());
    expectAnswer(api.call("POST", std::string(kV4) + "/pin", {}, R"({"pin":"4711"})"), pinOk, "again");
}

// configured() is left out on purpose of the case: the PIN is the right one, yet without a card
// the answer is 400 with 1300.
TEST(PinRouteTest, WithoutACardThePinIsRefusedWithSecureElementNotPresent)
{
    PosApiRoad api;
    expectAnswer(api.call("POST", std::string(kV3) + "/pin", {}, "4711"), {400, kPlain, std::nullopt, "1300"},
                 "no card");
}

// --- Status, attention, environment parameters.

// The body with the value of "sdcDateTime" (the time of the call) replaced by "<now>";
// the value itself must be a local ISO 8601 time without zone offset.
std::string withoutCallTime(const std::string& body)
{
    // The group holds the value without its quotes, so the replacement below leaves the key and
    // the quotes in place. The patterns are static and thus built once, as the helper runs for
    // many bodies.
    static const QRegularExpression time(QStringLiteral(R"re("sdcDateTime":"([^"]*)")re"));
    const QString text = QString::fromStdString(body);
    const QRegularExpressionMatch found = time.match(text);
    EXPECT_TRUE(found.hasMatch()) << body;
    // The fraction is optional and has one to six digits. Because the pattern is anchored at both
    // ends, a trailing "Z" or "+02:00" makes the check fail.
    static const QRegularExpression iso(QStringLiteral(R"re(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,6})?$)re"));
    EXPECT_TRUE(iso.match(found.captured(1)).hasMatch()) << found.captured(1).toStdString();
    return QString(text)
        .replace(found.capturedStart(1), found.capturedLength(1), QStringLiteral("<now>"))
        .toStdString();
}

// Missing parts do not make the status request fail: it answers 200 and lists the codes twice, as
// strings in "mssc" and as numbers in "gsc". The two tax rate fields are left out altogether, not
// sent empty. The body is compared as text, so the order of the keys counts as well.
TEST(StatusRouteTest, DeviceWithoutACardShowsItsMissingCardEnvironmentAndPin)
{
    PosApiRoad api;
    const http::Response status = api.call("GET", std::string(kV3) + "/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.headers.get("Content-Type"), kJson);
    EXPECT_FALSE(status.headers.contains("RequestId"));
    EXPECT_EQ(withoutCallTime(status.body),
              R"({"isPinRequired":true,"auditRequired":false,"lastInvoiceNumber":"","protocolVersion":"1.0.0.0",)"
              R"("secureElementVersion":"n/a","hardwareVersion":"1.0.0.0","softwareVersion":"3.0.0",)"
              R"("deviceSerialNumber":"01-0001-DEVICE42","make":"Quenvik LLC","model":"Orvane",)"
              R"("mssc":["1300","2400","1500"],"gsc":[1300,2400,1500],"sdcDateTime":"<now>","supportedLanguages":[],)"
              R"("uid":"","taxCoreApi":""})");
}

TEST(StatusRouteTest, ReadyDeviceShowsAllWellWithItsCardAndRates)
{
    PosApiRoad api;
    api.road.configureAndEnterPin();
    const http::Response status = api.call("GET", std::string(kV4) + "/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.headers.get("Content-Type"), kJson);
    const std::string uid = test::cardKeys().identity.uid;
    // The device knows one group of rates, so the same text is expected both as the current rates
    // and as the only entry of the list of all rates.
    const std::string group = R"({"validFrom":"2024-01-01T00:00:00.000","groupId":7,"taxCategories":[)"
                              R"({"name":"VAT","categoryType":0,"orderId":1,"taxRates":[{"label":"A","rate":20.0},)"
                              R"({"label":"Ђ","rate":10.0}]},{"name":"N-TAX","categoryType":2,"orderId":2,)"
                              R"("taxRates":[{"label":"N","rate":0.0}]}]})";
    // No invoice signed yet: the card has no last invoice to read, so the number is empty.
    EXPECT_EQ(withoutCallTime(status.body),
              R"({"isPinRequired":false,"auditRequired":false,"lastInvoiceNumber":"","protocolVersion":"1.0.0.0",)"
              R"("secureElementVersion":"3.2.5","hardwareVersion":"1.0.0.0","softwareVersion":"3.0.0",)"
              R"("deviceSerialNumber":"01-0001-DEVICE42","make":"Quenvik LLC","model":"Orvane","mssc":["0000"],)"
              R"("gsc":[],"sdcDateTime":"<now>","supportedLanguages":["sr-Cyrl-RS","en-US"],"uid":")"
                  + uid + R"(","taxCoreApi":"https://api.sandbox.taxcore.test","currentTaxRates":)" + group
                  + R"(,"allTaxRates":[)" + group + "]}");
}

// The answer's text is kept between requests; it must still follow every change of the
// record behind it, and carry the time of its own request.
TEST(StatusRouteTest, EachAnswerIsTheRecordOfItsMomentThoughItsTextIsKept)
{
    PosApiRoad api;
    // Collects the record anew and writes it in the form the route uses, which gives the expected
    // text without going through the route and its kept answer. The storage fault is asked at each
    // call, so a step that replaces that function takes effect here too.
    const auto fresh = [&api] {
        StatusCollector::Sources sources;
        sources.lastInvoiceNumber = [&api](std::optional<std::string> uid) {
            return api.road.secureElement->getLastInvoiceNumber(uid);
        };
        sources.storageFault = api.storageFault();
        return json::write(runTask(StatusCollector::collect(api.road.env, sources)).toApiJson());
    };
    // Both signings send the same request id, S-1, and each of them is expected to answer 200.
    const auto sign = [&api] {
        return api
            .call("POST", std::string(kV3) + "/invoices", {{"Content-Type", "application/json"}, {"RequestId", "S-1"}},
                  kSaleBody)
            .status;
    };
    // The steps run in this order on one device and build on each other: signing needs the "ready"
    // step, and "audit done" must come before the second signing. "same again" changes nothing, so
    // there the kept text can be used again and only its time may differ. An ASSERT inside a step
    // leaves that step's lambda only, and the loop goes on.
    const struct {
        const char* step;
        std::function<void()> change;
    } steps[] = {
        {"no card", [] {}},
        {"same again", [] {}},
        {"card read", [&api] { api.configured(); }},
        {"ready", [&api] { api.road.configureAndEnterPin(); }},
        {"signed", [&] { ASSERT_EQ(sign(), 200); }},
        {"audit due", [&api] { api.road.env->setAuditRequired(true); }},
        {"audit done", [&api] { api.road.env->setAuditRequired(false); }},
        {"rates from TaxCore",
         [&api] {
             // The first rate is set to 21.0 in the current rates and in the list of all rates,
             // then saved through the environment. The next answer has to show it at once, without
             // waiting for the kept text to age.
             Json rates = Json::parse(test::roadRates());
             rates["currentTaxRates"]["taxCategories"][0]["taxRates"][0]["rate"] = 21.0;
             rates["allTaxRates"][0]["taxCategories"][0]["taxRates"][0]["rate"] = 21.0;
             api.road.env->saveTaxRates(rates);
         }},
        {"signed again", [&] { ASSERT_EQ(sign(), 200); }},
        {"records wait in memory",
         [&api] { api.storageFault = [] { return std::optional(ResponseCode::notEnoughSpaceForAudit); }; }},
        {"records stored", [&api] { api.storageFault = [] { return std::optional<ResponseCode>(); }; }},
        {"PIN forgotten", [&api] { api.road.secureElement->forgetCard(); }},
        {"card gone", [&api] { api.road.env->reset(); }},
    };
    std::string previousTime;
    for (const auto& step : steps) {
        step.change();
        const std::string answer = api.call("GET", std::string(kV3) + "/status").body;
        // The route and the fresh record are made at two different moments, so the time is blanked
        // on both sides before they are compared.
        EXPECT_EQ(withoutCallTime(answer), withoutCallTime(fresh())) << step.step;
        const std::string time = Json::parse(answer)["sdcDateTime"].get<std::string>();
        // Catches an answer that repeats the kept time. It relies on two calls in a row not
        // falling on the same printed instant.
        EXPECT_NE(time, previousTime) << step.step;
        previousTime = time;
    }
}

// A data file changed beside the program (not through its services) is seen once the kept
// answer has aged.
TEST(StatusRouteTest, AFileChangedBesideTheProgramIsSeenOnceTheKeptAnswerHasAged)
{
    PosApiRoad api;
    api.road.configureAndEnterPin();
    const auto status = [&api] { return Json::parse(api.call("GET", std::string(kV3) + "/status").body); };
    // Besides checking the start state, this request creates the kept answer that has to age
    // below.
    ASSERT_EQ(status()["mssc"], Json::array({"0000"}));
    const QString rates = api.road.uidFolder() + QLatin1Char('/')
        + QString::fromStdString(test::cardKeys().identity.uid) + QStringLiteral(".rates");
    // Writing the file directly goes around the environment, so no call tells the program that its
    // rates are gone.
    writeFileWhole(rates, QByteArray());
    // The wait is 50 ms longer than the time an answer may be kept, so that the next request has
    // to read the record again.
    std::this_thread::sleep_for(kKnownStatusFor + std::chrono::milliseconds(50));
    // With an empty rates file the status reports 1300 and 2400. 1500, the third code of a device
    // without a card, is not among them, because the PIN stays verified.
    EXPECT_EQ(status()["mssc"], Json::array({"1300", "2400"}));
}

// The device has no card here, and the route still answers 200. The body is empty although the
// content type names JSON.
TEST(StatusRouteTest, AttentionAnswersAtOnceWithAnEmptyJsonAnswer)
{
    PosApiRoad api;
    for (const char* prefix : {kV3, kV4})
        expectAnswer(api.call("GET", std::string(prefix) + "/attention"), {200, "application/json", std::nullopt, ""},
                     prefix);
}

TEST(StatusRouteTest, EnvironmentParametersNeedAConfiguredDevice)
{
    PosApiRoad api;
    expectAnswer(api.call("GET", std::string(kV3) + "/environment-parameters"),
                 {400, kJson, std::nullopt, errorBody("Operation failed", "", "1300")}, "unconfigured");
    // A configured card is enough for this route; no PIN is entered. Parameters without a value
    // appear as empty strings and are not left out.
    api.configured();
    expectAnswer(api.call("GET", std::string(kV3) + "/environment-parameters"),
                 {200, kJson, std::nullopt,
                  R"({"organizationName":"Tax Office","serverTimeZone":"","street":"","city":"","country":"",)"
                  R"("endpoints":{"taxpayerAdminPortal":"","taxCoreApi":"","vsdc":"",)"
                  R"("root":"https://verify.example.rs/v/?vl="},"environmentName":"","logo":"","ntpServer":"",)"
                  R"("supportedLanguages":["sr-Cyrl-RS","en-US"]})"},
                 "configured");
}

// --- Invoices.

const HeaderList kGoodHeaders = {{"Content-Type", "application/json"}, {"RequestId", "POS-0001"}};

// The sale with one field set to a text, or without it.
std::string withField(const std::string& key, const Json& value)
{
    // kSaleBody is valid JSON, so the parsed value is used without a check. An existing key is
    // overwritten and a new one added; the value may be of any JSON kind, as in the row that sends
    // an object for the invoice type.
    Json body = *json::tryParse(kSaleBody);
    body[key] = value;
    return json::write(body);
}
std::string withoutField(const std::string& key)
{
    Json body = *json::tryParse(kSaleBody);
    body.erase(key);
    return json::write(body);
}

// Takes the expected wording from the JSON library itself, so the tests do not hold a copy of it.
// Text that does parse gives a bracketed note, which cannot match a refusal. The number row asks
// with "1e400" alone although its request holds the number deep inside an object; this works as
// long as the library's message names the number and not its position.
std::string parserMessage(const std::string& text)
{
    try {
        const Json parsed = Json::parse(text);
        return "(parsed " + json::write(parsed) + ")";
    } catch (const Json::exception& e) {
        return e.what();
    }
}

// Arrays nested the given number of levels deep.
std::string nested(std::size_t levels)
{
    // Two levels give "[[]]", which is valid JSON, so a refusal of such text is due to its depth
    // and not to its syntax.
    return std::string(levels, '[') + std::string(levels, ']');
}

// An absent id counts as not generated. The shape has 32 characters, the same length as the
// longest id a POS may send.
bool isGeneratedId(const std::optional<std::string>& id)
{
    static const QRegularExpression shape(QStringLiteral("^[A-Z0-9]{32}$"));
    return id && shape.match(QString::fromStdString(*id)).hasMatch();
}

// googletest builds a new fixture object for each test, so each one starts with its own device,
// with the card configured and the PIN verified.
class InvoiceRouteTest : public ::testing::Test {
protected:
    void SetUp() override { api.road.configureAndEnterPin(); }

    // Posts to the v3 route only; rows for v4 have to use api.call with their own prefix.
    http::Response post(const HeaderList& headers, const std::string& body = kSaleBody)
    {
        return api.call("POST", std::string(kV3) + "/invoices", headers, body);
    }

    PosApiRoad api;
};

TEST_F(InvoiceRouteTest, SignedInvoiceIsAnsweredUnderItsRequestIdAndStoredAsAnswered)
{
    const http::Response signedAnswer = post(kGoodHeaders);
    // The stored body is read after the post has returned, so the text the POS received and the
    // text on record must be the same, character for character.
    expectAnswer(signedAnswer, {200, kJson, "POS-0001", api.storedResultBody("POS-0001")}, "signed");
    const Json answered = *json::tryParse(signedAnswer.body);
    EXPECT_EQ(answered["requestedBy"], test::cardKeys().identity.uid);
    EXPECT_EQ(answered["totalAmount"], 100.07);
}

TEST_F(InvoiceRouteTest, WithoutARequestIdOrWithAnEmptyOneTheAnswerCarriesAGeneratedOne)
{
    for (const HeaderList& headers : {HeaderList{{"Content-Type", "application/json"}},
                                      HeaderList{{"Content-Type", "application/json"}, {"RequestId", ""}}}) {
        const http::Response answer = post(headers);
        const auto id = answer.headers.get("RequestId");
        // Has to be an ASSERT: the id is dereferenced on the next line to find the stored result.
        // An empty RequestId header is treated like an absent one.
        ASSERT_TRUE(isGeneratedId(id)) << id.value_or("(none)");
        expectAnswer(answer, {200, kJson, id, api.storedResultBody(*id)}, headers.size() == 1 ? "absent" : "empty");
    }
}

// The prefix has a default and stands last, so only the rows for v4 need to give it.
struct Refusal {
    const char* label;
    HeaderList headers;
    std::string body;
    Answer expected;
    const char* prefix = kV3;
};

std::string headerFault(const std::string& header, const std::string& code)
{
    return errorBody("Invalid request headers.", header, code);
}

TEST_F(InvoiceRouteTest, HeaderAndBodyFaultsAreRefusedBeforeSigning)
{
    const std::string id33(33, 'A');
    // Text this deep can exhaust the stack of code that walks a value by recursion, so it has to
    // be refused early. The message is the same whether the nesting is the whole body, the items
    // or a single name.
    const std::string tooDeep = "Invalid JSON: arrays and objects nest deeper than 64 levels";
    // Header faults and broken sale rules give 422, and so does an empty body; text that is not
    // acceptable JSON gives 400, and an array gives 500. Header faults are reported together, in
    // the order Accept-Language, RequestId, Content-Type. A faulty request id is still echoed in
    // the answer. Within the sale rules a missing field is 2800, an unknown name 2805 and a value
    // of the wrong kind 2806. The last row sends a sale that v3 signs to v4, which asks for three
    // more fields.
    const std::vector<Refusal> cases = {
        {"request id of 33",
         {{"Content-Type", "application/json"}, {"RequestId", id33}},
         kSaleBody,
         {422, kJson, id33, headerFault("RequestId", "2803")}},
        {"request id with slash",
         {{"Content-Type", "application/json"}, {"RequestId", "a/b"}},
         kSaleBody,
         {422, kJson, "a/b", headerFault("RequestId", "2806")}},
        {"request id with dot",
         {{"Content-Type", "application/json"}, {"RequestId", "..x"}},
         kSaleBody,
         {422, kJson, "..x", headerFault("RequestId", "2806")}},
        {"language EN",
         {{"Content-Type", "application/json"}, {"Accept-Language", "EN"}},
         kSaleBody,
         {422, kJson, std::nullopt, headerFault("Accept-Language", "2806")}},
        {"language *",
         {{"Content-Type", "application/json"}, {"Accept-Language", "*"}},
         kSaleBody,
         {422, kJson, std::nullopt, headerFault("Accept-Language", "2806")}},
        {"no content type", {{"RequestId", "R1"}}, kSaleBody, {422, kJson, "R1", headerFault("Content-Type", "2800")}},
        {"text/plain",
         {{"Content-Type", "text/plain"}},
         kSaleBody,
         {422, kJson, std::nullopt, headerFault("Content-Type", "2805")}},
        {"latin1",
         {{"Content-Type", "application/json; charset=latin1"}},
         kSaleBody,
         {422, kJson, std::nullopt, headerFault("Content-Type", "2805")}},
        {"every header at once",
         {{"Accept-Language", "*"}, {"RequestId", id33}},
         kSaleBody,
         {422, kJson, id33,
          R"({"message":"Invalid request headers.","modelState":[{"property":"Accept-Language","errors":["2806"]},)"
          R"({"property":"RequestId","errors":["2803"]},{"property":"Content-Type","errors":["2800"]}]})"}},
        {"empty body", kGoodHeaders, "", {422, kJson, "POS-0001", errorBody("Request body is empty", "body", "2800")}},
        {"broken json",
         kGoodHeaders,
         "{",
         {400, kJson, "POS-0001", errorBody("Invalid JSON: " + parserMessage("{"), "body", "2806")}},
        {"nested 80,000 levels deep",
         kGoodHeaders,
         nested(80000),
         {400, kJson, "POS-0001", errorBody(tooDeep, "body", "2806")}},
        {"items nested 80,000 levels deep",
         kGoodHeaders,
         R"({"invoiceType":"Normal","items":)" + nested(80000) + "}",
         {400, kJson, "POS-0001", errorBody(tooDeep, "body", "2806")}},
        {"a name nested 80,000 levels deep",
         kGoodHeaders,
         R"({"invoiceType":"Normal","items":[{"name":)" + nested(80000) + "}]}",
         {400, kJson, "POS-0001", errorBody(tooDeep, "body", "2806")}},
        {"a number beyond a double",
         kGoodHeaders,
         R"({"invoiceType":"Normal","payment":[{"amount":1e400,"paymentType":"Cash"}]})",
         {400, kJson, "POS-0001", errorBody("Invalid JSON: " + parserMessage("1e400"), "body", "2806")}},
        {"array",
         kGoodHeaders,
         "[]",
         {500, kJson, "POS-0001", errorBody("An error occurred", "", "Request body must be a JSON object")}},
        {"unknown invoice type",
         kGoodHeaders,
         withField("invoiceType", "Bogus"),
         {422, kJson, "POS-0001", errorBody("The request is invalid.", "invoiceType", "2805")}},
        {"unknown invoice type v4",
         kGoodHeaders,
         withField("invoiceType", "Bogus"),
         {422, kJson, "POS-0001", errorBody("The request is invalid.", "invoiceType", "2805")},
         kV4},
        {"invoice type of another kind",
         kGoodHeaders,
         withField("invoiceType", Json::object()),
         {422, kJson, "POS-0001", errorBody("The request is invalid.", "invoiceType", "2806")}},
        {"no transaction type",
         kGoodHeaders,
         withoutField("transactionType"),
         {422, kJson, "POS-0001", errorBody("The request is invalid.", "transactionType", "2800")}},
        {"v4 rules on a v3 sale",
         kGoodHeaders,
         kSaleBody,
         {422, kJson, "POS-0001",
          R"({"message":"The request is invalid.","modelState":[{"property":"invoiceCategory","errors":["2800"]},)"
          R"({"property":"items[0].unitPriceTaxExcluded","errors":["2800"]},)"
          R"({"property":"items[0].taxableAmount","errors":["2800"]}]})"},
         kV4},
    };
    for (const Refusal& c : cases)
        expectAnswer(api.call("POST", std::string(c.prefix) + "/invoices", c.headers, c.body), c.expected, c.label);
    // Checked once after all rows: a refusal that had been signed and stored on the way would
    // leave a file here.
    EXPECT_TRUE(QDir(api.road.folder(DataType::response)).isEmpty());
}

// The accepting side of the header checks. An id of 32 characters passes where 33 are refused, and
// lower-case letters are allowed. Media type, charset and header names are compared without regard
// to case, blanks around ";" and "=" are ignored, and a language list may carry weights. All rows
// share one device, so each uses its own id to find its own stored result.
TEST_F(InvoiceRouteTest, HeaderFormsThatPassAreSigned)
{
    const std::string id32(32, 'z');
    struct Case {
        const char* label;
        HeaderList headers;
        std::string requestId;
    };
    const std::vector<Case> cases = {
        {"charset utf-8", {{"Content-Type", "application/json; charset=utf-8"}, {"RequestId", "C1"}}, "C1"},
        {"mixed case and blanks", {{"Content-Type", "Application/JSON ; Charset = UTF-8"}, {"RequestId", "C2"}}, "C2"},
        {"request id of 32", {{"Content-Type", "application/json"}, {"RequestId", id32}}, id32},
        {"language list",
         {{"Content-Type", "application/json"}, {"Accept-Language", "sr-Cyrl-RS,en;q=0.9"}, {"RequestId", "C3"}},
         "C3"},
        {"header names in other case", {{"content-type", "application/json"}, {"requestid", "C4"}}, "C4"},
    };
    for (const Case& c : cases) {
        const http::Response answer = post(c.headers);
        expectAnswer(answer, {200, kJson, c.requestId, api.storedResultBody(c.requestId)}, c.label);
    }
}

// The request lacks a content type and a body, and a ready device refuses either with 422 and
// 2800. Getting the guard's codes instead proves that the state of the device is looked at first.
// The codes differ by cause: 2400 without a card, 1500 without a PIN, 1300 for an environment that
// is not complete.
TEST(InvoiceGuardTest, DeviceThatCannotSignRefusesBeforeAnyHeaderCheck)
{
    struct Case {
        const char* label;
        std::function<void(PosApiRoad&)> prepare;
        Answer expected;
    };
    // Faulty headers and body: the guard answers first. Its answers echo the header's id.
    const HeaderList headers = {{"RequestId", "G1"}};
    const std::vector<Case> cases = {
        {"no card", [](PosApiRoad&) {}, {422, kJson, "G1", errorBody("The request is invalid.", "", "2400")}},
        {"no pin", [](PosApiRoad& api) { api.configured(); },
         {401, kJson, "G1", errorBody("PIN code required", "", "1500")}},
        {"incomplete environment",
         [](PosApiRoad& api) {
             api.road.configureAndEnterPin();
             // The card and the verified PIN stay as they are; only the verification address is
             // emptied. An environment without it must not sign, since it is part of what an
             // invoice needs.
             api.road.env->environmentContext()->verificationUrl.clear();
         },
         {400, kJson, "G1", errorBody("Secure element not present", "", "1300")}},
    };
    for (const Case& c : cases) {
        PosApiRoad api;
        c.prepare(api);
        expectAnswer(api.call("POST", std::string(kV3) + "/invoices", headers, ""), c.expected, c.label);
    }
}

TEST_F(InvoiceRouteTest, CardLimitFailureRequiresAnAuditAndRefusesLaterInvoicesFirst)
{
    api.road.card->setLimit(10'000); // 1.0, below the sale's 100.07
    // This refusal comes out of the signing attempt itself, so it has the card's code, 2330. It is
    // also what sets the audit flag checked next.
    expectAnswer(post(kGoodHeaders), {422, kJson, "POS-0001", errorBody("Maximum amount limit exceeded", "", "2330")},
                 "over the limit");
    EXPECT_TRUE(api.road.env->auditRequired());
    // The environment's flag is checked at once, but the device state only after the scheduler has
    // moved on by 100 ms. The clock is advanced by hand, so the test does not wait.
    api.road.scheduler->advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(api.road.state->currentState().isAuditRequired);

    const std::string locked = errorBody("Card limit reached — audit required before signing more invoices", "",
                                         "2110");
    // The same request as before now gets 400 and 2110 instead of 422 and 2330: the guard answers
    // before the card is asked again. Faulty headers and an empty body do not change that.
    expectAnswer(post(kGoodHeaders), {400, kJson, "POS-0001", locked}, "next");
    expectAnswer(post({{"Accept-Language", "*"}, {"RequestId", "L2"}}, ""), {400, kJson, "L2", locked},
                 "faulty headers");
    // No id is sent, so the guard's answer has to carry a generated one. It is read from the
    // answer itself and then used as the expected value.
    const http::Response generated = post({}, "");
    EXPECT_TRUE(isGeneratedId(generated.headers.get("RequestId")));
    expectAnswer(generated, {400, kJson, generated.headers.get("RequestId"), locked}, "no request id");

    // The status shows the audit in its general codes only.
    const std::string status = api.call("GET", std::string(kV3) + "/status").body;
    EXPECT_NE(status.find(R"("auditRequired":true)"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("mssc":["0000"],"gsc":[1400])"), std::string::npos) << status;
}

TEST_F(InvoiceRouteTest, StoredInvoicesAreFoundByTheirWholeIdAndTheNewestUnderLast)
{
    // An empty store is not an error for this route: it answers 200 with an empty body, while an
    // unknown id gives 404.
    expectAnswer(api.call("GET", std::string(kV3) + "/invoices/last"), {200, kJson, std::nullopt, ""}, "none stored");
    ASSERT_EQ(post(kGoodHeaders).status, 200);
    // Sent without a request id, so the newest invoice is known only by the generated id in its
    // answer.
    const http::Response second = post({{"Content-Type", "application/json"}});
    ASSERT_EQ(second.status, 200);
    const std::string secondId = *second.headers.get("RequestId");

    // The answer for the newest invoice is its stored record with the result put in under
    // "result". The result is parsed first, so that it is nested as an object and not as a quoted
    // string.
    Json last = api.storedRecord(secondId);
    last["result"] = *json::tryParse(api.storedResultBody(secondId));
    const std::string notFound = R"({"message":"Invoice not found for RequestId \"%1\"",)"
                                 R"("modelState":[{"property":"","errors":["The requested resource was not found"]}]})";
    // The message shows the id in lower case: asking for NOPE-1 reports "nope-1". This goes with a
    // lookup that ignores case, as the row for pos-0001 shows.
    const auto missing = [&notFound](const char* id) {
        return QString::fromStdString(notFound).arg(QLatin1String(id)).toStdString();
    };
    struct Case {
        std::string path;
        Answer expected;
    };
    // "POS-000" and "OS-0001" are the stored id without its last or first character, so a search
    // for part of a file name would wrongly find the invoice.
    const std::vector<Case> cases = {
        {"/invoices/last", {200, kJson, std::nullopt, json::write(last)}},
        {"/invoices/POS-0001", {200, kJson, std::nullopt, api.storedResultBody("POS-0001")}},
        {"/invoices/pos-0001", {200, kJson, std::nullopt, api.storedResultBody("POS-0001")}},
        {"/invoices/" + secondId, {200, kJson, std::nullopt, api.storedResultBody(secondId)}},
        {"/invoices/POS-000", {404, kJson, std::nullopt, missing("pos-000")}},
        {"/invoices/OS-0001", {404, kJson, std::nullopt, missing("os-0001")}},
        {"/invoices/NOPE-1", {404, kJson, std::nullopt, missing("nope-1")}},
        // Ids that would mean something to a file system name no file.
        {"/invoices/..", {404, kJson, std::nullopt, missing("..")}},
        {"/invoices/*", {404, kJson, std::nullopt, missing("*")}},
    };
    // Both invoices were posted to v3, but each path must give the same answer under v4, so the
    // two versions read one store.
    for (const Case& c : cases)
        for (const char* prefix : {kV3, kV4})
            expectAnswer(api.call("GET", prefix + c.path), c.expected, prefix + c.path);

    // The status reads the number of the newest invoice from the card.
    const std::string uid = test::cardKeys().identity.uid;
    const std::string status = api.call("GET", std::string(kV3) + "/status").body;
    // The number ends in 2 because two invoices have been signed on this device; the card's uid
    // stands before it twice.
    EXPECT_NE(status.find(R"("lastInvoiceNumber":")" + uid + "-" + uid + "-2\""), std::string::npos) << status;
}

} // namespace
} // namespace orvane
