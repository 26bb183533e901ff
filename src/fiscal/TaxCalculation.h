#pragma once

#include "fiscal/InvoiceResult.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// The tax items computed for one invoice, in label order of first appearance.
struct TaxCalculationResult {
    std::vector<TaxItem> taxItems;
    bool operator==(const TaxCalculationResult&) const = default;
};

// One rate of the group in force, as the calculation looks it up by an item's label.
struct TaxLabelEntry {
    std::string label; // the rate's own label, as written in the group
    std::string categoryName;
    long long categoryType = 0; // TaxCategoryType code
    double rate = 0;
    long long orderId = 0;
};

// The rates of one category type, keyed by taxLabelKey of their labels.
using TaxLabelTable = std::map<std::string, TaxLabelEntry>;

// Running sums per label key, in the order the keys were first added.
class TaxLabelSums {
public:
    void add(const std::string& key, double amount);
    // 0 when the key was never added.
    double valueOf(const std::string& key) const;
    const std::vector<std::pair<std::string, double>>& entries() const { return m_entries; }

private:
    std::vector<std::pair<std::string, double>> m_entries;
};

// The item's percentage base: (total - sum of rate * quantity over its amount-per-quantity
// labels) / (1 + sum of rate over its tax-on-total labels / 100). A label listed twice
// counts twice.
double taxBaseForLabels(const std::vector<std::string>& labels, double totalAmount, double quantity,
                        const TaxLabelTable& taxOnTotal, const TaxLabelTable& amountPerQuantity);

// For each of the labels, in order, found in the table: adds the tax of its rate, rounded
// to four decimals on its own, to the label's sum.
void addTaxesForLabels(const std::vector<std::string>& labels, const TaxLabelTable& table,
                       const std::function<double(double rate)>& taxOfRate, TaxLabelSums& taxes);

} // namespace orvane
