#pragma once

// The sample sales of the tests, as a POS sends one, as the card signs one and as its audit
// record goes to TaxCore, without the rest of any fixture.
#include "base/Json.h"
#include "fiscal/InvoiceResult.h"
#include "secure_element/SignInvoice.h"

#include <string>
#include <vector>

namespace orvane::test {

// The script the cashier and the item are named in.
enum class SaleScript { latin, cyrillic };

// One item at the price, with the tax label, paid in cash: a normal sale.
inline Json sampleSaleBody(double price, const std::string& label = "A", SaleScript script = SaleScript::latin)
{
    const bool latin = script == SaleScript::latin;
    return Json{
        {"invoiceType", "Normal"},
        {"transactionType", "Sale"},
        {"cashier", latin ? "Kasa 1" : "Радник 1"},
        {"payment", Json::array({Json{{"amount", price}, {"paymentType", "Cash"}}})},
        {"items",
         Json::array({Json{{"name", latin ? "Hleb" : "Хлеб"},
                           {"quantity", 1},
                           {"unitPrice", price},
                           {"labels", Json::array({label})},
                           {"totalAmount", price}}})},
    };
}

// A sale as the card signs it: 100.00 with 20 % VAT under label A.
inline SignInvoiceRequest sampleCardSale(const DateTime& atUtc)
{
    TaxItem tax;
    tax.label = "A";
    tax.rate = 20.0;
    tax.amount = 16.6667;
    tax.orderId = 1;
    return SignInvoiceRequestBuilder()
        .setDateTime(atUtc)
        .setTaxPayerId("123456789")
        .setInvoiceType(InvoiceType::normal)
        .setTransactionType(TransactionType::sale)
        .setTotalAmount(100.0)
        .setTaxCategories({tax})
        .setTaxGroupRevision(3)
        .build();
}

// The receipt of the sample audit record: the full journal, as the audit record keeps it.
inline constexpr const char* kSampleAuditJournal
    = "============ ФИСКАЛНИ РАЧУН ============\r\nПИБ: 123456789\r\nКРАЈ\r\n";

// A signed sale's audit record: two loaves under label A for 120.00, the full journal and a
// QR picture in the result; under v4 with an additional field.
inline SignedInvoiceRecord sampleAuditRecord(PosProtocol protocol,
                                             const std::string& invoiceNumber = "AB12CD34-AB12CD34-14")
{
    InvoiceRequest request;
    request.cashier = "Ђорђе";
    request.invoiceType = InvoiceType::normal;
    request.transactionType = TransactionType::sale;
    InvoiceItem item;
    item.name = "Хлеб";
    item.labels = std::vector<std::string>{"A"};
    item.quantity = 2;
    item.unitPrice = 60;
    item.totalAmount = 120;
    request.items = std::vector<InvoiceItem>{item};
    request.protocol = protocol;
    if (protocol == PosProtocol::v4)
        request.invoiceAdditionalFields = TextMap{{"k", "v"}};

    InvoiceResult result;
    result.requestedBy = "AB12CD34";
    result.signedBy = "AB12CD34";
    result.sdcDateTime = "2024-05-01T10:20:30.000";
    result.invoiceCounter = "12/14ПП";
    result.invoiceNumber = invoiceNumber;
    result.verificationUrl = "https://tap.example/v/?vl=abc";
    result.verificationQRCode = "R0lGODlhAQABAAAAACw=";
    result.journal = kSampleAuditJournal;
    result.totalAmount = 120;
    result.totalCounter = 14;
    return SignedInvoiceRecord{request, result};
}

} // namespace orvane::test
