#pragma once

// The sample sales of the tests, as a POS sends one and as the card signs one, without the
// rest of any fixture.
#include "base/Json.h"
#include "secure_element/SignInvoice.h"

#include <string>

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

} // namespace orvane::test
