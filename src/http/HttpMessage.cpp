/*
 * Stores header fields as an ordered list with case-insensitive lookup and editing, builds plain
 * text responses and maps status codes to reason phrases. Lookup and removal share one name
 * comparison, so a field that get() finds is one that remove() deletes.
 */
#include "http/HttpMessage.h"

#include <algorithm>
#include <cctype>

namespace orvane::http {

namespace {

bool sameName(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters from b as a holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

void Headers::set(std::string name, std::string value)
{
    // Must come before the next line, which moves name away. The new field goes to the end:
    // setting "a" to 3 in "A: 1, B: 2" leaves "B: 2, a: 3".
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name)
{
    std::erase_if(m_fields, [name](const auto& field) { return sameName(field.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const
{
    for (const auto& [n, v] : m_fields)
        if (sameName(n, name))
            return v;
    return std::nullopt;
}

Response Response::text(int status, std::string body, std::string contentType)
{
    Response r;
    r.status = status;
    r.headers.set("Content-Type", std::move(contentType));
    r.body = std::move(body);
    return r;
}

std::string_view reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 409:
        return "Conflict";
    case 417:
        return "Expectation Failed";
    case 422:
        return "Unprocessable Entity";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    // Keeps the status line complete for a code that is not listed.
    default:
        return "Unknown";
    }
}

} // namespace orvane::http
