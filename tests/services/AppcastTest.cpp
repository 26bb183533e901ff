/*
 * Builds small Sparkle appcasts as text and checks how they are read and which item is offered as
 * an update. The helpers nest: an enclosure goes into an item, and items go into a feed. The first
 * tests settle how versions are split, compared and displayed, and the selection table then relies
 * on those rules. A selection yields the display text of the chosen item, or nothing.
 */
#include "services/update/Appcast.h"

#include "base/Errors.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

// An appcast of the given items; the Sparkle namespace under a prefix of the feed's choice.
std::string feed(const std::string& items, const std::string& prefix = "sparkle")
{
    // The prefix is declared here and has to match the one used inside the items; otherwise the
    // parser sees undeclared names.
    return R"(<?xml version="1.0" encoding="utf-8"?><rss version="2.0" xmlns:)" + prefix + R"(=")"
        + appcast_text::kSparkleNamespace + R"("><channel><title>Orvane</title>)" + items + "</channel></rss>";
}

std::string item(const std::string& inside, const std::string& attributes = "")
{
    // Attributes are attached directly to the tag name, so a caller has to begin them with a
    // blank.
    return "<item" + attributes + ">" + inside + "</item>";
}

std::string enclosure(const std::string& attributes)
{
    // The blank after the address is already here, so these attributes start without one.
    return R"(<enclosure url="https://example.org/orvane.deb" )" + attributes + "/>";
}

// Takes the running version as text.
std::optional<std::string> newest(const std::string& running, const std::string& xml)
{
    return AppcastParser::findNewestItem(AppcastParser::parseVersion(running), xml);
}

TEST(AppcastTest, VersionTextsSplitAtDotsAndPlusesAndCompareByPosition)
{
    EXPECT_EQ(AppcastParser::parseVersion("1.4.2+17"), (VersionList{1, 4, 2, 17}));
    // A part that is not a number counts as 0 and keeps its position, so the 3 stays third.
    EXPECT_EQ(AppcastParser::parseVersion("1.x.3"), (VersionList{1, 0, 3}));
    // Blanks around a part and leading zeros do not matter: " 05 " is 5.
    EXPECT_EQ(AppcastParser::parseVersion(" 2 . 05 +1"), (VersionList{2, 5, 1}));
    // An empty text gives one zero, not an empty list.
    EXPECT_EQ(AppcastParser::parseVersion(""), (VersionList{0}));
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.2", "1.2.0", 0},          {"1.2.1", "1.2", 1},   {"1.10", "1.9", 1},
        {"1.4.2+17", "1.4.2+18", -1}, {"1.x.3", "1.0.3", 0}, {"17", "1.4.2", 1},
    };
    for (const auto& c : cases) {
        // Parts are compared as numbers from the left, with missing ones taken as 0. So 1.10 is
        // above 1.9, 1.2 equals 1.2.0, and 17 is above 1.4.2 by its first part alone.
        const int result = AppcastParser::compareVersions(AppcastParser::parseVersion(c.a),
                                                          AppcastParser::parseVersion(c.b));
        // Reduces the result to -1, 0 or 1, as only its sign matters.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    }
}

// The short version goes in front, joined by a plus, unless the version already begins with it: 17
// with 1.4.2 shows as 1.4.2+17. Only the version itself is compared, so that item counts as 17.
TEST(AppcastTest, DisplayVersionJoinsTheShortVersion)
{
    const struct {
        const char* version;
        const char* shortVersion;
        const char* display;
        VersionList compared;
    } cases[] = {
        {"17", "1.4.2", "1.4.2+17", {17}},
        {"1.4.2+17", "1.4.2", "1.4.2+17", {1, 4, 2, 17}},
        {"1.4.2", "1.4.2", "1.4.2", {1, 4, 2}},
        {"1.4.2", "", "1.4.2", {1, 4, 2}},
    };
    for (const auto& c : cases) {
        AppcastItem item;
        // The version comes from the enclosure and the short one from an element; the two places
        // may be mixed within one item.
        item.enclosureVersion = c.version;
        item.elementShortVersion = c.shortVersion;
        const auto version = AppcastParser::itemVersion(item);
        ASSERT_TRUE(version) << c.version;
        EXPECT_EQ(version->display, c.display) << c.version;
        EXPECT_EQ(version->version, c.compared) << c.version;
    }
    AppcastItem none;
    // Blanks alone count as no version.
    none.elementVersion = "  ";
    EXPECT_FALSE(AppcastParser::itemVersion(none));
}

