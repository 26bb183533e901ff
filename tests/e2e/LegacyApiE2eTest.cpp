/*
 * Drives the running program over HTTP as an older cash register would, in one scenario whose
 * steps build on each other. The PIN is entered first, then an invoice is signed, and its answer
 * becomes the reference for the stored record, the read-back, the status and the next counter.
 * Requests in the old format go through legacy(), and legacySign() adds a retry while the time is
 * not yet synchronized. The refused requests stand between two good signings, so a refusal that
 * used up a counter would show in the second.
 */
#include "ProgramRun.h"

using namespace orvane;

namespace {

using namespace orvane::test;

// A POS of the legacy generation: PascalCase keys, short keys, the hash of its own invoice,
// queries as POSTs with small bodies.
class LegacyApiE2eTest : public ProgramRun {
protected:
    // TotalAmount is Quantity times UnitPrice, 2 x 45.5 = 91, and the test expects 91 back, so
    // these values change together.
    static Json legacySale(const std::string& hash)
    {
        return Json{
            {"DateAndTimeOfIssue", "2024-05-01T10:20:30.000+02:00"},
            {"Cashier", "Kasa 2"},
            {"IT", "Normal"},
            {"TT", "Sale"},
            {"PaymentType", "Cash"},
            {"InvoiceNumber", "LEG/77"},
            {"Hash", hash},
            {"Items",
             Json::array({Json{{"GTIN", "12345678"},
                               {"Name", "Hleb"},
                               {"Quantity", 2},
                               {"UnitPrice", 45.5},
                               {"Discount", 0},
                               {"Labels", Json::array({"A"})},
                               {"TotalAmount", 91}}})},
        };
    }

    Answer legacy(const char* method, const std::string& path, const Json& body)
    {
        // For an empty string startRequest() adds neither a content type nor data, so a null body
        // becomes a POST without a body. The "empty body" refusal relies on this.
        return request(method, "/api" + path, body.is_null() ? std::string() : json::write(body));
    }

    Answer legacySign(const Json& body)
    {
        // Each retry sends the same body, hash included. Only a missing answer or the time error
        // is retried, within kStartLimitMs; another refusal comes back at once.
        return poll([&] { return legacy("POST", "/sign/signinvoice", body); },
                    [](const Answer& a) { return a.body.find(kTimeError) != std::string::npos; });
    }

    std::string lastInvoiceNumber()
    {
        // The fallback "?" equals no invoice number, so a status without the key fails the
        // caller's comparison.
        return legacy("POST", "/status/getstatus", Json{{"GS", "GetStatus"}}).json().value("LastInvoiceNumber", "?");
    }

    static Json legacyError(const Json& modelState)
    {
        return Json{{"Message", "The request is invalid."}, {"ModelState", modelState}};
    }
};

} // namespace

