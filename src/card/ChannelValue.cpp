/*
 * Converts values between the program's JSON and the plug-in channel's variant type, in both
 * directions. Each direction has one dispatcher that picks the case by the stored type and hands
 * numbers or containers to helpers. Containers call the dispatcher again for each element, so
 * nesting is followed by recursion and a failure deep inside abandons the whole conversion. No
 * state is kept between calls.
 */
#include "card/ChannelValue.h"

#include <cstdint>
#include <limits>
#include <string>

namespace orvane {
namespace {

// Picks the narrowest form, both ends included: 2147483647 goes out as 32-bit, 2147483648 as
// 64-bit.
veltra::Value integerValue(std::int64_t number)
{
    if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max())
        return veltra::Value(static_cast<std::int32_t>(number));
    return veltra::Value(number);
}

veltra::Value unsignedValue(std::uint64_t number)
{
    // Compared as unsigned before the cast, which would otherwise turn a large number negative:
    // 9223372036854775807 passes, 9223372036854775808 throws.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw ChannelValueError("A number beyond the channel's 64-bit range: " + std::to_string(number));
    return integerValue(static_cast<std::int64_t>(number));
}

// Expects an array or an object; anything that is not an array is treated as an object.
veltra::Value containerValue(const Json& json)
{
    if (json.is_array()) {
        veltra::List list;
        list.reserve(json.size());
        for (const Json& item : json)
            list.push_back(toChannelValue(item));
        return veltra::Value(std::move(list));
    }
    veltra::Map map;
    map.reserve(json.size());
    for (const auto& [key, item] : json.items())
        map.push_back({veltra::Value(std::string(key)), toChannelValue(item)});
    return veltra::Value(std::move(map));
}

Json mapJson(const veltra::Map& map)
{
    // Starting from an explicit object makes an empty map come out as {} rather than null.
    Json object = Json::object();
    for (const veltra::MapEntry& entry : map) {
        const std::string* key = entry.key.as<std::string>();
        if (!key)
            throw ChannelValueError("A map key of the plug-in's value is not text");
        // Assignment through operator[] overwrites, so entries a=1 and a=2 leave a=2.
        object[*key] = fromChannelValue(entry.value);
    }
    return object;
}

} // namespace

veltra::Value toChannelValue(const Json& json)
{
    switch (json.type()) {
    case Json::value_t::boolean:
        return veltra::Value(json.get<bool>());
    case Json::value_t::number_integer:
        return integerValue(json.get<std::int64_t>());
    // The JSON parser stores non-negative integers as unsigned, so a plain 5 arrives here and
    // still leaves as a 32-bit value.
    case Json::value_t::number_unsigned:
        return unsignedValue(json.get<std::uint64_t>());
    case Json::value_t::number_float:
        return veltra::Value(json.get<double>());
    case Json::value_t::string:
        return veltra::Value(json.get_ref<const std::string&>());
    case Json::value_t::binary: {
        const auto& binary = json.get_binary();
        return veltra::Value(veltra::Bytes(binary.begin(), binary.end()));
    }
    case Json::value_t::array:
    case Json::value_t::object:
        return containerValue(json);
    // Null and discarded values share the empty channel value returned after the switch.
    case Json::value_t::null:
    case Json::value_t::discarded:
        break;
    }
    return veltra::Value();
}

// Tries one stored type after another; as() yields a pointer that is null when the value holds
// something else. The 32-bit and 64-bit integers are separate types and need separate tests.
Json fromChannelValue(const veltra::Value& value)
{
    if (const bool* b = value.as<bool>())
        return *b;
    if (const std::int32_t* i = value.as<std::int32_t>())
        return *i;
    if (const std::int64_t* l = value.as<std::int64_t>())
        return *l;
    if (const double* d = value.as<double>())
        return *d;
    if (const std::string* text = value.as<std::string>())
        return *text;
    if (const veltra::Bytes* bytes = value.as<veltra::Bytes>())
        return Json::binary(std::vector<std::uint8_t>(*bytes));
    if (const veltra::List* list = value.as<veltra::List>()) {
        // An explicit array keeps an empty list as [] instead of null.
        Json array = Json::array();
        for (const veltra::Value& item : *list)
            array.push_back(fromChannelValue(item));
        return array;
    }
    if (const veltra::Map* map = value.as<veltra::Map>())
        return mapJson(*map);
    // Reached by an empty value and by a stored type none of the tests above matched.
    return nullptr;
}

} // namespace orvane
