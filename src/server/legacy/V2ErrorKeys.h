#pragma once

#include "base/Errors.h"
#include "base/Json.h"

#include <string>
#include <vector>

namespace orvane {

// The legacy names of validation faults: the keys of the current API's model state
// ("items[0].quantity", "payment", "buyerId") become the keys of the legacy body
// ("invoice.Items[0].Quantity", "invoice.PaymentType", "invoice.BD"), with the codes a
// legacy POS knows for them.
struct V2ErrorKeys {
    V2ErrorKeys() = delete;

    // The legacy model state: every key mapped, the codes of keys that meet merged (keys in
    // order of first occurrence, each code once), then the codes of each key adjusted.
    static Json map(const ModelState& state);
    // A key starting with "invoice." stays; the payment keys give "invoice.PaymentType";
    // "invoiceType", "transactionType" and "buyerId" give "invoice.IT", "invoice.TT" and
    // "invoice.BD"; any other key has each "."-separated part capitalised ("gtin" as
    // "GTIN") behind "invoice.".
    static std::string keyFor(const std::string& key);
    // "invoice.IT" and "invoice.TT" always ["2805"]; under "invoice.PaymentType" 2800 reads
    // 2805 and under an item's Quantity 2805 reads 2806, each code then kept once.
    static std::vector<std::string> codesFor(const std::string& key, const std::vector<std::string>& codes);
    // Appends, per key, the codes of `from` that `into` does not hold yet.
    static void mergeInto(ModelState& into, const ModelState& from);
};

} // namespace orvane
