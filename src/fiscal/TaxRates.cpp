/*
 * Reads and writes the tax rate tree, from the groups through their categories to the single
 * rates, and picks the group that applies on a given day. Each level hands its list to the level
 * below through shared list helpers, so a required list missing deep in the tree fails the whole
 * read. The legacy shape is only written, not read.
 */
#include "fiscal/TaxRates.h"

#include "base/Errors.h"
#include "base/JsonRead.h"
#include "base/Text.h"

namespace orvane {

using namespace jsonread;

namespace {

const Json& requireList(const Json& j, const char* key)
{
    const Json* v = find(j, key);
    if (!v)
        throw FormatError(std::string("Missing required key \"") + key + "\"");
    if (!v->is_array())
        wrongType(key, "a list", *v);
    return *v;
}

template <typename T>
std::vector<T> readList(const Json& j, const char* key)
{
    std::vector<T> out;
    for (const auto& item : requireList(j, key))
        out.push_back(T::fromJson(item));
    return out;
}

template <typename T>
Json writeList(const std::vector<T>& items)
{
    Json list = Json::array();
    for (const auto& item : items)
        list.push_back(item.toJson());
    return list;
}

} // namespace

Json TaxRate::toJson() const
{
    Json j = Json::object();
    j["label"] = label;
    j["rate"] = rate;
    return j;
}

TaxRate TaxRate::fromJson(const Json& j)
{
    return {reqText(j, "label"), reqDouble(j, "rate")};
}

Json TaxCategory::toJson() const
{
    Json j = Json::object();
    j["name"] = name;
    j["categoryType"] = categoryType;
    j["orderId"] = orderId;
    j["taxRates"] = writeList(taxRates);
    return j;
}

TaxCategory TaxCategory::fromJson(const Json& j)
{
    TaxCategory c;
    c.name = reqText(j, "name");
    // Not checked against the known codes here; that happens when the taxes are calculated.
    c.categoryType = reqInt(j, "categoryType");
    c.orderId = reqInt(j, "orderId");
    c.taxRates = readList<TaxRate>(j, "taxRates");
    return c;
}

Json TaxRateGroup::toJson() const
{
    Json j = Json::object();
    j["validFrom"] = validFrom.toIsoString();
    j["groupId"] = groupId;
    j["taxCategories"] = writeList(taxCategories);
    return j;
}

// Leaves validFrom out. CategoryId carries the orderId, and the category type is written as text,
// so 1 becomes "1".
Json TaxRateGroup::toLegacyJson() const
{
    Json categories = Json::array();
    for (const auto& c : taxCategories) {
        Json rates = Json::array();
        for (const auto& r : c.taxRates) {
            Json rate = Json::object();
            rate["RateId"] = nullptr;
            rate["Rate"] = r.rate;
            rate["Label"] = r.label;
            rates.push_back(std::move(rate));
        }
        Json category = Json::object();
        category["CategoryId"] = c.orderId;
        category["Name"] = c.name;
        category["CategoryType"] = std::to_string(c.categoryType);
        category["TaxRates"] = std::move(rates);
        categories.push_back(std::move(category));
    }
    Json j = Json::object();
    j["GroupId"] = groupId;
    j["TaxCategories"] = std::move(categories);
    return j;
}

TaxRateGroup TaxRateGroup::fromJson(const Json& j)
{
    TaxRateGroup g;
    // The optional result leaves absence to the caller, so the key is made mandatory here.
    const auto validFrom = optDateTime(j, "validFrom");
    if (!validFrom)
        throw FormatError("Missing required key \"validFrom\"");
    g.validFrom = *validFrom;
    g.groupId = reqInt(j, "groupId");
    g.taxCategories = readList<TaxCategory>(j, "taxCategories");
    return g;
}

Json TaxRates::toJson() const
{
    Json j = Json::object();
    j["taxRateGroups"] = writeList(taxRateGroups);
    return j;
}

TaxRates TaxRates::fromJson(const Json& j)
{
    return TaxRates(readList<TaxRateGroup>(j, "taxRateGroups"));
}

const TaxRateGroup* TaxRates::groupInForce(const DateTime& moment) const
{
    // Days are compared, not times: each date becomes local midnight of its own
    // calendar date, as the value reads in its own frame.
    // Both sides are local midnights, so their wall-clock values compare directly.
    const auto target = moment.localMidnightOfDate().frameMicros();
    const TaxRateGroup* choice = nullptr;
    std::int64_t choiceDay = 0;
    for (const auto& group : taxRateGroups) {
        const auto day = group.validFrom.localMidnightOfDate().frameMicros();
        // Since only days count, a group starting at 15:00 already applies to a moment at 09:00 of
        // the same day.
        if (day > target)
            continue;
        // The latest start wins, and on a tie the group further down the list, because the test
        // refuses only an earlier day. With starts on 1 May, 5 May and again 5 May, the third
        // group applies on 7 May.
        if (!choice || !(choiceDay > day)) {
            choice = &group;
            choiceDay = day;
        }
    }
    // Null when the list is empty or every group starts after the moment's day. The pointer leads
    // into taxRateGroups and lasts only while that list is unchanged.
    return choice;
}

// Makes labels match whatever their case, so "a" on an item finds "A" in the rates. Filling a
// table and looking it up must both use this key.
std::string taxLabelKey(std::string_view label)
{
    return toUpperUnicode(label);
}

} // namespace orvane
