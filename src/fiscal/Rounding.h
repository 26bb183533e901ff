#pragma once

namespace orvane {

// Half up at four decimals for x >= 0; a negative x is truncated toward zero at four
// decimals. A zero result is always +0.0. Every tax amount and every amount sent to the card
// goes through it.
double roundTo4Decimals(double x);

// The same rule at two decimals: v3 receipt totals, amount-status texts.
double roundTo2Decimals(double x);

// The magnitude fixed at four decimals (halves away from zero), then rounded half up at
// two; the sign restored. v4 receipt amounts and the API's taxable amount per label.
double roundJournalAmount(double x);

// The invoice total's rounding: floor(x * 10000 + 0.5) / 10000.
double roundInvoiceTotal(double x);

} // namespace orvane
