/*
 * Turns a byte stream into requests by driving one Beast parser per request. feed() queues the
 * bytes and calls step() until nothing more can be parsed; step() checks the header once, lets the
 * body in, then hands the request over and restarts for the next one in the queue. A first error
 * is final: it is kept in m_error, and later bytes are ignored. The decoded path and the query are
 * worked out during the header check and wait in State until the request is finished.
 */
#include "http/RequestParser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>

namespace orvane::http {

namespace beast_http = boost::beast::http;

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    // With equal sizes, a matching prefix is the whole text.
    return a.size() == b.size() && startsWithNoCase(a, b);
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The value of a hex digit in either case ('F' gives 15), or -1 for another character, which
// percentDecode() takes as a bad escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    const int lower = std::tolower(static_cast<unsigned char>(c));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The parser takes only HTTP/1.0 and 1.1: a well-formed other version is unsupported, a
// malformed one is a bad request.
int versionStatus(std::string_view startLine)
{
    // Without a line end, find gives npos and the whole text is kept. "GET / HTTP/2.0" then yields
    // "HTTP/2.0" and 505, while "GET / HTTP/2" yields 400.
    startLine = startLine.substr(0, startLine.find("\r\n"));
    const auto blank = startLine.rfind(' ');
    const std::string_view version = blank == std::string_view::npos ? startLine : startLine.substr(blank + 1);
    const bool wellFormed = version.size() == 8 && version.substr(0, 5) == "HTTP/"
        && std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.'
        && std::isdigit(static_cast<unsigned char>(version[7]));
    return wellFormed ? 505 : 400;
}

// Chooses the answer to a parser error. The unparsed text matters only for a bad version, where
// the start line decides between 505 and 400.
int statusFor(const boost::system::error_code& ec, std::string_view unparsed)
{
    if (ec == beast_http::error::header_limit)
        return 431;
    if (ec == beast_http::error::body_limit)
        return 413;
    if (ec == beast_http::error::bad_version)
        return versionStatus(unparsed);
    return 400;
}

// The first line with its CRLF; all of the text when it holds no line end.
std::size_t lineLength(std::string_view text)
{
    const auto end = text.find("\r\n");
    return end == std::string_view::npos ? text.size() : end + 2;
}

// The path and query of an origin-form target ("/a?b") or an absolute-form one ("http://host/a?b").
std::optional<std::pair<std::string_view, std::string_view>> splitTarget(std::string_view target)
{
    if (startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://")) {
        const auto afterScheme = target.find("://") + 3;
        const auto pathStart = target.find_first_of("/?", afterScheme);
        target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
        if (target.front() == '?')
            return std::pair{std::string_view("/"), target.substr(1)};
    }
    // Refuses forms without a leading slash, such as "*" or "host:443"; checkHeader() answers them
    // with 400.
    if (target.empty() || target.front() != '/')
        return std::nullopt;
    const auto mark = target.find('?');
    if (mark == std::string_view::npos)
        return std::pair{target, std::string_view()};
    return std::pair{target.substr(0, mark), target.substr(mark + 1)};
}

} // namespace

// Compares whole list items, not substrings: in "keep-alive, Close" the second item is trimmed and
// matches "close", while "closed" would not. An empty value holds no token.
bool hasToken(std::string_view value, std::string_view token)
{
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (equalsNoCase(trimmed(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool wantsKeepAlive(const Request& request)
{
    const std::string connection = request.headers.get("Connection").value_or("");
    if (request.versionMinor >= 1)
        return !hasToken(connection, "close");
    // For HTTP/1.0, "close" wins when both tokens are present.
    return hasToken(connection, "keep-alive") && !hasToken(connection, "close");
}

std::optional<std::string> percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" passes
        // and gives 4 * 16 + 1 = 65, "A". A plus sign stays a plus sign.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own increment skips the percent sign.
        i += 2;
    }
    return out;
}

// What belongs to a single request. A Beast parser handles one message only, so restart() replaces
// the whole object.
struct RequestParser::State {
    beast_http::request_parser<beast_http::string_body> parser;
    std::string path;
    std::string query;
    bool expectsContinue = false;
};

RequestParser::RequestParser(ParserLimits limits) : m_limits(limits)
{
    restart();
}

// Defined here, where State is complete, as the unique_ptr needs that to delete it.
RequestParser::~RequestParser() = default;

// Prepares for the next request. m_pending is left alone, since it may already hold the start of
// that request.
void RequestParser::restart()
{
    m_state = std::make_unique<State>();
    auto& parser = m_state->parser;
    // The header limit is counted here over every byte of the header, whatever the pieces it
    // came in; the parser's own count starts at varying points, so its limit is set beyond ours.
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(2 * m_limits.header + 8, UINT32_MAX)));
    parser.body_limit(m_limits.body);
    // The header is checked on its own before any of the body is taken.
    parser.eager(false);
    m_headerChecked = false;
    m_continueReported = false;
    m_headerBytes = 0;
}

bool RequestParser::midRequest() const
{
    return !m_pending.empty() || m_state->parser.got_some();
}

bool RequestParser::headerComplete() const
{
    return m_state->parser.is_header_done();
}