TEST_F(LegacyApiE2eTest, LegacyPosEntersItsPinSignsReadsBackAndIsRefusedUnsafeHashesBeforeSigning)
{
    // Has to come before startProgram(), since the program itself takes the port that canRun()
    // needs to find free.
    if (!canRun())
        GTEST_SKIP() << skipReason;
    startProgram();

    // The server starts once the card is read; the PIN is not entered yet.
    const Answer first = poll(
        [&] {
        return legacy("POST", "/status/getstatus", Json{{"GS", "GetStatus"}});
        },
        [](const Answer&) { return false; });
    // poll() also stops when the program exits, leaving status 0, so a failed start ends the test
    // here with the program's output.
    ASSERT_EQ(first.status, 200) << first.body << programOutput();
    EXPECT_EQ(first.json()["IsPinRequired"], true) << first.body;
    EXPECT_EQ(first.json()["MSSC"], Json::array({"1500"})) << first.body;

    // The wrong PIN goes first, to show that its refusal does not keep the right one from being
    // accepted next.
    EXPECT_EQ(legacy("POST", "/status/verifypin", Json{{"VPIN", "9999"}}).json(), Json({{"VPIN_GSC", "2100"}}));
    const Answer pin = legacy("POST", "/status/verifypin", Json{{"VPIN", kProgramPin}});
    ASSERT_EQ(pin.status, 200) << pin.body << programOutput();
    EXPECT_EQ(pin.json(), Json({{"VPIN_GSC", "0000"}})) << pin.body;

    const Answer attention = legacy("POST", "/status/attention", Json{{"ATT", "Attention"}});
    EXPECT_EQ(attention.status, 200);
    EXPECT_EQ(attention.json(), Json({{"ATT_GSC", "0000"}})) << attention.body;

    const Answer configuration = request("GET", "/api/configuration/getconfiguration");
    ASSERT_EQ(configuration.status, 200) << configuration.body;
    EXPECT_EQ(configuration.json()["OrganizationName"], "Tax Office") << configuration.body;
    EXPECT_EQ(configuration.json()["ActiveTaxRateGroup"][0]["TaxCategories"].size(), 2u) << configuration.body;

    const Answer signedAnswer = legacySign(legacySale("LEG-0000077"));
    ASSERT_EQ(signedAnswer.status, 200) << signedAnswer.body << programOutput();
    const Json invoice = signedAnswer.json();
    EXPECT_EQ(invoice["Hash"], "LEG-0000077");
    EXPECT_EQ(invoice["TotalAmount"], 91.0);
    EXPECT_EQ(invoice["IN"], "AB12CD34-AB12CD34-" + std::to_string(invoice["TotalCounter"].get<int>()));
    EXPECT_FALSE(invoice["VerificationQRCode"].get<std::string>().empty());
    // The record is named by the hash's bytes in hexadecimal behind "V2-": "LEG-" gives 4C45472D
    // and "0000077" gives 30303030303737. A different hash above needs a different name here.
    const Json stored = storedRecord("V2-4C45472D30303030303737");
    ASSERT_TRUE(stored.contains("result")) << "stored under the hash's request id";
    EXPECT_EQ(stored["result"]["invoiceNumber"], invoice["IN"]);

    const Answer fetched = legacy("POST", "/sign/getsignedinvoice", Json{{"GI", "LEG-0000077"}});
    ASSERT_EQ(fetched.status, 200) << fetched.body;
    EXPECT_EQ(fetched.json(), invoice);
    // This hash is the signed one without its last digit, so a lookup by prefix would wrongly find
    // the invoice. An unknown hash is answered with 200 and a JSON null, not with an error status.
    const Answer unknown = legacy("POST", "/sign/getsignedinvoice", Json{{"GI", "LEG-000007"}});
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.body, "null");

    const Answer status = legacy("POST", "/status/getstatus", Json{{"GS", "GetStatus"}});
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.json()["IsPinRequired"], false) << status.body;
    EXPECT_EQ(status.json()["LastInvoiceNumber"], invoice["IN"]) << status.body;

    // Error bodies in the legacy form.
    struct Refusal {
        const char* label;
        std::string path;
        Json body;
        int status;
        Json modelState;
    };
    Json unsafe = legacySale("../../../outbox/x");
    Json overLong = legacySale(std::string(300, 'H'));
    Json noPayment = legacySale("LEG-NOPAY");
    // The key is removed, not emptied, so this case covers a missing field.
    noPayment.erase("PaymentType");
    const std::vector<Refusal> refusals = {
        {"unsafe hash", "/sign/signinvoice", unsafe, 400, Json{{"invoice.Hash", {"2806"}}}},
        {"over-long hash", "/sign/signinvoice", overLong, 400, Json{{"invoice.Hash", {"2803"}}}},
        {"no payment type", "/sign/signinvoice", noPayment, 400, Json{{"invoice.PaymentType", {"2805"}}}},
        {"empty body", "/sign/signinvoice", nullptr, 400, Json{{"Body", {"2800"}}}},
        {"status word", "/status/getstatus", Json{{"GS", "status"}}, 400, Json{{"GS", {"2805"}}}},
        {"pin of five", "/status/verifypin", Json{{"VPIN", "12345"}}, 400, Json{{"VPIN", {"2806"}}}},
    };
    for (const Refusal& r : refusals) {
        const Answer refused = legacy("POST", r.path, r.body);
        // EXPECT lets the remaining cases run after one fails, and the label tells which one it
        // was.
        EXPECT_EQ(refused.status, r.status) << r.label << refused.body;
        EXPECT_EQ(refused.json(), legacyError(r.modelState)) << r.label << refused.body;
    }
    // Nothing was signed: the card's last invoice is still the first one, the next is the second.
    EXPECT_EQ(lastInvoiceNumber(), invoice["IN"].get<std::string>());
    const Answer next = legacySign(legacySale("LEG-0000078"));
    ASSERT_EQ(next.status, 200) << next.body << programOutput();
    EXPECT_EQ(next.json()["TotalCounter"], invoice["TotalCounter"].get<int>() + 1);
    // One record for each of the two signed invoices; a record left by a refused request would
    // raise the count.
    EXPECT_TRUE(QDir(folder("response")).entryList({QStringLiteral("*.json")}, QDir::Files).size() == 2);
}
