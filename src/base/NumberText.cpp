/*
 * Formats doubles as text without depending on the locale. The shortest form and the count of
 * decimals both start from the same split of a value into its significant digits and a decimal
 * exponent; numberText then only places the point and fills in zeros. Fixed-point text bypasses
 * that split and lets the library round.
 */
#include "base/NumberText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace orvane {
namespace {

// Shortest round-trip digits of |value| and the decimal exponent of the first digit:
// value = 0.d1d2d3... x 10^(exp+1), i.e. d1.d2d3... x 10^exp.
struct ShortestDigits {
    std::string digits;
    int exponent = 0;
};

ShortestDigits shortestDigits(double value)
{
    char buf[64];
    // Without a precision argument to_chars gives the fewest digits that read back as the same
    // double, for example "1.25e+01" for 12.5, which becomes digits "125" and exponent 1.
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = text.find('e');
    ShortestDigits out;
    for (char c : text.substr(0, e))
        if (c != '.')
            out.digits.push_back(c);
    out.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    return out;
}

} // namespace

std::string numberText(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-Infinity" : "Infinity";
    // Zero needs its own branch: its magnitude is below 1e-6, so it would otherwise come out in
    // exponent form.
    if (value == 0)
        return std::signbit(value) ? "-0.0" : "0.0";

    const ShortestDigits d = shortestDigits(value);
    const double magnitude = std::fabs(value);
    std::string out = std::signbit(value) ? "-" : "";
    // For 1.5e-7 the digits are "15" and the exponent is -7, giving "1.5e-7". A single digit gets
    // no point, as in "1e+21".
    if (magnitude >= 1e21 || magnitude < 1e-6) {
        out += d.digits[0];
        if (d.digits.size() > 1) {
            out += '.';
            out.append(d.digits, 1);
        }
        out += 'e';
        out += d.exponent < 0 ? '-' : '+';
        out += std::to_string(std::abs(d.exponent));
        return out;
    }
    const int n = static_cast<int>(d.digits.size());
    if (d.exponent < 0) {
        out += "0.";
        // 0.05 has digits "5" and exponent -2, so one zero goes between the point and the digits.
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out += d.digits;
    } else if (d.exponent + 1 >= n) {
        // All digits are before the point: 1200 has digits "12" and exponent 3, so 3 + 1 - 2 = 2
        // zeros follow, giving "1200.0".
        out += d.digits;
        out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: 12.5 has "125" and exponent 1, so two digits go
        // before it.
        out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
    }
    return out;
}

int decimalPlaces(double value)
{
    if (!std::isfinite(value) || value == 0)
        return 0;
    const ShortestDigits d = shortestDigits(value);
    // 12.5 gives 3 - 1 - 1 = 1 and 1e-7 gives 1 - 1 + 7 = 7. For 1200 the result is -2, which
    // counts as no decimals.
    const int places = static_cast<int>(d.digits.size()) - 1 - d.exponent;
    return places > 0 ? places : 0;
}

std::string fixedText(double value, int decimals)
{
    // The largest double has 309 digits; with a sign, a point and at most 20 decimals it fits.
    char buf[400];
    // The clamp keeps the text within the buffer; a negative count is treated as 0.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, std::clamp(decimals, 0, 20));
    return std::string(buf, res.ptr);
}

} // namespace orvane
