#pragma once

#include "base/DateTime.h"
#include "base/Json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

struct TaxRate {
    std::string label;
    double rate = 0;

    Json toJson() const;
    static TaxRate fromJson(const Json& j);
    bool operator==(const TaxRate&) const = default;
};

struct TaxCategory {
    std::string name;
    long long categoryType = 0; // TaxCategoryType code
    long long orderId = 0;
    std::vector<TaxRate> taxRates;

    Json toJson() const;
    static TaxCategory fromJson(const Json& j);
    bool operator==(const TaxCategory&) const = default;
};

struct TaxRateGroup {
    DateTime validFrom;
    long long groupId = 0; // the tax group revision
    std::vector<TaxCategory> taxCategories;

    Json toJson() const;
    Json toLegacyJson() const;
    static TaxRateGroup fromJson(const Json& j);
    bool operator==(const TaxRateGroup&) const = default;
};

class TaxRates {
public:
    TaxRates() = default;
    explicit TaxRates(std::vector<TaxRateGroup> groups) : taxRateGroups(std::move(groups)) {}

    std::vector<TaxRateGroup> taxRateGroups;

    Json toJson() const;
    // Every key is mandatory and of its JSON type; FormatError otherwise.
    static TaxRates fromJson(const Json& j);

    // The group in force at the moment (compared by calendar day), or nullptr.
    const TaxRateGroup* groupInForce(const DateTime& moment) const;
    const TaxRateGroup* groupInForce(const Clock& clock = Clock::system()) const
    {
        return groupInForce(clock.nowLocal());
    }

    bool operator==(const TaxRates&) const = default;
};

// The one comparison form of tax labels: validation and tax calculation both match an
// item's label to a rate's label through it (Unicode upper case), so whatever validation
// accepts is taxed, under the rate's own label.
std::string taxLabelKey(std::string_view label);

} // namespace orvane
