/*
 * Turns JSON values into compact text and back, and tells what kind a value is. Writing walks the
 * value recursively, so that floating-point numbers at every level take the form of numberText
 * while keys and other scalars go through the library's own dump. Both parsing functions scan the
 * raw text for excess nesting before the parser sees it; they differ in how they report failure,
 * one with an empty optional and the other with a FormatError.
 */
#include "base/Json.h"

#include "base/Errors.h"
#include "base/NumberText.h"

#include <cmath>

namespace orvane::json {
namespace {

void writeTo(const Json& v, std::string& out)
{
    switch (v.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first)
                out += ',';
            first = false;
            // Wrapping the key in a Json string lets dump add the quotes and escapes. The replace
            // handler puts U+FFFD in place of invalid UTF-8, where the default handler would
            // throw.
            out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ':';
            writeTo(item, out);
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first)
                out += ',';
            first = false;
            writeTo(item, out);
        }
        out += ']';
        break;
    }
    case Json::value_t::number_float: {
        const double d = v.get<double>();
        // numberText gives "NaN" or "Infinity" for non-finite values, which JSON does not know, so
        // they are replaced before it is called.
        out += std::isfinite(d) ? numberText(d) : std::string("null");
        break;
    }
    default:
        out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
        break;
    }
}

} // namespace

std::string write(const Json& value)
{
    std::string out;
    writeTo(value, out);
    return out;
}

bool nestsDeeperThan(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is consumed unseen, so in "a\"[" the escaped quote
            // does not end the string and the bracket is not counted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 1, "[]" passes and "[[" returns true at its second bracket, without
            // reading the rest.
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth is unsigned, so a surplus closing bracket must not take it below zero.
            // Balance and pairing are left to the parser.
            --depth;
        }
    }
    return false;
}

std::optional<Json> tryParse(std::string_view text)
{
    if (nestsDeeperThan(text, kMaxDepth))
        return std::nullopt;
    // The last argument turns exceptions off; a failed parse then comes back as a discarded value,
    // which must be tested before use.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

Json parse(std::string_view text)
{
    if (nestsDeeperThan(text, kMaxDepth))
        throw FormatError("arrays and objects nest deeper than " + std::to_string(kMaxDepth) + " levels");
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        // A syntax fault, and also a number beyond a double ("1e400").
        throw FormatError(e.what());
    }
}

std::string kindName(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "Null";
    case Json::value_t::object:
        return "Map";
    case Json::value_t::array:
        return "List";
    case Json::value_t::string:
        return "String";
    case Json::value_t::boolean:
        return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "int";
    case Json::value_t::number_float:
        return "double";
    default:
        return "unknown";
    }
}

bool isTextMap(const Json& v)
{
    if (!v.is_object())
        return false;
    // Only the direct values are looked at, and a null among them makes the answer false.
    for (const auto& item : v)
        if (!item.is_string())
            return false;
    return true;
}

} // namespace orvane::json
