#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

namespace appcast_text {
// The namespace of Sparkle's own elements and attributes, fixed by the appcast format.
inline constexpr const char* kSparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";
// Items for another system are not updates of this program.
inline constexpr const char* kTargetOs = "linux";
inline constexpr const char* kNoUsableItems = "AppcastParser: appcast has no usable items";
inline constexpr const char* kNotXml = "the appcast is not XML: ";
} // namespace appcast_text

// A version text split at every "." and "+", each part read as a whole number (0 when
// it is not one): 1.4.2+17 gives 1, 4, 2, 17.
using VersionList = std::vector<std::int64_t>;

// What the appcast says of one release ("item"): the Sparkle values of the item, its first
// "enclosure" child and its direct Sparkle child elements.
struct AppcastItem {
    std::optional<std::string> enclosureVersion;
    std::optional<std::string> elementVersion;
    std::optional<std::string> enclosureShortVersion;
    std::optional<std::string> elementShortVersion;
    std::optional<std::string> itemOs;
    std::optional<std::string> enclosureOs;
    // A Sparkle "channel" child element, or attribute of the item or the enclosure.
    bool hasChannel = false;
};

struct AppcastItemVersion {
    std::string display;
    VersionList version;
};

// Reads an update feed in the Sparkle appcast format.
class AppcastParser final {
public:
    // Every "item" element of the document, in document order. Throws FormatError when the
    // text is not well-formed XML.
    static std::vector<AppcastItem> readItems(std::string_view xml);
    // The display version of the newest usable item when it is newer than the running
    // version; none otherwise (and a log line when no item is usable). Among equal
    // versions the first in the document counts. Throws FormatError for text that is not XML.
    static std::optional<std::string> findNewestItem(const VersionList& running, std::string_view xml);
    // Its "os", if any, is kTargetOs (trimmed, any case), and it has no channel.
    static bool isUsableItem(const AppcastItem& item);
    // The display version and the build version's list; none without a build version.
    static std::optional<AppcastItemVersion> itemVersion(const AppcastItem& item);
    // Position by position, a missing part counting as 0: negative, zero or positive.
    static int compareVersions(const VersionList& a, const VersionList& b);
    static VersionList parseVersion(std::string_view text);
};

} // namespace orvane
