#pragma once

#include <map>
#include <string>
#include <string_view>

// The raw HTTP/1.1 reply read off a connection, split into status, headers and body. The
// body is decoded from Transfer-Encoding: chunked and checked against Content-Length.
namespace veltra {

struct HttpReply {
    int statusCode = 0; // 0 when the status line carries no readable number
    // Names as received (case kept); a name that comes again replaces the earlier value.
    std::map<std::string, std::string> headers;
    std::string body;
};

struct SplitResult {
    bool ok = false;
    HttpReply reply;
    std::string error; // when not ok
};

// Where the header may end: only at CR LF CR LF, or also (when there is none) at the first
// LF LF of a server that ends its lines with bare line feeds.
enum class HeaderEnd { crLf, crLfOrBareLf };

// A reply without a header end keeps the lenient reading: no CR LF at all is status 0 and
// the whole text as body; a status line without an empty line gives no headers and the rest
// as body. With a header end, a chunked body that is malformed or cut short, a body shorter
// than its Content-Length and an unreadable or disagreeing Content-Length are failures.
// With crLfOrBareLf, a reply without CR LF CR LF but with LF LF is split there: status line
// and header lines end at LF (a CR before the LF is dropped); chunk lines still end at CR LF.
SplitResult splitRawReply(std::string_view raw, HeaderEnd headerEnd = HeaderEnd::crLf);

enum class ReplyProgress {
    incomplete, // read on (a reply without length or chunks is complete only at close)
    complete,   // the whole message is there: stop reading
};
ReplyProgress replyProgress(std::string_view raw);

namespace reply_text {
inline constexpr const char* kChunkedMalformed = "Malformed chunked response body";
inline constexpr const char* kChunkedCutShort = "Chunked response body cut short";
inline constexpr const char* kBadContentLength = "Invalid Content-Length in response";
inline constexpr const char* kCutShort = "Response body cut short: ";
} // namespace reply_text

} // namespace veltra
