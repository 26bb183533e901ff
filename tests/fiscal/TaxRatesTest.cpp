/*
 * Checks how tax rate configurations are read from JSON, written in the current and legacy forms,
 * and searched for the group in force. Texts go through json::tryParse into TaxRates::fromJson,
 * which returns a complete configuration or throws FormatError. The lookup tests build groups
 * directly and vary start date, list order and time zone, since groupInForce compares calendar
 * days and not instants.
 */
#include "fiscal/TaxRates.h"

#include "base/Errors.h"
#include "base/Json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace orvane;

namespace {

// Malformed JSON is reported here with its text, so a slip in a test literal shows up as such and
// not just as a later mismatch.
Json parsed(const std::string& text)
{
    auto j = json::tryParse(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j.value_or(Json());
}

DateTime at(const char* text)
{
    const auto value = DateTime::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(DateTime());
}

// The lookup tests tell groups apart by groupId; the VAT category is the same in each and plays no
// part in the choice.
TaxRateGroup group(const char* validFrom, long long groupId)
{
    return {at(validFrom), groupId, {{"VAT", 0, 1, {{"A", 20}}}}};
}

} // namespace

TEST(TaxRatesTest, ReadsAndWritesTheCurrentForm)
{
    // Keys arrive in any order and numbers as integers; the written form has its own order,
    // whole rates keep ".0" and zoned dates become UTC texts.
    const std::string input
        = R"({"taxRateGroups":[)"
          R"({"taxCategories":[{"taxRates":[{"rate":20,"label":"A"},{"rate":10.5,"label":"Ђ"}],)"
          R"("orderId":1,"categoryType":0,"name":"VAT"},)"
          R"({"name":"Excise","categoryType":2,"orderId":3,"taxRates":[{"label":"C","rate":0.5}]}],)"
          R"("groupId":7,"validFrom":"2024-07-01T02:00:00+02:00"},)"
          R"({"validFrom":"2024-01-01 00:00","groupId":6,"taxCategories":[]},)"
          R"({"validFrom":"2024-03-01T10:20:30.123456","groupId":5,"taxCategories":[]}]})";
    // An offset is converted (02:00 at +02:00 becomes 00:00Z), a date without a zone stays without
    // one, and microseconds are kept in full. Groups keep their input order, which is not the
    // order of their dates.
    const std::string expected
        = R"({"taxRateGroups":[)"
          R"({"validFrom":"2024-07-01T00:00:00.000Z","groupId":7,"taxCategories":[)"
          R"({"name":"VAT","categoryType":0,"orderId":1,"taxRates":[{"label":"A","rate":20.0},{"label":"Ђ","rate":10.5}]},)"
          R"({"name":"Excise","categoryType":2,"orderId":3,"taxRates":[{"label":"C","rate":0.5}]}]},)"
          R"({"validFrom":"2024-01-01T00:00:00.000","groupId":6,"taxCategories":[]},)"
          R"({"validFrom":"2024-03-01T10:20:30.123456","groupId":5,"taxCategories":[]}]})";

    const TaxRates rates = TaxRates::fromJson(parsed(input));
    // Compared as text, because key order and the form of numbers are part of what is written.
    EXPECT_EQ(json::write(rates.toJson()), expected);
    EXPECT_EQ(TaxRates::fromJson(parsed(expected)), rates);
    // The zone must survive reading, because a group's start day is taken from its own date.
    EXPECT_TRUE(rates.taxRateGroups[0].validFrom.isUtc());
    EXPECT_FALSE(rates.taxRateGroups[1].validFrom.isUtc());
}

// Truncation goes toward zero: -2.5 becomes -2, where rounding down would give -3. A category type
// of 1.9 is read as 1 and not rejected.
TEST(TaxRatesTest, ReadsNumbersAsIntegersByDroppingTheFraction)
{
    const TaxRates rates = TaxRates::fromJson(
        parsed(R"({"taxRateGroups":[{"validFrom":"2024-01-01T00:00:00","groupId":7.9,"taxCategories":[)"
               R"({"name":"T","categoryType":1.9,"orderId":-2.5,"taxRates":[]}]}]})"));
    ASSERT_EQ(rates.taxRateGroups.size(), 1u);
    EXPECT_EQ(rates.taxRateGroups[0].groupId, 7);
    EXPECT_EQ(rates.taxRateGroups[0].taxCategories[0].categoryType, 1);
    EXPECT_EQ(rates.taxRateGroups[0].taxCategories[0].orderId, -2);
}

// One defect rejects everything, even in a second rate or group beside valid ones. Skipping just
// the broken part would silently leave a tax out.
TEST(TaxRatesTest, AnyMissingOrMistypedKeyMakesTheWholeConfigurationUnreadable)
{
    // The first argument becomes a second rate after the valid rate A. The second is inserted
    // right after the closing brace of the valid group, so it must be empty or start with a comma.
    const auto configuration = [](const std::string& rate, const std::string& groupKeys) {
        return R"({"taxRateGroups":[{"validFrom":"2024-01-01T00:00:00","groupId":1,"taxCategories":[)"
               R"({"name":"VAT","categoryType":0,"orderId":1,"taxRates":[{"label":"A","rate":20},)"
            + rate + "]}]}" + groupKeys + "]}";
    };
    // Fills the rate slot when the defect lies in the added group, so that the rate cannot be what
    // causes the throw.
    const char* const goodRate = R"({"label":"B","rate":10})";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"rate without label", configuration(R"({"rate":10})", "")},
        {"label null", configuration(R"({"label":null,"rate":10})", "")},
        {"label a number", configuration(R"({"label":1,"rate":10})", "")},
        {"rate a text", configuration(R"({"label":"B","rate":"10"})", "")},
        {"rate without rate", configuration(R"({"label":"B"})", "")},
        {"group without validFrom", configuration(goodRate, R"(,{"groupId":2,"taxCategories":[]})")},
        {"validFrom not a date", configuration(goodRate, R"(,{"validFrom":"soon","groupId":2,"taxCategories":[]})")},
        {"groupId a text", configuration(goodRate, R"(,{"validFrom":"2024-01-01","groupId":"2","taxCategories":[]})")},
        {"categories not a list",
         configuration(goodRate, R"(,{"validFrom":"2024-01-01","groupId":2,"taxCategories":{}})")},
        {"category a number",
         configuration(goodRate, R"(,{"validFrom":"2024-01-01","groupId":2,"taxCategories":[1]})")},
        {"group without groupId", configuration(goodRate, R"(,{"validFrom":"2024-01-01","taxCategories":[]})")},
        {"group without categories", configuration(goodRate, R"(,{"validFrom":"2024-01-01","groupId":2})")},
        {"category without orderId",
         configuration(goodRate,
                       R"(,{"validFrom":"2024-01-01","groupId":2,"taxCategories":[)"
                       R"({"name":"T","categoryType":1,"taxRates":[]}]})")},
        {"category without name",
         configuration(goodRate,
                       R"(,{"validFrom":"2024-01-01","groupId":2,"taxCategories":[)"
                       R"({"categoryType":1,"orderId":2,"taxRates":[]}]})")},
        {"category without type",
         configuration(goodRate,
                       R"(,{"validFrom":"2024-01-01","groupId":2,"taxCategories":[)"
                       R"({"name":"T","orderId":2,"taxRates":[]}]})")},
        {"category without rates",
         configuration(goodRate,
                       R"(,{"validFrom":"2024-01-01","groupId":2,"taxCategories":[)"
                       R"({"name":"T","categoryType":1,"orderId":2}]})")},
        {"no taxRateGroups", R"({"groups":[]})"},
        {"bare list of groups", "[]"},
    };
    for (const auto& c : cases)
        EXPECT_THROW(TaxRates::fromJson(parsed(c.text)), FormatError) << c.what;
    // The same template without a defect must be readable, which shows that the template itself
    // does not cause the errors above.
    EXPECT_NO_THROW(TaxRates::fromJson(parsed(configuration(goodRate, ""))));
}

