#pragma once

#include "base/DateTime.h"
#include "http/HttpMessage.h"

#include <string>

namespace orvane::http {

namespace http_text {
inline constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr const char* kListenFailed = "Could not listen on ";
} // namespace http_text

// How an answer leaves its connection.
struct Delivery {
    bool head = false;        // answers a HEAD request: headers only
    bool close = false;       // the connection closes after it
    bool keepAlive10 = false; // an HTTP/1.0 client asked to keep the connection
};

// The IMF-fixdate of the instant ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the locale.
std::string httpDate(const DateTime& instant);

// The bytes of the answer: status line, the response's own fields, then Date,
// Content-Length and Connection as the transport decides, and the body.
std::string serializeResponse(const Response& response, const Delivery& delivery, const DateTime& now);

// The transport's own answer for a status (a parse error, a time-out, a failed handler).
Response errorResponse(int status);

} // namespace orvane::http
