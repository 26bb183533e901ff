#pragma once

#include "secure_element/SignInvoice.h"

namespace orvane::test {

// The sale the taxcore tests have the card sign: 100.00 with 20 % VAT under label A.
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
