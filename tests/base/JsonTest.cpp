/*
 * Checks how JSON is written, how text from outside is read within limits, and how values are
 * classified. Text comes in through tryParse, which answers bad input with an empty result, or
 * through parse, which throws FormatError. Both refuse nesting beyond kMaxDepth, and write turns a
 * value back into compact text with its keys in insertion order.
 */
#include "base/Json.h"
#include "base/Errors.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace orvane;

TEST(JsonTest, WritesNumbersWithTheNumberText)
{
    Json j = Json::object();
    // A double keeps a decimal part even when whole, so 20.0 and the integer 3 stay
    // distinguishable in the output. Infinity has no JSON form and is written as null.
    j["rate"] = 20.0;
    j["count"] = 3;
    j["tiny"] = 1e-7;
    j["big"] = 1e21;
    j["inf"] = std::numeric_limits<double>::infinity();
    j["list"] = Json::array({0.1 + 0.2, -2.0, nullptr, true});
    j["text"] = "Ćevapi \"x\"\n";
    EXPECT_EQ(json::write(j),
              R"({"rate":20.0,"count":3,"tiny":1e-7,"big":1e+21,"inf":null,)"
              R"("list":[0.30000000000000004,-2.0,null,true],"text":"Ćevapi \"x\"\n"})");
}

TEST(JsonTest, KeepsKeyOrderAndParses)
{
    const auto parsed = json::tryParse(R"({"b":1,"a":1.0,"c":[1.500]})");
    ASSERT_TRUE(parsed);
    // Number kinds survive the round trip, 1 as an integer and 1.0 as a float, but the source's
    // digits do not: 1.500 comes back as 1.5.
    EXPECT_EQ(json::write(*parsed), R"({"b":1,"a":1.0,"c":[1.5]})");
    EXPECT_TRUE((*parsed)["b"].is_number_integer());
    EXPECT_TRUE((*parsed)["a"].is_number_float());
    EXPECT_FALSE(json::tryParse("{bad"));
    EXPECT_FALSE(json::tryParse(""));
}

TEST(JsonTest, OutsideTextsThatNestTooDeepOrHoldTooLargeANumberAreRefused)
{
    // For 3 levels this gives [[[]]].
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct Case {
        const char* label;
        std::string text;
        bool tooDeep;
    };
    // Some rows are not valid JSON, because the depth check only scans text; parsing is therefore
    // tried only on rows that are too deep. The row with 65 braces holds only while kMaxDepth is
    // below 65.
    const std::vector<Case> cases = {
        {"at the limit", nested(json::kMaxDepth), false},
        {"one beyond", nested(json::kMaxDepth + 1), true},
        {"80,000 deep", nested(80000), true},
        {"objects count too", std::string(65, '{') + std::string(65, '}'), true},
        {"brackets inside a text do not count", "[\"" + std::string(100, '[') + "\"]", false},
        {"an escaped quote keeps the text open", R"(["\"[[[[", 1])", false},
        {"unbalanced closers do not go below zero", "]]]" + nested(3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(json::nestsDeeperThan(c.text, json::kMaxDepth), c.tooDeep);
        if (c.tooDeep) {
            EXPECT_FALSE(json::tryParse(c.text));
            EXPECT_THROW(json::parse(c.text), FormatError);
        }
    }
    // The limit itself is still readable, not merely passed by the scan.
    EXPECT_TRUE(json::tryParse(nested(json::kMaxDepth)));

    // A number beyond a double is malformed input, not a failure of the reader.
    EXPECT_FALSE(json::tryParse(R"({"amount":1e400})"));
    EXPECT_THROW(json::parse(R"({"amount":1e400})"), FormatError);
    EXPECT_THROW(json::parse("{bad"), FormatError);
    EXPECT_EQ(json::write(json::parse(R"({"a":[1,{"b":2}]})")), R"({"a":[1,{"b":2}]})");
}

TEST(JsonTest, KindNamesAndTextMaps)
{
    EXPECT_EQ(json::kindName(Json(1.0)), "double");
    EXPECT_EQ(json::kindName(Json(1)), "int");
    EXPECT_EQ(json::kindName(Json(true)), "bool");
    EXPECT_EQ(json::kindName(Json::array()), "List");
    EXPECT_EQ(json::kindName(Json::object()), "Map");
    EXPECT_TRUE(json::isTextMap(Json::object()));
    // A text map is an object whose values are all strings; an empty object qualifies, an empty
    // array does not.
    EXPECT_TRUE(json::isTextMap(Json::parse(R"({"a":"b"})")));
    EXPECT_FALSE(json::isTextMap(Json::parse(R"({"a":1})")));
    EXPECT_FALSE(json::isTextMap(Json::array()));
}
