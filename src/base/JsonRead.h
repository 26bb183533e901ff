/*
 * Reads typed fields out of a JSON object and turns text maps and optionals back into JSON. The
 * optional reads rest on find, which treats an absent key and a null alike, and they check the
 * type before converting. Each required read calls its optional counterpart and turns an empty
 * result into a FormatError, so type faults are reported the same way on both roads.
 */
#pragma once

#include "base/DateTime.h"
#include "base/Errors.h"
#include "base/Json.h"

#include <optional>
#include <string>

// Typed reads of JSON values for the record readers: a missing or null key gives nullopt
// for optional reads; a value of the wrong JSON type is a FormatError naming the key.
namespace orvane::jsonread {

// The returned pointer refers into obj, so it is valid only while obj lives and is not changed.
// Something other than an object is an error here, not a missing key.
inline const Json* find(const Json& obj, const char* key)
{
    if (!obj.is_object())
        throw FormatError(std::string("Expected a JSON object holding \"") + key + "\"");
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return nullptr;
    return &*it;
}

[[noreturn]] inline void wrongType(const char* key, const char* expected, const Json& v)
{
    throw FormatError(std::string("\"") + key + "\" must be " + expected + ", got: " + json::kindName(v));
}

inline std::optional<std::string> optText(const Json& obj, const char* key)
{
    const Json* v = find(obj, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "a string", *v);
    return v->get<std::string>();
}

inline std::string reqText(const Json& obj, const char* key)
{
    auto v = optText(obj, key);
    if (!v)
        throw FormatError(std::string("Missing required key \"") + key + "\"");
    return *v;
}

inline std::optional<double> optDouble(const Json& obj, const char* key)
{
    const Json* v = find(obj, key);
    if (!v)
        return std::nullopt;
    // Integers pass too: 5 is read as 5.0.
    if (!v->is_number())
        wrongType(key, "a number", *v);
    return v->get<double>();
}

inline double reqDouble(const Json& obj, const char* key)
{
    auto v = optDouble(obj, key);
    if (!v)
        throw FormatError(std::string("Missing required key \"") + key + "\"");
    return *v;
}

// A number converted to an integer, a fraction cut off toward zero.
inline std::optional<long long> optInt(const Json& obj, const char* key)
{
    const Json* v = find(obj, key);
    if (!v)
        return std::nullopt;
    // The library counts unsigned numbers as integers, so this test must come before the next one:
    // 9223372036854775808 would otherwise wrap to a negative long long.
    if (v->is_number_unsigned() && v->get<unsigned long long>() > 9'223'372'036'854'775'807ULL)
        throw FormatError(std::string("\"") + key + "\" is out of the integer range");
    // Integers are returned directly, because a detour through double would lose digits above
    // 2^53.
    if (v->is_number_integer())
        return v->get<long long>();
    if (!v->is_number())
        wrongType(key, "a number", *v);
    const double d = v->get<double>();
    // Converting a double outside the range of long long is undefined behaviour. The bounds lie
    // just inside the limits of about 9.223e18, and the negated form also refuses NaN, for which
    // both comparisons are false.
    if (!(d > -9.2e18 && d < 9.2e18))
        throw FormatError(std::string("\"") + key + "\" is out of the integer range");
    return static_cast<long long>(d);
}

inline long long reqInt(const Json& obj, const char* key)
{
    auto v = optInt(obj, key);
    if (!v)
        throw FormatError(std::string("Missing required key \"") + key + "\"");
    return *v;
}

inline std::optional<DateTime> optDateTime(const Json& obj, const char* key)
{
    // A value that is not a string already fails in optText; the error below is for a string that
    // does not parse.
    const auto text = optText(obj, key);
    if (!text)
        return std::nullopt;
    auto parsed = DateTime::parse(*text);
    if (!parsed)
        throw FormatError(std::string("\"") + key + "\" is not a date-time: " + *text);
    return parsed;
}

inline std::optional<TextMap> optTextMap(const Json& obj, const char* key)
{
    const Json* v = find(obj, key);
    if (!v)
        return std::nullopt;
    // One value that is not a string refuses the whole map; no partial result is returned.
    if (!json::isTextMap(*v))
        wrongType(key, "a map of strings", *v);
    TextMap out;
    for (const auto& [k, value] : v->items())
        out.emplace_back(k, value.get<std::string>());
    return out;
}

inline Json textMapJson(const TextMap& map)
{
    // Starting from an explicit object makes an empty map come out as {}; a default-constructed
    // Json would be null.
    Json j = Json::object();
    for (const auto& [k, v] : map)
        j[k] = v;
    return j;
}

// An empty optional becomes an explicit null, which the optional reads above take back as nullopt.
template <typename T>
Json optionalJson(const std::optional<T>& v)
{
    return v ? Json(*v) : Json(nullptr);
}

} // namespace orvane::jsonread
