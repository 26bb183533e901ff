#pragma once

#include "base/Json.h"

#include "veltra/Value.h"

#include <stdexcept>

namespace orvane {

// A value that has no form on the other side of the plug-in channel: an unsigned number
// beyond 64-bit signed, or a map key that is not text.
class ChannelValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The program's JSON as a channel value, copied: null, bool, integers (32-bit when they
// fit, else 64-bit), doubles, text (NUL bytes kept), binary as bytes, arrays as lists,
// objects as maps with text keys in their order.
veltra::Value toChannelValue(const Json& json);
// A channel value as JSON, copied: bytes become binary, maps objects (a repeated key
// keeps its last value). ChannelValueError for a map key that is not text.
Json fromChannelValue(const veltra::Value& value);

} // namespace orvane
