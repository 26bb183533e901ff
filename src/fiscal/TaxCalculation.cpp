/*
 * Computes an invoice's tax items from its lines and the tax rate group in force. calculateTaxes
 * picks the group, sorts its rates into one table per kind of tax, lets each item with the needed
 * fields add its taxes to running sums per label, and turns each sum into one tax item. Within an
 * item, amounts per quantity come off the total first, then tax on total, then tax on net, as each
 * base depends on the one before.
 */
#include "fiscal/TaxCalculation.h"

#include "fiscal/Enums.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/Rounding.h"
#include "fiscal/TaxRates.h"

#include <algorithm>

// The card signs these figures: every product, quotient and rounding below stays in
// the order written, in doubles (the build forbids fused multiply-add).

namespace orvane {
namespace {

struct LabelTables {
    TaxLabelTable taxOnNet;
    TaxLabelTable taxOnTotal;
    TaxLabelTable amountPerQuantity;

    TaxLabelTable& of(TaxCategoryType type)
    {
        switch (type) {
        case TaxCategoryType::taxOnNet:
            return taxOnNet;
        case TaxCategoryType::taxOnTotal:
            return taxOnTotal;
        case TaxCategoryType::amountPerQuantity:
            break;
        }
        return amountPerQuantity;
    }
};

// Every category's type is checked, used or not: one unknown code fails the invoice.
LabelTables labelTablesOf(const TaxRateGroup& group)
{
    LabelTables tables;
    for (const auto& category : group.taxCategories) {
        const TaxCategoryType type = taxCategoryTypeFromCode(category.categoryType);
        TaxLabelTable& table = tables.of(type);
        // A later rate with the same key and category type replaces the earlier one.
        for (const auto& rate : category.taxRates)
            table[taxLabelKey(rate.label)] = {rate.label, category.name, codeOf(type), rate.rate, category.orderId};
    }
    return tables;
}

const TaxLabelEntry* findEntry(const TaxLabelTable& table, const std::string& label)
{
    const auto it = table.find(taxLabelKey(label));
    return it == table.end() ? nullptr : &it->second;
}

template <typename Term>
double sumOverLabels(const std::vector<std::string>& labels, const TaxLabelTable& table, Term termOf)
{
    double sum = 0;
    for (const auto& label : labels)
        if (const TaxLabelEntry* entry = findEntry(table, label))
            sum += termOf(entry->rate);
    return sum;
}

// Needs an item that passed isTaxable, since its fields are read unchecked. Example: total 120,
// quantity 2, one label of each kind with 5 per unit, 10 on total and 25 on net. The base is (120
// - 10) / 1.1 = 100, which gives 10 on total, beside 10 by quantity; net is 100 / 1.25 = 80 and
// its tax 20. The order of the calls also sets the order in which new labels enter the sums.
void addItemTaxes(const InvoiceItem& item, const LabelTables& tables, TaxLabelSums& taxes)
{
    const auto& labels = *item.labels;
    const double quantity = *item.quantity;
    const double base = taxBaseForLabels(labels, *item.totalAmount, quantity, tables.taxOnTotal,
                                         tables.amountPerQuantity);
    addTaxesForLabels(
        labels, tables.taxOnTotal, [base](double rate) { return base * rate / 100; }, taxes);
    addTaxesForLabels(
        labels, tables.amountPerQuantity, [quantity](double rate) { return quantity * rate; }, taxes);
    // The on-net rates are summed before dividing, so these labels share one net instead of each
    // being taken out of the other's result.
    const double netShare = sumOverLabels(labels, tables.taxOnNet, [](double rate) { return rate; });
    const double net = base / (1 + netShare / 100);
    addTaxesForLabels(
        labels, tables.taxOnNet, [net](double rate) { return net * rate / 100; }, taxes);
}

// A label in several tables is described by its tax-on-net rate first, then tax-on-total.
const TaxLabelEntry& describingEntry(const LabelTables& tables, const std::string& key)
{
    for (const TaxLabelTable* table : {&tables.taxOnNet, &tables.taxOnTotal})
        if (const auto it = table->find(key); it != table->end())
            return it->second;
    // at() finds the key here: a key enters the sums only after a lookup in one of the three
    // tables, and the other two have been tried.
    return tables.amountPerQuantity.at(key);
}

// Tests presence, not value: an item with a total of 0 still takes part.
bool isTaxable(const InvoiceItem& item)
{
    return item.totalAmount && item.quantity && item.labels && !item.labels->empty();
}

} // namespace

void TaxLabelSums::add(const std::string& key, double amount)
{
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&key](const auto& entry) { return entry.first == key; });
    // A new label starts from zero, so a first amount of -0.0 is kept as 0.0.
    if (it == m_entries.end())
        m_entries.emplace_back(key, 0.0 + amount);
    else
        it->second += amount;
}

