#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// A text of `length` characters, each drawn independently and uniformly from the
// alphabet (at most 256 characters) with the cryptographically secure random source.
// Throws std::runtime_error when the source fails.
std::string secureRandomText(std::string_view alphabet, std::size_t length);

} // namespace orvane
