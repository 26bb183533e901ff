#include "fiscal/Rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace orvane;

TEST(RoundingTest, FourDecimals)
{
    const std::pair<double, double> cases[] = {
        {2.00005, 2.0001},   {-2.00005, -2.0},  {12.34565, 12.3456}, // 123456.49999999999 in doubles
        {-1.23456, -1.2345}, {1.23455, 1.2346}, {0, 0},
        {1e300, 1e300}, // beyond integer range: no overflow, value kept
        {-1e300, -1e300},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(roundTo4Decimals(in), out) << in;
}

TEST(RoundingTest, TwoDecimals)
{
    const std::pair<double, double> cases[] = {
        {2.675, 2.68}, {-1.235, -1.23}, {100, 100}, {0.005, 0.01}, {1e300, 1e300},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(roundTo2Decimals(in), out) << in;
}

TEST(RoundingTest, JournalAmount)
{
    const std::pair<double, double> cases[] = {
        {7.125, 7.13}, {-7.125, -7.13}, {1.00499, 1.01}, {1.004, 1.0}, {-0.001, 0.0}, {0, 0}, {1e300, 1e300},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(roundJournalAmount(in), out) << in;
    EXPECT_FALSE(std::signbit(roundJournalAmount(-0.0)));
    EXPECT_FALSE(std::signbit(roundJournalAmount(-0.001)));
}

TEST(RoundingTest, InvoiceTotalRoundsHalfTowardPlusInfinity)
{
    EXPECT_EQ(roundInvoiceTotal(0.00025), 0.0003);
    EXPECT_EQ(roundInvoiceTotal(-0.00025), -0.0002);
    EXPECT_EQ(roundInvoiceTotal(-1.00006), -1.0001);
    EXPECT_EQ(roundInvoiceTotal(120), 120);
}
