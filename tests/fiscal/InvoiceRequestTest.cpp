/*
 * Pins the JSON text of an invoice request, its items and its options, and the rules for reading
 * that text back. Expected strings are compared whole, so a moved key, a lost null or a number
 * printed another way fails. One fully populated request feeds both the writing test and the round
 * trip, while small hand-written bodies drive the readers through conversions and refusals.
 */
#include "fiscal/InvoiceRequest.h"
#include "base/Errors.h"

#include <gtest/gtest.h>

using namespace orvane;

namespace {

// Several values look different once written: 10:20:30 at +02:00 comes out as 08:20:30.000Z, while
// the referent time has no offset and comes out without Z. Any change here must be carried into
// the expected text of WritesEveryKeyInOrder.
InvoiceRequest fullV4Request()
{
    InvoiceRequest r;
    r.buyerId = "10:123456789";
    r.cashier = "Ana";
    r.dateAndTimeOfIssue = DateTime::parse("2024-05-01T10:20:30+02:00");
    r.invoiceNumber = "POS-1";
    InvoiceItem item;
    item.gtin = "12345678";
    item.labels = std::vector<std::string>{"A", "Ђ"};
    item.name = "Hleb";
    item.quantity = 3;
    item.totalAmount = 120;
    item.unitPrice = 40;
    item.unitPriceTaxExcluded = 33.3333;
    item.taxableAmount = 100;
    item.itemAdditionalFields = TextMap{{"Color", "red"}};
    r.items = std::vector<InvoiceItem>{item};
    r.options = InvoiceOptions{"1", std::nullopt};
    r.referentDocumentDT = DateTime::parse("2024-05-01 10:20:30");
    r.referentDocumentNumber = "ABCD1234-EFGH5678-1";
    r.payment = std::vector<InvoicePayment>{{120, PaymentType::wireTransfer, TextMap{}}};
    r.invoiceType = InvoiceType::normal;
    r.transactionType = TransactionType::refund;
    r.invoiceCategory = InvoiceCategory::b2b;
    r.documentFunction = DocumentFunction::creditNote;
    r.dateOfSupply = DateTime::parse("2024-05-01");
    // The order b, a is not alphabetical and the expected JSON repeats it, so a map that sorted
    // its keys would fail.
    r.invoiceAdditionalFields = TextMap{{"b", "2"}, {"a", "1"}};
    return r;
}

} // namespace

TEST(InvoiceRequestTest, WritesEveryKeyInOrder)
{
    EXPECT_EQ(json::write(fullV4Request().toJson()),
              R"({"buyerCostCenterId":null,"buyerId":"10:123456789","cashier":"Ana",)"
              R"("dateAndTimeOfIssue":"2024-05-01T08:20:30.000Z","invoiceNumber":"POS-1",)"
              R"("items":[{"gtin":"12345678","labels":["A","Ђ"],"name":"Hleb","quantity":3.0,)"
              R"("totalAmount":120.0,"unitPrice":40.0,"unitPriceTaxExcluded":33.3333,"taxableAmount":100.0,)"
              R"("itemAdditionalFields":{"Color":"red"}}],"options":{"omitQRCodeGen":"1"},)"
              R"("referentDocumentDT":"2024-05-01T10:20:30.000","referentDocumentNumber":"ABCD1234-EFGH5678-1",)"
              R"("payment":[{"amount":120.0,"paymentType":"WireTransfer","paymentAdditionalFields":{}}],)"
              R"("invoiceType":"Normal","transactionType":"Refund","invoiceCategory":1,"documentFunction":1,)"
              R"("dateOfSupply":"2024-05-01T00:00:00.000","invoiceAdditionalFields":{"b":"2","a":"1"}})");
}