// This form has no validFrom. The category's order becomes CategoryId, its type is written as a
// text, RateId is present but null, and a category without rates still gets an empty list.
TEST(TaxRatesTest, WritesTheLegacyFormOfAGroup)
{
    const TaxRateGroup g{
        at("2024-07-01T00:00:00Z"), 7, {{"VAT", 0, 4, {{"A", 20}, {"B", 10.5}}}, {"Excise", 2, 6, {}}}};
    EXPECT_EQ(json::write(g.toLegacyJson()),
              R"({"GroupId":7,"TaxCategories":[)"
              R"({"CategoryId":4,"Name":"VAT","CategoryType":"0","TaxRates":[)"
              R"({"RateId":null,"Rate":20.0,"Label":"A"},{"RateId":null,"Rate":10.5,"Label":"B"}]},)"
              R"({"CategoryId":6,"Name":"Excise","CategoryType":"2","TaxRates":[]}]})");
}

// The latest start day not after the day of the moment wins. Time of day is ignored, so a group
// valid from 18:00 already applies at 06:00. On equal days list order decides, whatever the id or
// hour: 9 at 12:00 followed by 3 at 00:00 gives 3, and swapping them gives 9.
TEST(TaxRatesTest, GroupInForceComparesCalendarDays)
{
    const struct {
        const char* what;
        std::vector<TaxRateGroup> groups;
        const char* moment;
        std::optional<long long> expected;
    } cases[] = {
        {"no groups", {}, "2024-07-01T00:00:00", std::nullopt},
        {"last minute before the change",
         {group("2024-01-01T00:00:00", 1), group("2024-07-01T00:00:00", 2)},
         "2024-06-30T23:59:00",
         1},
        {"first minute of the change",
         {group("2024-01-01T00:00:00", 1), group("2024-07-01T00:00:00", 2)},
         "2024-07-01T00:00:00",
         2},
        {"valid from later that day, UTC",
         {group("2024-01-01T00:00:00", 1), group("2024-07-01T18:00:00Z", 2)},
         "2024-07-01T06:00:00",
         2},
        {"same day: later in the list wins",
         {group("2024-07-01T12:00:00", 9), group("2024-07-01T00:00:00", 3)},
         "2024-07-02T00:00:00",
         3},
        {"same day, other order",
         {group("2024-07-01T00:00:00", 3), group("2024-07-01T12:00:00", 9)},
         "2024-07-02T00:00:00",
         9},
        {"latest day wins over list order",
         {group("2024-07-01T00:00:00", 2), group("2024-01-01T00:00:00", 1)},
         "2024-08-01T00:00:00",
         2},
        {"latest day, then list order",
         {group("2024-07-01T00:00:00", 2), group("2024-01-01T00:00:00", 1), group("2024-07-01T09:00:00", 5)},
         "2024-08-01T00:00:00",
         5},
        {"every group in the future",
         {group("2024-07-01T00:00:00", 1), group("2024-08-01T00:00:00", 2)},
         "2024-06-30T23:59:59",
         std::nullopt},
        // A UTC value counts by its UTC date, although it is already 1 July in Belgrade.
        {"UTC moment by its UTC date",
         {group("2024-01-01T00:00:00", 1), group("2024-07-01T00:00:00", 2)},
         "2024-06-30T23:30:00Z",
         1},
        {"UTC validFrom by its UTC date", {group("2024-06-30T23:30:00Z", 4)}, "2024-06-30T12:00:00", 4},
    };
    for (const auto& c : cases) {
        const TaxRates rates(c.groups);
        const TaxRateGroup* inForce = rates.groupInForce(at(c.moment));
        // Null means that no group is in force. As an empty optional it can be compared with the
        // expected id without dereferencing the pointer.
        const auto groupId = inForce ? std::optional<long long>(inForce->groupId) : std::nullopt;
        EXPECT_EQ(groupId, c.expected) << c.what;
    }
}

// A DateTime passed directly counts by its own date, so 23:30 UTC on 30 June finds group 1 in the
// cases above. A clock is converted to local time first and finds group 2 here.
TEST(TaxRatesTest, GroupInForceNowTakesTheClockAsLocalTime)
{
    const TaxRates rates({group("2024-01-01T00:00:00", 1), group("2024-07-01T00:00:00", 2)});
    // 22:30 UTC on 30 June is 00:30 on 1 July in Belgrade.
    const FixedClock clock(at("2024-06-30T22:30:00Z"));
    const TaxRateGroup* inForce = rates.groupInForce(clock);
    // Must stop the test on null, since the next line dereferences the pointer.
    ASSERT_NE(inForce, nullptr);
    EXPECT_EQ(inForce->groupId, 2);
}