// Several requests may complete in one call, and a partial one stays for the next. The status of
// an error is in the outcome of the call that met it; later calls return an empty outcome, and
// errorStatus() keeps the value.
ParseOutcome RequestParser::feed(std::string_view bytes)
{
    ParseOutcome outcome;
    if (m_error)
        return outcome;
    m_pending.append(bytes);
    while (step(outcome)) {
    }
    // Looked at after the loop, so a request whose body came along with its header asks for
    // nothing: restart() has already cleared expectsContinue.
    if (!m_error && m_headerChecked && m_state->expectsContinue && !m_continueReported) {
        m_continueReported = true;
        outcome.continueExpected = true;
    }
    return outcome;
}

// One parser call; true while there may be more to parse.
bool RequestParser::step(ParseOutcome& outcome)
{
    if (m_pending.empty())
        return false;
    auto& parser = m_state->parser;
    // Noted before put(), which may complete the header; the bytes of that call still count as
    // header.
    const bool inHeader = !parser.is_header_done();
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::const_buffer(m_pending.data(), m_pending.size()), ec);
    // Bytes the parser did not take stay in front and are offered again together with the next
    // ones.
    m_pending.erase(0, used);
    if (inHeader)
        m_headerBytes += used;
    if (ec == beast_http::error::need_more) {
        // Bytes still held count too, so a line that never ends cannot grow past the limit: 16000
        // taken and 500 held exceed 16384.
        if (inHeader && m_headerBytes + m_pending.size() > m_limits.header)
            return fail(431, outcome);
        return false;
    }
    if (ec) {
        // The header counts up to the end of the refused line. An oversized body is refused
        // once the whole header is taken: what is left then is body.
        const bool faultInHeader = inHeader && ec != beast_http::error::body_limit;
        // With 16300 bytes taken, a refused line of 100 makes 16400, above 16384, so the answer is
        // 431 whatever the parser's error was.
        const std::size_t header = m_headerBytes + (faultInHeader ? lineLength(m_pending) : 0);
        return fail(header > m_limits.header ? 431 : statusFor(ec, m_pending), outcome);
    }
    if (parser.is_header_done() && !m_headerChecked) {
        m_headerChecked = true;
        const int status = m_headerBytes > m_limits.header ? 431 : checkHeader();
        if (status != 0)
            return fail(status, outcome);
        // From here on one put() may run through the body without stopping at each part.
        parser.eager(true);
    }
    if (parser.is_done()) {
        // Must precede restart(), which destroys the message. Returning true lets feed() go on
        // with a following request already queued.
        finishRequest(outcome);
        restart();
        return true;
    }
    // Without progress another call would repeat itself endlessly, so the loop ends until more
    // bytes come.
    return used > 0;
}

// Returns false so that step() can pass it on and end the loop. Requests already in the outcome
// remain and are to be answered first.
bool RequestParser::fail(int status, ParseOutcome& outcome)
{
    m_error = status;
    outcome.errorStatus = status;
    m_pending.clear();
    return false;
}

// Faults the parser itself lets through; 0 when the header is acceptable.
int RequestParser::checkHeader()
{
    const auto& message = m_state->parser.get();
    int contentLengths = 0;
    std::string codings;
    for (const auto& field : message) {
        if (field.name() == beast_http::field::content_length) {
            ++contentLengths;
            // A list such as "5, 5" is refused even when its values agree, as are repeated fields
            // below.
            if (field.value().find(',') != std::string_view::npos)
                return 400;
        } else if (field.name() == beast_http::field::transfer_encoding) {
            // Repeated fields are joined, so "gzip" and "chunked" become "gzip,chunked" and get
            // 501; only a lone "chunked" is accepted.
            codings += (codings.empty() ? "" : ",") + std::string(field.value());
        }
    }
    if (contentLengths > 1)
        return 400;
    if (!codings.empty() && !equalsNoCase(trimmed(codings), "chunked"))
        return 501;
    const auto parts = splitTarget(std::string_view(message.target().data(), message.target().size()));
    if (!parts)
        return 400;
    // Split first, decoded after: an escaped "?" (%3F) stays part of the path. The query is kept
    // undecoded.
    auto path = percentDecode(parts->first);
    if (!path)
        return 400;
    m_state->path = std::move(*path);
    m_state->query = std::string(parts->second);
    const auto expect = message.find(beast_http::field::expect);
    if (expect != message.end()) {
        if (!equalsNoCase(trimmed(std::string_view(expect->value().data(), expect->value().size())), "100-continue"))
            return 417;
        // Beast gives the version as major times ten plus minor, so 11 is HTTP/1.1. An HTTP/1.0
        // client, or a request without a body to wait for, gets no interim answer.
        m_state->expectsContinue = message.version() >= 11 && !m_state->parser.is_done();
    }
    return 0;
}

// Moves path, query and body out of the state, so it can run only once before restart().
void RequestParser::finishRequest(ParseOutcome& outcome)
{
    auto& message = m_state->parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = std::move(m_state->path);
    request.query = std::move(m_state->query);
    request.versionMinor = static_cast<int>(message.version() % 10);
    for (const auto& field : message)
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    outcome.requests.push_back(std::move(request));
}

} // namespace orvane::http
