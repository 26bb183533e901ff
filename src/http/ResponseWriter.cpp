/*
 * Turns a Response into the bytes sent on the connection. The handler decides the status, its own
 * fields and the body; the fields that frame the message or steer the connection are written here
 * from the Delivery flags and the given time. httpDate() supplies the Date value.
 */
#include "http/ResponseWriter.h"

#include <array>
#include <cctype>

namespace orvane::http {

namespace {

bool isTransportField(std::string_view name)
{
    // Entries must be lower case, because only the character of the other name is lowered in the
    // comparison.
    static constexpr std::array<std::string_view, 5> kOwned = {"content-length", "date", "connection",
                                                               "transfer-encoding", "keep-alive"};
    for (const auto owned : kOwned) {
        if (owned.size() == name.size() && std::equal(owned.begin(), owned.end(), name.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            }))
            return true;
    }
    return false;
}

std::string twoDigits(int value)
{
    // Pads 7 to "07"; of a larger number only the last two digits remain.
    return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// 1xx, 204 and 304 answers carry no body.
bool mayHaveBody(int status)
{
    return status >= 200 && status != 204 && status != 304;
}

} // namespace

std::string httpDate(const DateTime& instant)
{
    static constexpr std::array<const char*, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const DateTime utc = instant.toUtc();
    const std::int64_t micros = utc.epochMicros();
    std::int64_t days = micros / 86'400'000'000LL;
    // Division rounds toward zero, so an instant before 1970 needs one day less: -1 microsecond
    // gives day -1, index 6, "Wed".
    if (micros < 0 && micros % 86'400'000'000LL != 0)
        --days;
    // The second modulo keeps the index in 0 to 6 for negative days. Day 9075 (6 November 1994)
    // gives 3, "Sun".
    const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7); // 1970-01-01 was a Thursday
    return std::string(kDays[weekday]) + ", " + twoDigits(utc.day()) + " "
        + kMonths[static_cast<std::size_t>(utc.month() - 1)] + " " + std::to_string(utc.year()) + " "
        + twoDigits(utc.hour()) + ":" + twoDigits(utc.minute()) + ":" + twoDigits(utc.second()) + " GMT";
}

std::string serializeResponse(const Response& response, const Delivery& delivery, const DateTime& now)
{
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reasonPhrase(response.status))
        + "\r\n";
    for (const auto& [name, value] : response.headers.fields())
        if (!isTransportField(name))
            out += name + ": " + value + "\r\n";
    out += "Date: " + httpDate(now) + "\r\n";
    const bool withBody = mayHaveBody(response.status);
    if (withBody) {
        // A HEAD answer from a handler that left the body out keeps the length it declared.
        const auto declared = response.headers.get("Content-Length");
        // Otherwise a HEAD answer with no body would announce a length of 0.
        const bool keepDeclared = delivery.head && response.body.empty() && declared.has_value();
        out += "Content-Length: " + (keepDeclared ? *declared : std::to_string(response.body.size())) + "\r\n";
    }
    // Closing wins over keep-alive. With neither flag no field is needed, since HTTP/1.1
    // connections persist by default.
    if (delivery.close)
        out += "Connection: close\r\n";
    else if (delivery.keepAlive10)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    // A HEAD answer announces the body's length but leaves the body out.
    if (withBody && !delivery.head)
        out += response.body;
    return out;
}

// The body repeats the reason phrase: 404 gives "Not Found" and a newline, 10 bytes.
Response errorResponse(int status)
{
    return Response::text(status, std::string(reasonPhrase(status)) + "\n");
}

} // namespace orvane::http
