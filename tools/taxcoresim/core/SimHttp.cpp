/*
 * Cuts HTTP/1.x requests out of a byte stream that arrives in pieces of any size, and builds whole
 * responses as text. The caller feeds received bytes to a RequestReader and then calls next()
 * until it says incomplete, since one piece may hold several requests. next() waits for the blank
 * line that ends the head, has parseHead split it, then waits for the number of body bytes that
 * Content-Length gives. A request that breaks the rules puts the reader in a failed state that it
 * does not leave, because the start of the next request can no longer be known.
 */
#include "taxcoresim/core/SimHttp.h"

#include <algorithm>
#include <cctype>

namespace orvane::test::taxcore {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is defined only for unsigned char values and EOF, so a negative char has
               // to be converted first.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

bool isToken(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c))
            || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Request line and header fields of `head` (without the blank line); false when malformed.
bool parseHead(std::string_view head, HttpRequest& request)
{
    std::size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const auto firstSpace = line.find(' ');
    const auto lastSpace = line.rfind(' ');
    // Two different spaces are needed to give three parts. "GET /a?b=1 HTTP/1.1" gives the method
    // GET, the target "/a?b=1" and the version HTTP/1.1; the path later loses "?b=1".
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace)
        return false;
    request.method = std::string(line.substr(0, firstSpace));
    const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    request.version = std::string(line.substr(lastSpace + 1));
    if (!isToken(request.method) || target.empty() || target.front() != '/'
        || (request.version != "HTTP/1.1" && request.version != "HTTP/1.0"))
        return false;
    request.path = std::string(target.substr(0, target.find('?')));
    // Each round starts after the CRLF found by the round before. The last field has no CRLF of
    // its own, since the head was cut before the blank line, so it runs to the end and stops the
    // loop.
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view field = head.substr(start,
                                                   lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
        const auto colon = field.find(':');
        // The token check also refuses a blank before the colon and a header continued on an
        // indented line.
        if (colon == std::string_view::npos || !isToken(field.substr(0, colon)))
            return false;
        request.headers.emplace_back(std::string(field.substr(0, colon)), trimmed(field.substr(colon + 1)));
    }
    return true;
}

} // namespace

const std::string* HttpRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name))
            return &value;
    return nullptr;
}

bool HttpRequest::keepAlive() const
{
    const std::string* connection = header("Connection");
    // The default depends on the version: HTTP/1.0 closes unless keep-alive is asked for, later
    // HTTP stays open unless close is.
    if (version == "HTTP/1.0")
        return connection && equalsIgnoringCase(*connection, "keep-alive");
    return !(connection && equalsIgnoringCase(*connection, "close"));
}

void RequestReader::feed(const char* data, std::size_t size)
{
    if (!m_failed)
        m_buffer.append(data, size);
}

RequestReader::Result RequestReader::next(HttpRequest& request, int& errorStatus)
{
    auto fail = [&](int status) {
        m_failed = true;
        m_buffer.clear();
        errorStatus = status;
        return Result::error;
    };
    // Later calls report 400, whatever status the first error had.
    if (m_failed)
        return fail(400);
    const auto headEnd = m_buffer.find("\r\n\r\n");
    // The limit is checked without a complete head too, so a peer that never sends the blank line
    // cannot make the buffer grow without end.
    if (headEnd == std::string::npos)
        return m_buffer.size() > kMaxHeadSize ? fail(431) : Result::incomplete;
    if (headEnd > kMaxHeadSize)
        return fail(431);
    // Filled apart from the caller's request, which stays untouched unless a whole request was
    // read.
    HttpRequest parsed;
    if (!parseHead(std::string_view(m_buffer).substr(0, headEnd), parsed))
        return fail(400);
    // A body in chunks has no length known in advance, and reading it by Content-Length would take
    // its bytes for the next request.
    if (parsed.header("Transfer-Encoding"))
        return fail(501);
    std::size_t length = 0;
    if (const std::string* text = parsed.header("Content-Length")) {
        // Nine digits at most keep stoul within range: 999999999 converts and is then refused with
        // 413, while a tenth digit gives 400.
        if (text->empty() || text->size() > 9 || !std::all_of(text->begin(), text->end(), ::isdigit))
            return fail(400);
        length = std::stoul(*text);
        if (length > kMaxBodySize)
            return fail(413);
    }
    const std::size_t bodyStart = headEnd + 4;
    // Nothing has been removed from the buffer yet, so the next call parses the same head again
    // once more bytes are there.
    if (m_buffer.size() - bodyStart < length)
        return Result::incomplete;
    parsed.body = m_buffer.substr(bodyStart, length);
    // Only this request is removed; the bytes after it are the start of the next one. With headEnd
    // at 100 and a length of 5, the body starts at 104 and 109 bytes go.
    m_buffer.erase(0, bodyStart + length);
    request = std::move(parsed);
    return Result::request;
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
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
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        // Scripted answers may use any code from 100 to 599, so those not listed still need some
        // text.
        return "Status";
    }
}

std::string serializeResponse(int status, const std::string& body, bool keepAlive)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    if (!body.empty())
        out += "Content-Type: application/json; charset=utf-8\r\n";
    // Sent for an empty body as well: on a connection that stays open, the client needs it to know
    // where the answer ends.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return out + body;
}

} // namespace orvane::test::taxcore