// Unset fields follow two rules. The twelve keys up to transactionType appear as null, while
// invoiceCategory, documentFunction, dateOfSupply and invoiceAdditionalFields are left out. An
// item likewise keeps six null keys and drops the other three, and options drop both of theirs.
TEST(InvoiceRequestTest, EmptyRequestWritesNullsAndNoV4Keys)
{
    EXPECT_EQ(json::write(InvoiceRequest{}.toJson()),
              R"({"buyerCostCenterId":null,"buyerId":null,"cashier":null,"dateAndTimeOfIssue":null,)"
              R"("invoiceNumber":null,"items":null,"options":null,"referentDocumentDT":null,)"
              R"("referentDocumentNumber":null,"payment":null,"invoiceType":null,"transactionType":null})");
    InvoiceItem item;
    EXPECT_EQ(json::write(item.toJson()),
              R"({"gtin":null,"labels":null,"name":null,"quantity":null,"totalAmount":null,"unitPrice":null})");
    EXPECT_EQ(json::write(InvoiceOptions{}.toJson()), "{}");
}

TEST(InvoiceRequestTest, ReadsBackWhatItWrites)
{
    const InvoiceRequest original = fullV4Request();
    const InvoiceRequest read = InvoiceRequest::fromJson(original.toJson());
    EXPECT_EQ(json::write(read.toJson()), json::write(original.toJson()));
    // The JSON carries neither protocol nor journal language, so even a request with v4 keys reads
    // back as v3; code that needs v4 has to set it after reading.
    EXPECT_EQ(read.protocol, PosProtocol::v3);
    EXPECT_FALSE(read.journalLanguage);
    EXPECT_EQ(read.items->at(0).labels->at(1), "Ђ");
    EXPECT_TRUE(read.dateAndTimeOfIssue->isUtc());
    EXPECT_FALSE(read.referentDocumentDT->isUtc());
}

TEST(InvoiceRequestTest, OptionsReader)
{
    // A number is turned into text, so 1 becomes "1" and 0 becomes "0", but a boolean is dropped
    // as though the key were absent.
    const auto options = InvoiceOptions::fromJson(Json::parse(R"({"omitQRCodeGen":1,"omitTextualRepresentation":""})"));
    EXPECT_EQ(options.omitQRCodeGen, "1");
    EXPECT_FALSE(options.omitTextualRepresentation);
    EXPECT_TRUE(options.omitsQRCode());
    EXPECT_EQ(json::write(options.toJson()), R"({"omitQRCodeGen":"1"})");
    const auto others = InvoiceOptions::fromJson(
        Json::parse(R"({"omitQRCodeGen":0,"omitTextualRepresentation":true})"));
    EXPECT_EQ(others.omitQRCodeGen, "0");
    EXPECT_FALSE(others.omitsQRCode());
    EXPECT_FALSE(others.omitTextualRepresentation);
}

TEST(InvoiceRequestTest, ReaderRefusesWrongTypes)
{
    const char* bodies[] = {
        R"({"cashier":5})",
        R"({"items":[{"labels":[10]}]})",
        R"({"items":[{"quantity":"3"}]})",
        R"({"dateAndTimeOfIssue":"yesterday"})",
        R"({"invoiceAdditionalFields":{"a":1}})",
        R"({"items":{}})",
    };
    for (const char* body : bodies)
        EXPECT_THROW(InvoiceRequest::fromJson(Json::parse(body)), FormatError) << body;
    // The trailing space leaves a proper JSON string that matches no invoice type name. That
    // raises ArgumentError, unlike the bodies above, which raise FormatError.
    EXPECT_THROW(InvoiceRequest::fromJson(Json::parse(R"({"invoiceType":"Normal "})")), ArgumentError);
    EXPECT_THROW(InvoiceRequest::fromJson(Json::array()), FormatError);
}

TEST(InvoiceRequestTest, ItemQuantityReadAsIntegerIsWrittenAsDouble)
{
    const auto item = InvoiceItem::fromJson(Json::parse(R"({"quantity":3})"));
    EXPECT_EQ(json::write(item.toJson()["quantity"]), "3.0");
}
