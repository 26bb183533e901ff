#pragma once

// The sample sale of the tests, as a POS sends it, without the rest of any fixture.
#include "base/Json.h"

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

} // namespace orvane::test
