#pragma once

#include "fiscal/InvoiceResult.h"

#include <vector>

namespace orvane {

// The tax items computed for one invoice, in label order of first appearance.
struct TaxCalculationResult {
    std::vector<TaxItem> taxItems;
    bool operator==(const TaxCalculationResult&) const = default;
};

} // namespace orvane
