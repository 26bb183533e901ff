#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Standard alphabet with "=" padding, no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);
// Strict: none for any character outside the alphabet or wrong padding.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

} // namespace orvane
