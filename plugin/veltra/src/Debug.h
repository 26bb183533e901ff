#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltra {

using Bytes = std::vector<std::uint8_t>;

// One diagnostic line ("[Tag] text"); written to standard error when VELTRA_DEBUG is set
// and not empty, else dropped. No line ever carries a PIN, a token or a header value.
void debugLine(std::string_view line);

// Bytes as two lower-case hex digits separated by blanks; with `cap` not 0 and a longer
// input, the first `cap` bytes and " ... (N bytes total)".
std::string HexDump(const Bytes& bytes, std::size_t cap);

} // namespace veltra
