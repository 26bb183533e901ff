/*
 * Takes apart a raw HTTP reply held in memory. While bytes still arrive, replyProgress tells
 * whether the reply is whole; splitRawReply then yields the status, headers and decoded body. Both
 * find the header block first and leave the framing of the body to decodeBody, so they judge
 * chunks and lengths by the same rules. The helpers work on views into the caller's buffer, and
 * text is copied into strings when it enters a result.
 */
#include "HttpReply.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

namespace veltra {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kBareHeaderEnd = "\n\n";

// How the header lines of one reply end: CR LF, or (the fall-back) a bare LF whose CR, if
// any, is not part of the line.
enum class LineEnd { crLf, bareLf };

// untilClose: a body without length or chunks, whole only once the peer has closed.
enum class Decoded { done, untilClose, cutShort, malformed };

// `error` is filled for cutShort and malformed, and `body` is then empty. More bytes could still
// complete a cutShort body but not a malformed one.
struct BodyResult {
    Decoded state = Decoded::done;
    std::string body;
    std::string error;
};

char lower(char c)
{
    // ASCII letters only and independent of the locale, unlike tolower.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// strtol-like: leading white space and a sign, digits up to the first other character.
int statusOf(std::string_view line)
{
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos)
        return 0;
    // "HTTP/1.1 200 OK" gives "200". Without a second blank the computed length is huge and substr
    // stops at the end of the line. The copy gives strtol the terminating zero a view lacks.
    std::string word(line.substr(blank + 1, line.find(' ', blank + 1) - blank - 1));
    // strtol sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // reject a good status.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(word.c_str(), &end, 10);
    if (end == word.c_str() || errno == ERANGE || value > INT_MAX || value < INT_MIN)
        return 0;
    return static_cast<int>(value);
}

// The pairs are views into `block` and must not outlive it. Lines without a colon are skipped,
// names are not trimmed, and trailing blanks of a value stay, so decodeBody trims what it
// interprets.
std::vector<std::pair<std::string_view, std::string_view>> headerLines(std::string_view block,
                                                                       LineEnd lineEnd = LineEnd::crLf)
{
    const std::string_view separator = lineEnd == LineEnd::crLf ? kCrLf : std::string_view("\n");
    std::vector<std::pair<std::string_view, std::string_view>> out;
    while (!block.empty()) {
        const std::size_t end = block.find(separator);
        std::string_view line = block.substr(0, end);
        // The last line has no separator after it; the block is then emptied, which ends the loop.
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + separator.size());
        if (lineEnd == LineEnd::bareLf && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        const std::size_t start = value.find_first_not_of(" \t");
        if (start != std::string_view::npos)
            value.remove_prefix(start); // a value of blanks only is kept as it is
        out.emplace_back(line.substr(0, colon), value);
    }
    return out;
}

std::optional<std::size_t> chunkSize(std::string_view line)
{
    // Anything after ';' is a chunk extension and is dropped: "1A;x=y" gives 26.
    const std::string_view digits = trim(line.substr(0, line.find(';')));
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    // The whole text must be hex digits: "0x1A" stops at the x and is refused, and so are a sign,
    // an empty size and a number too large for size_t.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return size;
}

// Walks size line, data and CR LF until a size of 0: "5", "hello", "0" and an empty line, each
// ended by CR LF, give "hello". Chunk lines need CR LF even when the header used bare LF.
BodyResult decodeChunked(std::string_view rest, bool keep)
{
    BodyResult out;
    for (;;) {
        const std::size_t lineEnd = rest.find(kCrLf);
        if (lineEnd == std::string_view::npos)
            return {Decoded::cutShort, {}, reply_text::kChunkedCutShort};
        const auto size = chunkSize(rest.substr(0, lineEnd));
        if (!size)
            return {Decoded::malformed, {}, reply_text::kChunkedMalformed};
        rest.remove_prefix(lineEnd + 2);
        if (*size == 0)
            break;
        // Written as a subtraction after the first comparison because `*size + 2` could overflow
        // for a huge size sent by the peer. It also makes the removal at the end of the loop fit.
        if (rest.size() < *size || rest.size() - *size < 2)
            return {Decoded::cutShort, {}, reply_text::kChunkedCutShort};
        if (rest.substr(*size, 2) != kCrLf)
            return {Decoded::malformed, {}, reply_text::kChunkedMalformed};
        if (keep)
            out.body.append(rest.substr(0, *size));
        rest.remove_prefix(*size + 2);
    }
    // Trailer lines up to the empty line.
    for (;;) {
        const std::size_t lineEnd = rest.find(kCrLf);
        if (lineEnd == std::string_view::npos)
            return {Decoded::cutShort, {}, reply_text::kChunkedCutShort};
        // The empty line ends the reply; without trailers it follows the 0 chunk directly. Trailer
        // fields are dropped and do not join the headers.
        if (lineEnd == 0)
            return out;
        rest.remove_prefix(lineEnd + 2);
    }
}

// `keep` false only judges whether the body is whole, without building it.
BodyResult decodeBody(std::string_view block, std::string_view rest, bool keep, LineEnd lineEnd = LineEnd::crLf)
{
    // A repeated Transfer-Encoding leaves the last one in force, while repeated Content-Length
    // values must agree. A bad Content-Length is refused inside the loop, so it fails the reply
    // even when chunked is also given.
    std::optional<std::string_view> transferEncoding;
    std::optional<std::size_t> contentLength;
    for (const auto& [name, value] : headerLines(block, lineEnd)) {
        if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            transferEncoding = value;
        } else if (equalsIgnoringCase(name, "Content-Length")) {
            const std::string_view digits = trim(value);
            std::size_t length = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
            if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()
                || (contentLength && *contentLength != length))
                return {Decoded::malformed, {}, reply_text::kBadContentLength};
            contentLength = length;
        }
    }
    if (transferEncoding) {
        const std::string_view codings = *transferEncoding;
        const std::size_t comma = codings.rfind(',');
        // Only the last coding decides the framing: "gzip, chunked" is read as chunks, and the
        // joined body is still gzip data.
        const std::string_view last = trim(comma == std::string_view::npos ? codings : codings.substr(comma + 1));
        if (equalsIgnoringCase(last, "chunked"))
            return decodeChunked(rest, keep);
        // Another last coding leaves the close as the only end; any Content-Length is ignored.
        return {Decoded::untilClose, keep ? std::string(rest) : std::string(), {}};
    }
    if (contentLength) {
        // Fewer bytes than announced is cutShort; bytes beyond the length are left out of the
        // body.
        if (rest.size() < *contentLength)
            return {Decoded::cutShort,
                    {},
                    reply_text::kCutShort + std::to_string(rest.size()) + " of " + std::to_string(*contentLength)
                        + " bytes"};
        return {Decoded::done, keep ? std::string(rest.substr(0, *contentLength)) : std::string(), {}};
    }
    return {Decoded::untilClose, keep ? std::string(rest) : std::string(), {}};
}

