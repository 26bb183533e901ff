/*
 * Translates validation faults into the names and codes of the legacy body. map renames each key
 * through keyFor, letting keys that become equal pool their codes, and only then runs codesFor,
 * whose rules are written for the legacy names. mergeInto joins two states without renaming, so a
 * state may mix both key styles until map is called.
 */
#include "server/legacy/V2ErrorKeys.h"

#include "base/Text.h"

#include <algorithm>
#include <cctype>

namespace orvane {
namespace {

constexpr const char* kInvoicePrefix = "invoice.";

std::vector<std::string> replacedOnce(const std::vector<std::string>& codes, const std::string& from,
                                      const std::string& to)
{
    // Comparing after the replacement is what removes the duplicates it creates: 2800, 2805 with
    // 2800 read as 2805 gives a single 2805, at the first one's place.
    std::vector<std::string> out;
    for (const std::string& code : codes) {
        const std::string& shown = code == from ? to : code;
        if (std::find(out.begin(), out.end(), shown) == out.end())
            out.push_back(shown);
    }
    return out;
}

std::string capitalised(std::string part)
{
    if (part == "gtin")
        return "GTIN";
    // The cast matters: toupper is undefined for a negative char. An empty part stays empty.
    if (!part.empty())
        part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
    return part;
}

} // namespace

Json V2ErrorKeys::map(const ModelState& state)
{
    ModelState legacy;
    for (const auto& [key, codes] : state.entries())
        for (const std::string& code : codes)
            legacy.add(keyFor(key), code);
    Json body = Json::object();
    for (const auto& [key, codes] : legacy.entries())
        body[key] = codesFor(key, codes);
    return body;
}

std::string V2ErrorKeys::keyFor(const std::string& key)
{
    if (key.rfind(kInvoicePrefix, 0) == 0)
        return key;
    // Matches "payment" and "payment[0].paymentType" as a whole. "payment[0].amount" falls through
    // to the general rule and becomes "invoice.Payment[0].Amount".
    if (matchesWhole(key, R"(payment(\[\d+\]\.paymentType)?)"))
        return "invoice.PaymentType";
    if (key == "invoiceType")
        return "invoice.IT";
    if (key == "transactionType")
        return "invoice.TT";
    if (key == "buyerId")
        return "invoice.BD";
    std::string legacy = kInvoicePrefix;
    std::size_t start = 0;
    for (;;) {
        // "items[0].quantity" is cut at the dot into "Items[0]" and "Quantity"; the last part has
        // no dot after it and ends the loop.
        const std::size_t dot = key.find('.', start);
        legacy += capitalised(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            return legacy;
        legacy += '.';
        start = dot + 1;
    }
}

std::vector<std::string> V2ErrorKeys::codesFor(const std::string& key, const std::vector<std::string>& codes)
{
    if (key == "invoice.IT" || key == "invoice.TT")
        return {"2805"};
    if (key == "invoice.PaymentType")
        return replacedOnce(codes, "2800", "2805");
    // The match is case-sensitive, so a key that came in already prefixed gets this rule only if
    // it is spelled the legacy way.
    if (matchesWhole(key, R"(invoice\.Items\[\d+\]\.Quantity)"))
        return replacedOnce(codes, "2805", "2806");
    return codes;
}

void V2ErrorKeys::mergeInto(ModelState& into, const ModelState& from)
{
    for (const auto& [key, codes] : from.entries())
        for (const std::string& code : codes)
            into.add(key, code);
}

} // namespace orvane
