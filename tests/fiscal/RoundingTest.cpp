/*
 * Checks four rounding functions against small tables of doubles. Three share a helper that also
 * compares the sign of zero, while the invoice total is checked by plain equality. The tables
 * differ mainly in where negative inputs land.
 */
#include "fiscal/Rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>

using namespace orvane;

namespace {

// Equal values with the same sign: EXPECT_EQ alone takes -0.0 for 0.0, and -0.0 prints as
// "-0.0" on a receipt.
void expectRounded(double (*round)(double), std::initializer_list<std::pair<double, double>> cases)
{
    for (const auto& [in, out] : cases) {
        const double rounded = round(in);
        EXPECT_EQ(rounded, out) << in;
        EXPECT_EQ(std::signbit(rounded), std::signbit(out)) << in << " gives " << rounded;
    }
}

} // namespace

TEST(RoundingTest, FourDecimals)
{
    // Negative rows do not mirror positive ones. They fit adding a half to the scaled value and
    // then truncating toward zero: -12345.6 + 0.5 = -12345.1, which leaves -1.2345.
    expectRounded(roundTo4Decimals,
                  {
                      {2.00005, 2.0001},
                      {-2.00005, -2.0},
                      {12.34565, 12.3456}, // 123456.49999999999 in doubles
                      {-1.23456, -1.2345},
                      {1.23455, 1.2346},
                      {0, 0},
                      {-0.0, 0.0},
                      {-0.00004, 0.0}, // truncated to nothing: +0.0
                      {0.00004, 0.0},
                      {1e300, 1e300}, // beyond integer range: no overflow, value kept
                      {-1e300, -1e300},
                  });
}

TEST(RoundingTest, TwoDecimals)
{
    expectRounded(roundTo2Decimals,
                  {
                      {2.675, 2.68},
                      {-1.235, -1.23},
                      {100, 100},
                      {0.005, 0.01},
                      {-0.0045, 0.0},
                      {-0.0, 0.0},
                      {1e300, 1e300},
                  });
}

TEST(RoundingTest, JournalAmount)
{
    // Here halves do mirror, 7.125 and -7.125 both moving away from zero. 1.00499 gives 1.01, as
    // passing through 1.005 first would; one direct rounding to two decimals would give 1.0.
    expectRounded(roundJournalAmount,
                  {
                      {7.125, 7.13},
                      {-7.125, -7.13},
                      {1.00499, 1.01},
                      {1.004, 1.0},
                      {-0.001, 0.0},
                      {-0.0, 0.0},
                      {0, 0},
                      {1e300, 1e300},
                  });
}

TEST(RoundingTest, InvoiceTotalRoundsHalfTowardPlusInfinity)
{
    // Only ties go upward: -1.00006 still goes to the nearest value, -1.0001.
    EXPECT_EQ(roundInvoiceTotal(0.00025), 0.0003);
    EXPECT_EQ(roundInvoiceTotal(-0.00025), -0.0002);
    EXPECT_EQ(roundInvoiceTotal(-1.00006), -1.0001);
    EXPECT_EQ(roundInvoiceTotal(120), 120);
}
