/*
 * Turns an update feed into the display version of a newer release, or none. readItems streams
 * through the XML once and collects the items, using a depth count and a stack of open items to
 * tell an item's direct children from deeper elements. findNewestItem then drops unusable items,
 * has itemVersion build a number list for each of the others, and keeps the highest by
 * compareVersions before measuring it against the running version. The functions share no state
 * between calls.
 */
#include "services/update/Appcast.h"

#include "base/Errors.h"
#include "base/Text.h"

#include <QDebug>
#include <QXmlStreamReader>

#include <algorithm>
#include <charconv>

namespace orvane {
namespace {

// Compares the namespace address and not the prefix, so a feed may bind any prefix to it.
bool isSparkle(QStringView namespaceUri)
{
    return namespaceUri == QLatin1String(appcast_text::kSparkleNamespace);
}

// An attribute that is present but empty gives an empty string, which callers treat differently
// from a missing one.
std::optional<std::string> sparkleAttribute(const QXmlStreamAttributes& attributes, const char* name)
{
    for (const QXmlStreamAttribute& attribute : attributes)
        if (isSparkle(attribute.namespaceUri()) && attribute.name() == QLatin1String(name))
            return attribute.value().toString().toStdString();
    return std::nullopt;
}

// An item being read: where it sits, and whether its first enclosure has been seen.
struct OpenItem {
    // An index and not a pointer, because the item vector can reallocate while this item is still
    // open.
    std::size_t index;
    int depth;
    bool enclosureSeen = false;
};

// Called with the reader on the start tag of a direct child of the item. It may move the reader to
// that child's end tag, and then corrects the depth itself.
void readItemChild(QXmlStreamReader& xml, AppcastItem& item, OpenItem& open, int& depth)
{
    const QXmlStreamAttributes attributes = xml.attributes();
    if (xml.qualifiedName() == QLatin1String("enclosure") && !open.enclosureSeen) {
        open.enclosureSeen = true;
        item.enclosureVersion = sparkleAttribute(attributes, "version");
        item.enclosureShortVersion = sparkleAttribute(attributes, "shortVersionString");
        item.enclosureOs = sparkleAttribute(attributes, "os");
        // Or-ed with the old value so that a channel found on the item or in an earlier child is
        // not lost.
        item.hasChannel = item.hasChannel || sparkleAttribute(attributes, "channel").has_value();
        return;
    }
    if (!isSparkle(xml.namespaceUri()))
        return;
    const QStringView name = xml.name();
    if (name == QLatin1String("channel")) {
        item.hasChannel = true;
    } else if (name == QLatin1String("version") || name == QLatin1String("shortVersionString")) {
        auto& slot = name == QLatin1String("version") ? item.elementVersion : item.elementShortVersion;
        // Reads up to the element's end, which the caller's depth count then does not see.
        const std::string text = trimmed(xml.readElementText(QXmlStreamReader::IncludeChildElements).toStdString());
        // With an item at depth 3, its version element is at 4; reading the text consumes the end
        // tag, so the count goes back to 3 here. Without this, later siblings would be taken for
        // deeper elements and skipped.
        --depth;
        // The first element of a kind wins, even if its text is empty.
        if (!slot)
            slot = text;
    }
}

} // namespace

std::vector<AppcastItem> AppcastParser::readItems(std::string_view text)
{
    QXmlStreamReader xml(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    std::vector<AppcastItem> items;
    std::vector<OpenItem> open;
    int depth = 0;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::EndElement) {
            // Compared before the decrement, since an end tag is still at the depth its start tag
            // was given.
            if (!open.empty() && open.back().depth == depth)
                open.pop_back();
            --depth;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        ++depth;
        if (!open.empty() && open.back().depth + 1 == depth)
            readItemChild(xml, items[open.back().index], open.back(), depth);
        // The reader is asked again because readItemChild may have left it on an end tag. An item
        // may itself lie inside another item, hence the stack.
        if (xml.isStartElement() && xml.qualifiedName() == QLatin1String("item")) {
            AppcastItem item;
            item.itemOs = sparkleAttribute(xml.attributes(), "os");
            item.hasChannel = sparkleAttribute(xml.attributes(), "channel").has_value();
            items.push_back(std::move(item));
            open.push_back({items.size() - 1, depth});
        }
    }
    // The loop also ends on a parse error, so this test separates a finished document from a
    // broken one; items read before the error are discarded.
    if (xml.hasError())
        throw FormatError(appcast_text::kNotXml + xml.errorString().toStdString());
    return items;
}

std::optional<std::string> AppcastParser::findNewestItem(const VersionList& running, std::string_view text)
{
    std::optional<AppcastItemVersion> best;
    for (const AppcastItem& item : readItems(text)) {
        if (!isUsableItem(item))
            continue;
        std::optional<AppcastItemVersion> version = itemVersion(item);
        // Strictly greater, so a later item with an equal version does not replace the earlier
        // one.
        if (version && (!best || compareVersions(version->version, best->version) > 0))
            best = std::move(version);
    }
    if (!best) {
        qInfo("%s", appcast_text::kNoUsableItems);
        return std::nullopt;
    }
    if (compareVersions(best->version, running) > 0)
        return best->display;
    return std::nullopt;
}

bool AppcastParser::isUsableItem(const AppcastItem& item)
{
    // The item's own value takes precedence; the enclosure's is consulted only when the item has
    // none. With neither, the item is accepted for this system.
    const std::optional<std::string>& os = item.itemOs ? item.itemOs : item.enclosureOs;
    if (os && toLowerAscii(trimmed(*os)) != appcast_text::kTargetOs)
        return false;
    return !item.hasChannel;
}

std::optional<AppcastItemVersion> AppcastParser::itemVersion(const AppcastItem& item)
{
    // Presence decides, not content: an enclosure version that is empty still hides the element's
    // version, and the item then has no version.
    const std::string version = trimmed(item.enclosureVersion.value_or(item.elementVersion.value_or("")));
    if (version.empty())
        return std::nullopt;
    const std::string shortVersion = trimmed(
        item.enclosureShortVersion.value_or(item.elementShortVersion.value_or("")));
    std::string display = version;
    // Short version "1.4.2" with version "17" shows as "1.4.2+17", while a version that is already
    // "1.4.2+17" is left as it is. The joined text is for display only; the comparison list comes
    // from the version alone.
    if (!shortVersion.empty() && shortVersion != version && !version.starts_with(shortVersion + "+"))
        display = shortVersion + "+" + version;
    return AppcastItemVersion{std::move(display), parseVersion(version)};
}

int AppcastParser::compareVersions(const VersionList& a, const VersionList& b)
{
    const std::size_t length = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < length; ++i) {
        // Padding with 0 makes 1.4 equal to 1.4.0, and comparing numbers puts 1.10 above 1.9,
        // which a text comparison would not.
        const std::int64_t x = i < a.size() ? a[i] : 0;
        const std::int64_t y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

VersionList AppcastParser::parseVersion(std::string_view text)
{
    VersionList parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find_first_of(".+", start);
        const std::string part = trimmed(text.substr(start, end == std::string_view::npos ? end : end - start));
        std::int64_t value = 0;
        const auto [rest, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // A part counts only if all of it is a number that fits 64 bits: "1.2b.3" gives 1, 0, 3.
        // An empty part is 0 too, so "1..2" gives 1, 0, 2 and an empty text a single 0.
        parts.push_back(error == std::errc() && rest == part.data() + part.size() ? value : 0);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return parts;
}

} // namespace orvane