// A split is made of what was read up to the close, so a body that ends there is whole.
void takeBody(BodyResult body, SplitResult& out)
{
    // On failure the status and headers already in `out` stay there beside the error, with an
    // empty body.
    out.ok = body.state == Decoded::done || body.state == Decoded::untilClose;
    out.reply.body = std::move(body.body);
    out.error = std::move(body.error);
}

// A header ended by LF LF: the status line up to the first LF, the header lines split at
// LF (a CR before it dropped), the body after the LF LF.
SplitResult splitAtBareLineFeeds(std::string_view raw, std::size_t headerEnd)
{
    SplitResult out;
    const std::size_t lineEnd = raw.find('\n');
    std::string_view statusLine = raw.substr(0, lineEnd);
    if (!statusLine.empty() && statusLine.back() == '\r')
        statusLine.remove_suffix(1);
    out.reply.statusCode = statusOf(statusLine);
    // With no header lines the LF LF begins at the end of the status line, both positions are
    // equal, and the subtraction would wrap; the block is then empty.
    const std::string_view block = headerEnd > lineEnd ? raw.substr(lineEnd + 1, headerEnd - lineEnd - 1) : "";
    for (const auto& [name, value] : headerLines(block, LineEnd::bareLf))
        out.reply.headers[std::string(name)] = std::string(value);
    takeBody(decodeBody(block, raw.substr(headerEnd + kBareHeaderEnd.size()), true, LineEnd::bareLf), out);
    return out;
}

} // namespace

SplitResult splitRawReply(std::string_view raw, HeaderEnd ends)
{
    // A CR LF CR LF anywhere in the reply, even inside the body, rules the fall-back out.
    if (ends == HeaderEnd::crLfOrBareLf && raw.find(kHeaderEnd) == std::string_view::npos) {
        if (const std::size_t bare = raw.find(kBareHeaderEnd); bare != std::string_view::npos)
            return splitAtBareLineFeeds(raw, bare);
    }
    SplitResult out;
    const std::size_t lineEnd = raw.find(kCrLf);
    // Without a single CR LF there is no status line to read: the whole text becomes the body and
    // statusCode keeps its default.
    if (lineEnd == std::string_view::npos) {
        out.ok = true;
        out.reply.body = std::string(raw);
        return out;
    }
    out.reply.statusCode = statusOf(raw.substr(0, lineEnd));
    const std::size_t headerEnd = raw.find(kHeaderEnd);
    // With a status line but no end of headers, everything after that line is the body; header
    // lines in it are not parsed, and the split still counts as ok.
    if (headerEnd == std::string_view::npos) {
        out.ok = true;
        out.reply.body = std::string(raw.substr(lineEnd + 2));
        return out;
    }
    const std::string_view block = headerEnd > lineEnd ? raw.substr(lineEnd + 2, headerEnd - lineEnd - 2) : "";
    // A name that comes again replaces the earlier value.
    for (const auto& [name, value] : headerLines(block))
        out.reply.headers[std::string(name)] = std::string(value);
    takeBody(decodeBody(block, raw.substr(headerEnd + 4), true), out);
    return out;
}

ReplyProgress replyProgress(std::string_view raw)
{
    // Looks for CR LF only, so a reply with bare LF line ends stays incomplete until the peer
    // closes.
    const std::size_t lineEnd = raw.find(kCrLf);
    const std::size_t headerEnd = raw.find(kHeaderEnd);
    if (lineEnd == std::string_view::npos || headerEnd == std::string_view::npos)
        return ReplyProgress::incomplete;
    // Equal positions mean a status line followed at once by the empty line, hence no headers.
    const std::string_view block = headerEnd > lineEnd ? raw.substr(lineEnd + 2, headerEnd - lineEnd - 2) : "";
    const BodyResult body = decodeBody(block, raw.substr(headerEnd + 4), false);
    // untilClose is incomplete because no amount of bytes proves such a body whole. Malformed
    // counts as complete: reading on cannot mend it, and splitRawReply then reports the error.
    return body.state == Decoded::cutShort || body.state == Decoded::untilClose ? ReplyProgress::incomplete
                                                                                : ReplyProgress::complete;
}

} // namespace veltra
