/*
 * Pins the JSON forms of a signed invoice result: the stored form, which must survive a round
 * trip, the API form, which differs from it only in rounding, and the legacy form with its own key
 * names and order. One sample result feeds them all, and its stored text also serves as input for
 * the reader tests, which remove or alter one key at a time. The last tests cover the record that
 * joins a request with its result and must read back whatever was stored.
 */
#include "fiscal/InvoiceResult.h"
#include "base/Errors.h"

#include <gtest/gtest.h>

using namespace orvane;

namespace {

// The two tax items cover opposite cases. The first has rate and category but no taxable amount,
// so that key is left out; the second lacks rate and category, which are still written as null.
// verificationQRCode stays unset and is written as null as well.
InvoiceResult sampleResult()
{
    InvoiceResult r;
    r.requestedBy = "AB12CD34";
    r.signedBy = "AB12CD34";
    r.sdcDateTime = "2024-05-01T10:20:30.000";
    r.invoiceCounter = "12/14ПП";
    r.invoiceCounterExtension = "ПП";
    r.invoiceNumber = "AB12CD34-AB12CD34-14";
    TaxItem a;
    a.label = "A";
    a.rate = 20;
    a.amount = 20;
    a.categoryType = 0;
    a.categoryName = "VAT";
    // Set here although no expected text contains it: the order id is not written, so reading the
    // stored form back leaves it empty.
    a.orderId = 3;
    TaxItem b;
    b.label = "Ђ";
    b.amount = 0;
    // 7.125 is exact in binary, so it is a true tie when rounded to two decimals.
    b.taxableAmountPerLabel = 7.125;
    r.taxItems = {a, b};
    r.verificationUrl = "https://tap.example/v/?vl=abc";
    r.journal = "line\r\n";
    r.address = "Main 1";
    r.businessName = "Shop";
    r.district = "Centar";
    r.encryptedInternalData = "aWQ=";
    r.locationName = "Shop 1";
    r.messages = "Success";
    r.mrc = "01-0001-ABCDEF";
    r.signature = "c2ln";
    r.taxGroupRevision = 7;
    r.tin = "123456789";
    r.totalAmount = 120;
    r.totalCounter = 14;
    r.transactionTypeCounter = 12;
    return r;
}

// Used in both directions, as the expected output of toJson and as the input of fromJson. A change
// in key order or number format therefore has to be made here and in the writer together.
const char* kStored
    = R"({"requestedBy":"AB12CD34","signedBy":"AB12CD34","sdcDateTime":"2024-05-01T10:20:30.000",)"
      R"("invoiceCounter":"12/14ПП","invoiceCounterExtension":"ПП","invoiceNumber":"AB12CD34-AB12CD34-14",)"
      R"("taxItems":[{"label":"A","rate":20.0,"amount":20.0,"categoryType":0,"categoryName":"VAT"},)"
      R"({"label":"Ђ","rate":null,"amount":0.0,"categoryType":null,"categoryName":null,"taxableAmountPerLabel":7.125}],)"
      R"("verificationUrl":"https://tap.example/v/?vl=abc","verificationQRCode":null,"journal":"line\r\n",)"
      R"("address":"Main 1","businessName":"Shop","district":"Centar","encryptedInternalData":"aWQ=",)"
      R"("locationName":"Shop 1","messages":"Success","mrc":"01-0001-ABCDEF","signature":"c2ln",)"
      R"("taxGroupRevision":7,"tin":"123456789","totalAmount":120.0,"totalCounter":14,"transactionTypeCounter":12})";

} // namespace

TEST(InvoiceResultTest, StoredForm)
{
    EXPECT_EQ(json::write(sampleResult().toJson()), kStored);
}

TEST(InvoiceResultTest, StoredFormReadsBackWithoutOrderId)
{
    const InvoiceResult read = InvoiceResult::fromJson(Json::parse(kStored));
    EXPECT_EQ(json::write(read.toJson()), kStored);
    EXPECT_FALSE(read.taxItems[0].orderId);
    EXPECT_FALSE(read.verificationQRCode);
}

TEST(InvoiceResultTest, ReaderConvertsAndRefuses)
{
    Json j = Json::parse(kStored);
    // A fraction in an integer field is cut off, not rounded: 14.9 reads as 14. The integer 120 in
    // a decimal field is accepted as 120.0.
    j["totalCounter"] = 14.9;
    j["totalAmount"] = 120;
    const InvoiceResult read = InvoiceResult::fromJson(j);
    EXPECT_EQ(read.totalCounter, 14);
    EXPECT_EQ(read.totalAmount, 120.0);

    const char* requiredKeys[] = {"requestedBy", "journal", "mrc", "taxItems", "totalAmount", "totalCounter"};
    for (const char* key : requiredKeys) {
        // Parsed afresh for each key, so that exactly one key is missing and the failure can be
        // put down to it.
        Json missing = Json::parse(kStored);
        missing.erase(key);
        EXPECT_THROW(InvoiceResult::fromJson(missing), FormatError) << key;
    }
    Json wrongType = Json::parse(kStored);
    wrongType["signature"] = 5;
    EXPECT_THROW(InvoiceResult::fromJson(wrongType), FormatError);
}

