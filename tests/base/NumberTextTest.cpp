/*
 * Checks how doubles become text: the shortest form that reads back as the same value, the count
 * of decimals a value needs, and rounding to a given number of decimals. The last is run twice,
 * the second time under a Serbian locale, because the decimal mark must stay a full stop.
 */
#include "base/NumberText.h"
#include "support/SerbianLocale.h"

#include <gtest/gtest.h>

#include <limits>

using namespace orvane;

TEST(NumberTextTest, ShortestRoundTripWithOneDecimal)
{
    // Whole values get ".0". Large values are written out up to 123456789012345680000.0 and switch
    // to an exponent at 1e21; small ones are written out at 0.000001 and switch at 1e-7.
    const std::pair<double, const char*> cases[] = {
        {110.02, "110.02"},
        {2, "2.0"},
        {0, "0.0"},
        {-0.0, "-0.0"},
        {12.5, "12.5"},
        {3, "3.0"},
        {20, "20.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {1.5e21, "1.5e+21"},
        {1e-7, "1e-7"},
        {0.000001, "0.000001"},
        {123456789012345680000.0, "123456789012345680000.0"},
        {-1.2345, "-1.2345"},
        {999999999999.99, "999999999999.99"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(numberText(value), text);
}

TEST(NumberTextTest, DecimalPlaces)
{
    // Exponents count too: 1.5e-7 is 0.00000015, which has 8 places.
    const std::pair<double, int> cases[] = {
        {1.5, 1},    {1.005, 3}, {1.0, 0},    {100, 0},  {0.001, 3},
        {0.0005, 4}, {1e-7, 7},  {1.5e-7, 8}, {1e21, 0}, {0.1 + 0.2, 17},
    };
    for (const auto& [value, places] : cases)
        EXPECT_EQ(decimalPlaces(value), places) << value;
}

TEST(NumberTextTest, FixedDecimalsWithAFullStopInEveryLocale)
{
    // Rounding follows the stored binary value: 2.675 is held slightly below itself and gives
    // 2.67, while 0.005 is held slightly above and gives 0.01.
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {100, 2, "100.00"},
        {1234.5, 2, "1234.50"},
        {0.005, 2, "0.01"},
        {2.675, 2, "2.67"},
        {-1.005, 2, "-1.00"},
        {1536.0 / 1024, 1, "1.5"},
        {1023.96, 1, "1024.0"},
        {0, 0, "0"},
        {1e21, 2, "1000000000000000000000.00"},
        {-0.0, 2, "-0.00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fixedText(c.value, c.decimals), c.text) << c.value;
    const test::SerbianLocale serbian;
    // Without the locale in force the second pass would only repeat the first.
    ASSERT_TRUE(serbian.active());
    for (const auto& c : cases)
        EXPECT_EQ(fixedText(c.value, c.decimals), c.text) << c.value << " under " << test::SerbianLocale::kName;
}
