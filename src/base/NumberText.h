#pragma once

#include <string>

namespace orvane {

// The text form of a double used by every JSON writer, receipt and status text: the
// shortest decimal text that reads back as the same double, with at least one digit after
// the point (2 gives "2.0"); magnitudes of 1e21 or more and below 1e-6 use exponent
// notation ("1e+21", "1.5e-7"). Non-finite values give "NaN", "Infinity", "-Infinity".
std::string numberText(double value);

// Count of digits after the decimal point in the shortest plain decimal form of the value
// (exponent forms are expanded: 1e-7 has 7). Whole numbers have none.
int decimalPlaces(double value);

// The value in fixed-point form with exactly `decimals` digits after a full stop, rounded
// as printf's "%.Nf" rounds the binary value ("100.00" for 100 with 2), whatever the
// process locale (at most 20 decimals). Non-finite values give "nan", "inf", "-inf".
std::string fixedText(double value, int decimals);

} // namespace orvane
