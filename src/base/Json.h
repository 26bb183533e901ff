#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// Every JSON document of the product keeps its key order.
using Json = nlohmann::ordered_json;

// A JSON object of texts, keys in the order they came (additional fields of v4 requests).
using TextMap = std::vector<std::pair<std::string, std::string>>;

namespace json {

// Compact JSON text in which every floating-point number takes the product's number text
// (20.0 stays "20.0", never "20" or an exponent form that the product does not write);
// non-finite numbers are written as null. Strings are written as UTF-8.
std::string write(const Json& value);

// How deep arrays and objects of outside JSON may nest. Deeper texts are refused before
// they are parsed: recursive work on a value (copies, comparisons, walks) must not meet
// one that is thousands of levels deep. The product's own documents nest a few levels.
inline constexpr std::size_t kMaxDepth = 64;

// Whether the text's arrays and objects nest deeper than the limit (strings skipped).
bool nestsDeeperThan(std::string_view text, std::size_t limit);

// Parses a JSON text; nullopt when it is not valid JSON, holds a number beyond a double,
// or nests deeper than kMaxDepth.
std::optional<Json> tryParse(std::string_view text);

// Parses a JSON text; FormatError with the reason when tryParse would give nullopt.
Json parse(std::string_view text);

// The name of a value's JSON kind, for messages ("string", "int", "double", "bool", ...).
std::string kindName(const Json& value);

inline bool isText(const Json& v)
{
    return v.is_string();
}
inline bool isInteger(const Json& v)
{
    return v.is_number_integer();
}
inline bool isNumber(const Json& v)
{
    return v.is_number();
}
// An object whose values are all texts (an empty object is one).
bool isTextMap(const Json& v);

} // namespace json
} // namespace orvane
