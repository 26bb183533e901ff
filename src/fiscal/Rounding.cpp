#include "fiscal/Rounding.h"

#include <cmath>
#include <cstdint>

namespace orvane {
namespace {

// Truncation and the half test are done in doubles rather than through a 64-bit
// integer: the results are the same for every value an integer could hold, and a value
// beyond that range (already a whole number in doubles) cannot overflow.
double roundTruncating(double x, double scale)
{
    const double y = x * scale;
    double n = std::trunc(y);
    if (y - n >= 0.5)
        n += 1;
    // A negative amount truncated to nothing is zero, not -0.0 (which prints as "-0.0").
    return n == 0 ? 0.0 : n / scale;
}

} // namespace

double roundTo4Decimals(double x)
{
    return roundTruncating(x, 10000.0);
}

double roundTo2Decimals(double x)
{
    return roundTruncating(x, 100.0);
}

double roundJournalAmount(double x)
{
    if (!std::isfinite(x))
        return x;
    const double units = std::round(std::fabs(x) * 10000.0);
    double hundredths;
    if (units < 9.0e18) {
        const auto n = static_cast<std::int64_t>(units);
        hundredths = static_cast<double>((n + 50) / 100);
    } else {
        hundredths = std::floor((units + 50) / 100);
    }
    const double magnitude = hundredths / 100.0;
    if (magnitude == 0)
        return 0.0;
    return x < 0 ? -magnitude : magnitude;
}

double roundInvoiceTotal(double x)
{
    return std::floor(x * 10000.0 + 0.5) / 10000.0;
}

} // namespace orvane
