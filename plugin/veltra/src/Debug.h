#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veltra {

using Bytes = std::vector<std::uint8_t>;

// One diagnostic line ("[Tag] text"); written to standard error when VELTRA_DEBUG is set
// and not empty, else dropped. No line ever carries a PIN, a token or a header value.
void debugLine(std::string_view line);

// Takes every debug line instead of standard error while set (tests read the lines this
// way); an empty sink restores the default. Answers the sink it replaced. Not thread-safe:
// set it before the calls whose lines it takes.
using DebugSink = std::function<void(std::string_view)>;
DebugSink setDebugSink(DebugSink next);

// Bytes as two lower-case hex digits separated by blanks; with `cap` not 0 and a longer
// input, the first `cap` bytes and " ... (N bytes total)".
std::string HexDump(const Bytes& bytes, std::size_t cap);

// The first `cap` bytes, each as two lower-case hex digits followed by one blank, then
// "..." when there are more.
std::string HexPrefix(const unsigned char* bytes, std::size_t size, std::size_t cap);

} // namespace veltra
