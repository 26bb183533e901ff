/*
 * Reads the applet version text and derives from it which query the card answers and how a PIN is
 * turned into bytes. Each question ends in the text form of isVersionAtLeast, which parses the
 * version anew; the overloads for a card record only hand over its appletVersion. No state is kept
 * between calls.
 */
#include "secure_element/PinEncoding.h"

#include "base/Errors.h"
#include "base/Text.h"

#include <array>
#include <charconv>
#include <optional>

namespace orvane {

namespace {

constexpr int kCurrentMajor = 3;

// Major, minor and patch of the first three parts; nullopt when a part is missing or is
// not a decimal number.
std::optional<std::array<long long, 3>> versionParts(std::string_view text)
{
    std::array<long long, 3> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        // from_chars stops at the first character that is no digit, so without the end check "5b"
        // would pass as 5.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size())
            return std::nullopt;
        if (i + 1 < parts.size()) {
            if (dot == std::string_view::npos)
                return std::nullopt;
            text.remove_prefix(dot + 1);
        }
    }
    return parts;
}

bool takesCharacterCodes(std::string_view appletVersion)
{
    // The upper bound is exclusive; an unreadable version fails the first test and so gets digit
    // values.
    return isVersionAtLeast(appletVersion, 2, 2) && !isVersionAtLeast(appletVersion, 2, 9);
}

} // namespace

bool isVersionAtLeast(std::string_view appletVersion, int minor, int patch)
{
    const auto parts = versionParts(appletVersion);
    if (!parts)
        return false;
    const auto [major, cardMinor, cardPatch] = *parts;
    if (major != kCurrentMajor)
        return major > kCurrentMajor;
    // A higher minor wins whatever the patch: 3.3.0 is at least 3.2.9.
    return cardMinor > minor || (cardMinor == minor && cardPatch >= patch);
}

bool isVersionAtLeast(const SecureElementInfo& info, int minor, int patch)
{
    return isVersionAtLeast(info.appletVersion, minor, patch);
}

bool supportsPinAttemptsQuery(std::string_view appletVersion)
{
    return isVersionAtLeast(appletVersion, 1, 1);
}

bool supportsPinAttemptsQuery(const SecureElementInfo& info)
{
    return supportsPinAttemptsQuery(info.appletVersion);
}

Bytes pinToBytes(std::string_view appletVersion, std::string_view pin)
{
    const std::string digits = trimmed(pin);
    if (digits.empty())
        throw ArgumentError(pin_text::kDigitsOnly);
    const bool characterCodes = takesCharacterCodes(appletVersion);
    Bytes bytes;
    bytes.reserve(digits.size());
    for (const char c : digits) {
        if (c < '0' || c > '9')
            throw ArgumentError(pin_text::kDigitsOnly);
        // The digit 7 becomes 0x37 on applet 3.2.5 and 0x07 on 3.3.0.
        bytes.push_back(static_cast<std::uint8_t>(characterCodes ? c : c - '0'));
    }
    return bytes;
}

Bytes pinToBytes(const SecureElementInfo& info, std::string_view pin)
{
    return pinToBytes(info.appletVersion, pin);
}

} // namespace orvane
