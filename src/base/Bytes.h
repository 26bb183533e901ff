#pragma once

#include <cstdint>
#include <vector>

namespace orvane {

// Raw bytes: card commands and answers, digests, keys, file contents in value code.
using Bytes = std::vector<std::uint8_t>;

} // namespace orvane