double TaxLabelSums::valueOf(const std::string& key) const
{
    for (const auto& [k, value] : m_entries)
        if (k == key)
            return value;
    return 0;
}

double taxBaseForLabels(const std::vector<std::string>& labels, double totalAmount, double quantity,
                        const TaxLabelTable& taxOnTotal, const TaxLabelTable& amountPerQuantity)
{
    const double perQuantity = sumOverLabels(labels, amountPerQuantity,
                                             [quantity](double rate) { return rate * quantity; });
    const double totalShare = sumOverLabels(labels, taxOnTotal, [](double rate) { return rate; });
    return (totalAmount - perQuantity) / (1 + totalShare / 100);
}

void addTaxesForLabels(const std::vector<std::string>& labels, const TaxLabelTable& table,
                       const std::function<double(double rate)>& taxOfRate, TaxLabelSums& taxes)
{
    // Rounding each tax before adding changes the result: two taxes of 0.00006 add up to 0.0002,
    // while rounding only their sum would give 0.0001.
    for (const auto& label : labels)
        if (const TaxLabelEntry* entry = findEntry(table, label))
            taxes.add(taxLabelKey(label), roundTo4Decimals(taxOfRate(entry->rate)));
}

TaxCalculationResult InvoiceRequest::calculateTaxes(const std::vector<InvoiceItem>& items, const TaxRates& rates,
                                                    const Clock& clock) const
{
    // An invoice with a referent document date is taxed by the rates of that date, otherwise by
    // those of the current day.
    const DateTime moment = referentDocumentDT ? *referentDocumentDT : clock.nowLocal();
    const TaxRateGroup* group = rates.groupInForce(moment);
    if (!group)
        return {};
    const LabelTables tables = labelTablesOf(*group);
    const bool v4 = protocol == PosProtocol::v4;

    TaxLabelSums taxes;
    TaxLabelSums taxable;
    for (const auto& item : items) {
        if (!isTaxable(item))
            continue;
        // Each label gets the item's full amount, not a share: 100 with labels A and B adds 100 to
        // both. Labels found in no table are summed too but not reported, as the result runs over
        // the taxes.
        if (v4 && item.taxableAmount)
            for (const auto& label : *item.labels)
                taxable.add(taxLabelKey(label), *item.taxableAmount);
        addItemTaxes(item, tables, taxes);
    }

    TaxCalculationResult result;
    for (const auto& [key, sum] : taxes.entries()) {
        const TaxLabelEntry& entry = describingEntry(tables, key);
        TaxItem tax;
        tax.label = entry.label;
        tax.rate = entry.rate;
        // The parts are already rounded; this second rounding removes the binary residue left by
        // adding doubles.
        tax.amount = roundTo4Decimals(sum);
        tax.categoryType = entry.categoryType;
        tax.categoryName = entry.categoryName;
        if (v4)
            tax.taxableAmountPerLabel = roundTo4Decimals(taxable.valueOf(key));
        tax.orderId = entry.orderId;
        result.taxItems.push_back(std::move(tax));
    }
    return result;
}

} // namespace orvane
