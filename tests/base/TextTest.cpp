#include "base/Text.h"

#include <gtest/gtest.h>

using namespace orvane;

TEST(TextTest, Utf16Length)
{
    EXPECT_EQ(utf16Length(""), 0u);
    EXPECT_EQ(utf16Length("abc"), 3u);
    EXPECT_EQ(utf16Length("Ђорђе"), 5u); // two-byte Cyrillic letters
    EXPECT_EQ(utf16Length("€"), 1u);     // three bytes, one unit
    EXPECT_EQ(utf16Length("a😀b"), 4u);   // outside the BMP: a surrogate pair
}

TEST(TextTest, CaseAndTrim)
{
    EXPECT_EQ(toUpperUnicode("ђa"), "ЂA");
    EXPECT_EQ(toLowerUnicode("NORMAL"), "normal");
    EXPECT_EQ(trimmed("  x y \t"), "x y");
}

TEST(TextTest, WholeMatchIsSafeOnLongInput)
{
    EXPECT_TRUE(matchesWhole("1234", R"(\d{4})"));
    EXPECT_FALSE(matchesWhole("1234\n", R"(\d{4})"));
    EXPECT_FALSE(matchesWhole("12345", R"(\d{4})"));
    // A text long enough to exhaust a recursive matcher's stack.
    const std::string longText(2'000'000, 'A');
    EXPECT_TRUE(matchesWhole(longText, "[A-Za-z0-9]+"));
    EXPECT_FALSE(matchesWhole(longText + "-", R"([A-Za-z0-9]{8}-[A-Za-z0-9]{8}-\d+)"));
}
