#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Plain values, free of Qt and QCoro so that the request parser builds on its own (the
// fuzz target); the handler type is in server/http/Handler.h.
namespace orvane::http {

// Header fields in the order received or to be sent; names compared without regard to case.
class Headers {
public:
    void add(std::string name, std::string value) { m_fields.emplace_back(std::move(name), std::move(value)); }
    // Replaces every field of that name by one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    // The first value of that name.
    std::optional<std::string> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return m_fields; }

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};

struct Request {
    std::string method;   // as received ("GET", "POST", ...)
    std::string target;   // the request target as received
    std::string path;     // target without query, percent-decoded
    std::string query;    // after "?", without it; empty when none
    int versionMinor = 1; // HTTP/1.x
    Headers headers;
    std::string body;

    // Set by routing: the path relative to the current mount, path parameters, and
    // entries that wrappers add (such as the POS protocol of a request).
    std::string routePath;
    std::map<std::string, std::string> parameters;
    std::map<std::string, std::string> context;

    // Whether the client has gone (its connection closed, reset or failed), so that its
    // answer will never be read; empty: never gone. A client that only shut its sending
    // side still waits for its answer.
    std::function<bool()> clientGone;
    bool isClientGone() const { return clientGone && clientGone(); }
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;

    static Response text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
};

// The standard reason phrase of a status ("Not Found"); "Unknown" for others.
std::string_view reasonPhrase(int status);

} // namespace orvane::http