TEST(InvoiceResultTest, ApiFormRoundsOnlyTaxableAmountPerLabel)
{
    InvoiceResult r = sampleResult();
    // Ties go away from zero on both sides: -7.125 becomes -7.13 here, and 7.125 becomes 7.13 in
    // the untouched sample below. The stored form keeps all three decimals.
    r.taxItems[1].taxableAmountPerLabel = -7.125;
    const Json api = r.toApiJson();
    EXPECT_EQ(
        json::write(api["taxItems"]),
        R"([{"label":"A","rate":20.0,"amount":20.0,"categoryType":0,"categoryName":"VAT"},)"
        R"({"label":"Ђ","rate":null,"amount":0.0,"categoryType":null,"categoryName":null,"taxableAmountPerLabel":-7.13}])");
    EXPECT_EQ(json::write(sampleResult().toApiJson()["taxItems"][1]["taxableAmountPerLabel"]), "7.13");
    // Same keys in the same places as the stored form.
    Json stored = r.toJson();
    // Overwriting the one array that may differ lets a comparison of the whole text cover every
    // other key.
    stored["taxItems"] = api["taxItems"];
    EXPECT_EQ(json::write(api), json::write(stored));
}

// The stored time has no offset, so DT gains that of the local zone for that date, which makes the
// expected text depend on the time zone of the process.
TEST(InvoiceResultTest, LegacyForm)
{
    // The test main runs in Europe/Belgrade: +02:00 on 1 May.
    EXPECT_EQ(json::write(sampleResult().toLegacyJson("")),
              R"({"RequestedBy":"AB12CD34","DT":"2024-05-01T10:20:30.000+02:00","IC":"12/14ПП",)"
              R"("InvoiceCounterExtension":"ПП","IN":"AB12CD34-AB12CD34-14",)"
              R"("TaxItems":[{"Label":"A","Amount":20.0,"Rate":20.0,"CategoryName":"VAT"},)"
              R"({"Label":"Ђ","Amount":0.0,"Rate":null,"CategoryName":null}],)"
              R"("VerificationUrl":"https://tap.example/v/?vl=abc","VerificationQRCode":null,"Journal":"line\r\n",)"
              R"("Messages":"Success","SignedBy":"AB12CD34","ID":"aWQ=","S":"c2ln","TotalCounter":14,)"
              R"("TransactionTypeCounter":12,"TotalAmount":120.0,"TaxGroupRevision":7,"BusinessName":"Shop",)"
              R"("TIN":"123456789","LocationName":"Shop 1","Address":"Main 1","District":"Centar","Hash":"",)"
              R"("MRC":"01-0001-ABCDEF"})");
    InvoiceResult utc = sampleResult();
    // A time that already ends in Z passes through unchanged. The call without an argument also
    // leaves out the Hash key.
    utc.sdcDateTime = "2024-05-01T08:20:30.000Z";
    const Json legacy = utc.toLegacyJson();
    EXPECT_EQ(legacy["DT"], "2024-05-01T08:20:30.000Z");
    EXPECT_FALSE(legacy.contains("Hash"));
}

TEST(SignedInvoiceRecordTest, ReadsStoredRequestsAsWritten)
{
    // Protocol and journal language are set here but are not part of the stored text, so they come
    // back as v3 and unset, although the v4 keys themselves survive.
    InvoiceRequest request;
    request.invoiceType = InvoiceType::normal;
    request.transactionType = TransactionType::sale;
    request.invoiceCategory = InvoiceCategory::b2g;
    request.documentFunction = DocumentFunction::replacementInvoice;
    request.dateOfSupply = DateTime::parse("2024-05-01");
    request.invoiceAdditionalFields = TextMap{{"k", "v"}};
    request.protocol = PosProtocol::v4;
    request.journalLanguage = "sr-Cyrl-RS";
    // A legacy request the POS interface built directly and that was signed: fields that
    // a v3 request body would have been refused for must still read back.
    request.cashier = std::string(60, 'c');
    request.buyerId = "";
    request.items = std::vector<InvoiceItem>{};
    request.items->push_back(InvoiceItem{});
    request.items->back().gtin = "1";
    request.items->back().name = "";

    const SignedInvoiceRecord record{request, sampleResult()};
    const std::string stored = json::write(record.toJson());
    ASSERT_EQ(stored.find(R"({"request":{"buyerCostCenterId":null,)"), 0u);
    const SignedInvoiceRecord read = SignedInvoiceRecord::fromJson(Json::parse(stored));
    EXPECT_EQ(json::write(read.toJson()), stored);
    EXPECT_EQ(read.request.protocol, PosProtocol::v3);
    EXPECT_FALSE(read.request.journalLanguage);
    EXPECT_EQ(read.request.invoiceCategory, InvoiceCategory::b2g);
    EXPECT_EQ(read.request.documentFunction, DocumentFunction::replacementInvoice);
    EXPECT_EQ(read.request.cashier->size(), 60u);
}

TEST(SignedInvoiceRecordTest, RefusesMissingParts)
{
    const Json result = sampleResult().toJson();
    EXPECT_THROW(SignedInvoiceRecord::fromJson(Json{{"result", result}}), FormatError);
    EXPECT_THROW(SignedInvoiceRecord::fromJson(Json{{"request", Json::object()}}), FormatError);
    EXPECT_THROW(SignedInvoiceRecord::fromJson(Json{{"request", Json{{"cashier", 5}}}, {"result", result}}),
                 FormatError);
    // An unknown invoice type surfaces as FormatError here, whereas InvoiceRequest::fromJson
    // called directly raises ArgumentError for one. Callers reading stored records thus meet one
    // error type for these four kinds of bad data.
    EXPECT_THROW(SignedInvoiceRecord::fromJson(Json{{"request", Json{{"invoiceType", "bogus"}}}, {"result", result}}),
                 FormatError);
}