TEST(AppcastTest, ItemsAreReadWhateverPrefixTheSparkleNamespaceHas)
{
    const std::string xml = feed(
        item(R"(<sp:version>3.1.0</sp:version><sp:shortVersionString> 3.1 </sp:shortVersionString>)"
             + enclosure(R"(sp:os="linux")"))
            + item(enclosure(R"(sp:version="2" sp:shortVersionString="1.9" sp:channel="beta")"))
            + item(enclosure(R"(version="9.9")")),
        "sp");
    const auto items = AppcastParser::readItems(xml);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].elementVersion, "3.1.0");
    // The blanks around the text in the feed are gone.
    EXPECT_EQ(items[0].elementShortVersion, "3.1");
    EXPECT_EQ(items[0].enclosureOs, "linux");
    EXPECT_FALSE(items[0].hasChannel);
    EXPECT_EQ(items[1].enclosureVersion, "2");
    // A channel given as an attribute of the enclosure marks the item just as a channel element
    // does.
    EXPECT_TRUE(items[1].hasChannel);
    // An attribute outside the Sparkle namespace is not Sparkle's version.
    EXPECT_FALSE(items[2].enclosureVersion);
    EXPECT_FALSE(AppcastParser::itemVersion(items[2]));
    // The item is never closed. Malformed XML raises an error, so it can't be mistaken for a feed
    // without items.
    EXPECT_THROW(AppcastParser::readItems("<rss><item></rss>"), FormatError);
}

TEST(AppcastTest, NewestUsableItemNewerThanTheRunningVersion)
{
    // Follows the 9.0 items that must be skipped. If one were not, the result would be 9.0 and not
    // 1.4.2+18.
    const std::string v18 = item(enclosure(R"(sparkle:version="1.4.2+18")"));
    const struct {
        const char* what;
        std::string running;
        std::string items;
        std::optional<std::string> expected;
    } cases[] = {
        {"equal version", "1.4.2+17", item(enclosure(R"(sparkle:version="1.4.2+17")")), std::nullopt},
        {"newer build", "1.4.2+17", v18, "1.4.2+18"},
        {"older only", "2.0.0+1", v18, std::nullopt},
        {"newest of several", "1.0+1",
         v18 + item(enclosure(R"(sparkle:version="1.5.0+1")")) + item(enclosure(R"(sparkle:version="1.4.9")")),
         "1.5.0+1"},
        {"first of equals", "1.0",
         item(enclosure(R"(sparkle:version="2.0" sparkle:shortVersionString="two")"))
             + item(enclosure(R"(sparkle:version="2.0.0" sparkle:shortVersionString="also two")")),
         "two+2.0"},
        {"other system skipped", "1.0", item(enclosure(R"(sparkle:version="9.0")"), R"( sparkle:os="macos")") + v18,
         "1.4.2+18"},
        {"this system in any case, trimmed", "1.0", item(enclosure(R"(sparkle:version="9.0" sparkle:os="Linux ")")),
         "9.0"},
        {"item's os before the enclosure's", "1.0",
         item(enclosure(R"(sparkle:version="9.0" sparkle:os="linux")"), R"( sparkle:os="windows")") + v18, "1.4.2+18"},
        {"channel element skipped", "1.0",
         item("<sparkle:channel>beta</sparkle:channel>" + enclosure(R"(sparkle:version="9.0")")) + v18, "1.4.2+18"},
        {"item without version skipped", "1.0", item("<title>no version</title>") + v18, "1.4.2+18"},
        {"version element when the enclosure has none", "1.0",
         item("<sparkle:version>7</sparkle:version><sparkle:shortVersionString>1.7</sparkle:shortVersionString>"
              + enclosure("")),
         "1.7+7"},
    };
    // The expected texts are display texts. For the equal items 2.0 and 2.0.0 the first one wins,
    // which gives "two+2.0".
    for (const auto& c : cases)
        EXPECT_EQ(newest(c.running, feed(c.items)), c.expected) << c.what;
}

TEST(AppcastTest, NoUsableItemIsSaid)
{
    // Has to exist before the search, whose log line it records.
    test::LogCapture logs;
    const std::string onlyChannel = feed(
        item("<sparkle:channel>beta</sparkle:channel>" + enclosure(R"(sparkle:version="9.0")")));
    EXPECT_EQ(newest("1.0", onlyChannel), std::nullopt);
    EXPECT_TRUE(logs.contains(appcast_text::kNoUsableItems));
}

} // namespace
} // namespace orvane
