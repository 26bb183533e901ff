#pragma once

#include "base/DateTime.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/TaxRates.h"

#include <random>
#include <string>
#include <vector>

// The training sale the operator can have signed without a POS: two items and a cash
// payment, taxed under labels drawn from the tax-rate group in force.
namespace orvane {

namespace test_invoice_text {
inline constexpr const char* kCashier = "Test_Cashier";
inline constexpr const char* kNoGroupInForce = "No tax rate group is in force now";
inline constexpr const char* kNoLabels = "No available tax labels found in the active tax group.";
} // namespace test_invoice_text

// Every non-empty rate label of the group, category by category, rate by rate (a label of
// two categories comes twice).
std::vector<std::string> taxLabelsOf(const TaxRateGroup& group);

// Between one and all of the labels, in an order drawn by the generator: k uniform in
// 0..n-1, the list shuffled, its first k + 1 kept. std::runtime_error kNoLabels for none.
std::vector<std::string> drawTestInvoiceLabels(std::vector<std::string> labels, std::mt19937& random);

// "POS" + year + "/" + month, day and hour of the local time, without leading zeros
// (5 March 2025, 09 h: "POS2025/359").
std::string testInvoicePosNumber(const DateTime& localTime);

// The request at the clock's local time with a new pseudo-random generator. std::runtime_error
// when no group is in force or it has no label.
InvoiceRequest buildTestInvoiceRequest(const TaxRates& rates, const Clock& clock = Clock::system());

} // namespace orvane
