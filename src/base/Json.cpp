#include "base/Json.h"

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

std::optional<Json> tryParse(std::string_view text)
{
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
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
    for (const auto& item : v)
        if (!item.is_string())
            return false;
    return true;
}

} // namespace orvane::json
