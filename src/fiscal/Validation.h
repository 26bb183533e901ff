#pragma once

#include "base/DateTime.h"
#include "base/Errors.h"
#include "base/Json.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/TaxRates.h"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace orvane {

namespace validation {

// Largest magnitude of a unit price, item total, payment amount or quantity: keeps every
// amount and every amount x 10000 inside 64-bit integer arithmetic.
inline constexpr double kMaxAmount = 999999999999.99;
// The card holds the invoice total as a signed 56-bit count of 1/10000 units and reads it
// back unsigned, so the total must lie in 0 .. (2^55 - 1) / 10000.
inline constexpr double kMaxCardAmount = 3602879701896.3967;
inline constexpr double kMinQuantity = 0.001;
inline constexpr int kQuantityDecimals = 3;
inline constexpr int kV4AmountDecimals = 4;

inline constexpr std::size_t kMaxItems = 512;
inline constexpr std::size_t kMaxPayments = 50;
inline constexpr std::size_t kMaxLabels = 10;

inline constexpr std::size_t kMaxCashierLength = 50;
inline constexpr std::size_t kMaxBuyerIdLength = 20;
inline constexpr std::size_t kMaxBuyerCostCenterIdLength = 50;
inline constexpr std::size_t kMaxInvoiceNumberLength = 60;
inline constexpr std::size_t kMaxReferentDocumentNumberLength = 50;
inline constexpr std::size_t kMaxItemNameLength = 2048;
inline constexpr std::size_t kMinGtinLength = 8;
inline constexpr std::size_t kMaxGtinLength = 14;
inline constexpr std::size_t kMaxAdditionalFieldKeyLength = 64;
inline constexpr std::size_t kMaxAdditionalFieldValueLength = 256;

// Case-sensitive: two groups of eight letters or digits and a decimal sequence number.
inline constexpr std::string_view kReferentDocumentNumberPattern = "[A-Za-z0-9]{8}-[A-Za-z0-9]{8}-\\d+";

// 1900-01-01T00:00:01Z .. 9999-12-31T23:59:59Z, both allowed.
bool isOutOfDateRange(const DateTime& value);

// The taxLabelKey of every non-empty label of every rate of the group.
using TaxLabelKeys = std::set<std::string>;
TaxLabelKeys labelKeysOf(const TaxRateGroup& group);

// The rule sets of one request, each adding its faults to the running model state.
// groupLabels is null when no tax-rate group is in force (then only empty and duplicate
// labels are faults).
void validateItem(const InvoiceItem& item, std::size_t index, int maxAmountDecimals, const TaxLabelKeys* groupLabels,
                  ModelState& state);
void validatePayment(const InvoicePayment& payment, std::size_t index, int maxAmountDecimals, ModelState& state);
void validateV4(const InvoiceRequest& request, ModelState& state);

} // namespace validation

// True when the value's shortest decimal form has more than maxDigits digits after the
// point (exponent forms expanded: 1e-7 has 7). Whole and non-finite values pass.
bool hasMoreDecimals(int maxDigits, double value);

// The value of the first entry, in the object's order, whose key lower-cased equals the
// lower-cased key; nullptr when none does or the value is not an object.
const Json* lookupIgnoringCase(const Json& map, std::string_view key);

} // namespace orvane
