#pragma once

// C++ convenience over the registrar's C values, header-only, for either side: an owning
// value tree (`Value`), its deep copy from a C view (`copyOf`), a C view of it that lives as
// long as the `ValueView` object, and look-ups straight on a C view (no copy).
#include "veltra/Registrar.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veltra {

struct Value;
struct MapEntry;
struct Null {};
using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;
using Map = std::vector<MapEntry>; // in order; keys may be of any kind

struct Value {
    std::variant<Null, bool, std::int32_t, std::int64_t, double, std::string, Bytes, List, Map> data;

    Value() = default;
    Value(bool b) : data(b) {}
    Value(std::int32_t i) : data(i) {}
    Value(std::int64_t i) : data(i) {}
    Value(double d) : data(d) {}
    Value(const char* text) : data(std::string(text)) {}
    Value(std::string text) : data(std::move(text)) {}
    Value(Bytes bytes) : data(std::move(bytes)) {}
    Value(List list) : data(std::move(list)) {}
    Value(Map map) : data(std::move(map)) {}

    bool isNull() const { return std::holds_alternative<Null>(data); }
    template <typename T>
    const T* as() const
    {
        return std::get_if<T>(&data);
    }
    // The value under a text key of a map; null when this is no map or has no such key.
    inline const Value* find(std::string_view key) const;
};

struct MapEntry {
    Value key;
    Value value;
};

inline const Value* Value::find(std::string_view key) const
{
    if (const Map* map = as<Map>())
        for (const MapEntry& entry : *map)
            if (const std::string* name = entry.key.as<std::string>(); name && *name == key)
                return &entry.value;
    return nullptr;
}

// A deep copy of a C view; a null pointer is the null value.
inline Value copyOf(const VeltraValue* view)
{
    if (!view)
        return {};
    switch (view->type) {
    case VELTRA_VALUE_BOOL:
        return Value(view->as.boolean != 0);
    case VELTRA_VALUE_INT32:
        return Value(view->as.int32);
    case VELTRA_VALUE_INT64:
        return Value(view->as.int64);
    case VELTRA_VALUE_DOUBLE:
        return Value(view->as.real);
    case VELTRA_VALUE_TEXT:
        return Value(std::string(view->as.text.data, view->as.text.size));
    case VELTRA_VALUE_BYTES:
        return Value(Bytes(view->as.bytes.data, view->as.bytes.data + view->as.bytes.size));
    case VELTRA_VALUE_LIST: {
        List list;
        for (std::size_t i = 0; i < view->as.list.count; ++i)
            list.push_back(copyOf(&view->as.list.items[i]));
        return Value(std::move(list));
    }
    case VELTRA_VALUE_MAP: {
        Map map;
        for (std::size_t i = 0; i < view->as.map.count; ++i)
            map.push_back({copyOf(&view->as.map.entries[i].key), copyOf(&view->as.map.entries[i].value)});
        return Value(std::move(map));
    }
    case VELTRA_VALUE_NULL:
        break;
    }
    return {};
}

// A C view of `value`, valid while both this object and `value` live, unchanged.
class ValueView {
public:
    explicit ValueView(const Value& value) { fill(m_root, value); }
    ValueView(const ValueView&) = delete;
    ValueView& operator=(const ValueView&) = delete;
    const VeltraValue* get() const { return &m_root; }

private:
    void fill(VeltraValue& out, const Value& value)
    {
        out = VeltraValue{};
        if (const bool* b = value.as<bool>()) {
            out.type = VELTRA_VALUE_BOOL;
            out.as.boolean = *b ? 1 : 0;
        } else if (const std::int32_t* i = value.as<std::int32_t>()) {
            out.type = VELTRA_VALUE_INT32;
            out.as.int32 = *i;
        } else if (const std::int64_t* l = value.as<std::int64_t>()) {
            out.type = VELTRA_VALUE_INT64;
            out.as.int64 = *l;
        } else if (const double* d = value.as<double>()) {
            out.type = VELTRA_VALUE_DOUBLE;
            out.as.real = *d;
        } else if (const std::string* text = value.as<std::string>()) {
            out.type = VELTRA_VALUE_TEXT;
            out.as.text = {text->data(), text->size()};
        } else if (const Bytes* bytes = value.as<Bytes>()) {
            out.type = VELTRA_VALUE_BYTES;
            out.as.bytes = {bytes->data(), bytes->size()};
        } else {
            fillContainer(out, value);
        }
    }

    void fillContainer(VeltraValue& out, const Value& value)
    {
        if (const List* list = value.as<List>()) {
            std::vector<VeltraValue>& items = m_lists.emplace_back(list->size());
            for (std::size_t i = 0; i < list->size(); ++i)
                fill(items[i], (*list)[i]);
            out.type = VELTRA_VALUE_LIST;
            out.as.list = {items.data(), items.size()};
        } else if (const Map* map = value.as<Map>()) {
            std::vector<VeltraMapEntry>& entries = m_maps.emplace_back(map->size());
            for (std::size_t i = 0; i < map->size(); ++i) {
                fill(entries[i].key, (*map)[i].key);
                fill(entries[i].value, (*map)[i].value);
            }
            out.type = VELTRA_VALUE_MAP;
            out.as.map = {entries.data(), entries.size()};
        } else {
            out.type = VELTRA_VALUE_NULL;
        }
    }

    VeltraValue m_root{};
    std::deque<std::vector<VeltraValue>> m_lists; // a deque never moves what it holds
    std::deque<std::vector<VeltraMapEntry>> m_maps;
};

// Look-ups on a C view, without copying.
inline std::optional<std::string_view> textOf(const VeltraValue* value)
{
    if (!value || value->type != VELTRA_VALUE_TEXT)
        return std::nullopt;
    return std::string_view(value->as.text.data, value->as.text.size);
}

// The value under a text key of a map view; null when `map` is no map or has no such key.
inline const VeltraValue* lookup(const VeltraValue* map, std::string_view key)
{
    if (!map || map->type != VELTRA_VALUE_MAP)
        return nullptr;
    for (std::size_t i = 0; i < map->as.map.count; ++i)
        if (textOf(&map->as.map.entries[i].key) == key)
            return &map->as.map.entries[i].value;
    return nullptr;
}

} // namespace veltra
