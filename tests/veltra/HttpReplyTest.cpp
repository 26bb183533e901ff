/*
 * Feeds literal HTTP responses to splitRawReply and replyProgress and compares what comes back,
 * with no socket involved. The first two tests cover cutting a finished response into status,
 * headers and body, or an error text, first with the default rule for where the header ends and
 * then with the one that also accepts bare line feeds. The last covers the question asked while
 * bytes are still arriving: whether to go on reading. The tests share no state, and each runs
 * through a table whose first column names the failing row.
 */
#include "HttpReply.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace veltra;

namespace {

using Headers = std::map<std::string, std::string>;

// Runs the split with its default header end over good, odd and broken replies. Odd status lines
// are not errors: a status that is no number or does not fit 32 bits becomes 0 and the body is
// still returned. Only broken framing of the body makes the split fail.
TEST(HttpReplyTest, SplitsStatusHeadersAndBody)
{
    // The length is passed because the literal holds a NUL; built from the pointer alone, the
    // string would end after "a" and the row would no longer show that a NUL survives in the body.
    const std::string nul("a\0b", 3);
    // Failing rows leave the headers empty because they are not compared. In the chunked row the
    // size A is hexadecimal, so 5 bytes and 10 bytes join to "hello, world!!!", and the ";x=y"
    // after the first size is skipped. In the row with size 9 the nine bytes run over "hello", CR
    // LF, "0" and CR, so no CR LF follows them and the body is malformed. Header names keep their
    // case: "C" and "c" are two entries, and the later "C" replaces the earlier one.
    const struct {
        const char* what;
        std::string raw;
        bool ok;
        int status;
        Headers headers;
        std::string body; // the error text when not ok
    } cases[] = {
        {"plain with length",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         true,
         200,
         {{"Content-Length", "5"}},
         "hello"},
        {"bytes past the length dropped",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello",
         true,
         200,
         {{"Content-Length", "2"}},
         "he"},
        {"no length: to the close",
         "HTTP/1.0 404 Not Found\r\nA: 1\r\n\r\nmissing",
         true,
         404,
         {{"A", "1"}},
         "missing"},
        {"status kept on an error",
         "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n",
         true,
         503,
         {{"Content-Length", "0"}},
         ""},
        {"no reason phrase", "HTTP/1.1 200\r\n\r\nx", true, 200, {}, "x"},
        {"status not a number", "HTTP/1.1 OK fine\r\n\r\nx", true, 0, {}, "x"},
        {"status beyond 32 bits", "HTTP/1.1 99999999999 Big\r\n\r\n", true, 0, {}, ""},
        {"no CR LF at all", "garbage", true, 0, {}, "garbage"},
        {"no empty line", "HTTP/1.1 200 OK\r\nA: 1", true, 200, {}, "A: 1"},
        {"header rules",
         "HTTP/1.1 200 OK\r\nA:\r\nB: \t v\r\nC: 1\r\nC: 2\r\nc: 3\r\nnocolon\r\n\r\n",
         true,
         200,
         {{"A", ""}, {"B", "v"}, {"C", "2"}, {"c", "3"}},
         ""},
        {"body with NUL kept",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n" + nul,
         true,
         200,
         {{"Content-Length", "3"}},
         nul},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n, world!!!\r\n0\r\n\r\n",
         true,
         200,
         {{"Transfer-Encoding", "chunked"}},
         "hello, world!!!"},
        {"chunked with trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n2\r\nok\r\n0\r\nT: 1\r\n\r\n",
         true,
         200,
         {{"Transfer-Encoding", "gzip, Chunked"}},
         "ok"},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1\r\nx\r\n0\r\n\r\n",
         true,
         200,
         {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}},
         "x"},
        {"last coding not chunked: to the close, the length ignored",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 1\r\n\r\n2\r\nok",
         true,
         200,
         {{"Transfer-Encoding", "chunked, identity"}, {"Content-Length", "1"}},
         "2\r\nok"},
        {"body cut short of its length",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
         false,
         200,
         {},
         "Response body cut short: 5 of 10 bytes"},
        {"length not a number",
         "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nh",
         false,
         200,
         {},
         "Invalid Content-Length in response"},
        {"two lengths that differ",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nhh",
         false,
         200,
         {},
         "Invalid Content-Length in response"},
        {"chunked without its last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         false,
         200,
         {},
         "Chunked response body cut short"},
        {"chunk shorter than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello\r\n0\r\n\r\n",
         false,
         200,
         {},
         "Malformed chunked response body"},
        {"chunk size not hex",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
         false,
         200,
         {},
         "Malformed chunked response body"},
        {"chunk size overflowing",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\nx\r\n",
         false,
         200,
         {},
         "Malformed chunked response body"},
    };
    for (const auto& c : cases) {
        // The whole raw text goes in at once, as if the connection had already closed. That is why
        // a reply without a length can take the rest as its body, while one that announced 10
        // bytes and brought 5 is an error.
        const SplitResult split = splitRawReply(c.raw);
        EXPECT_EQ(split.ok, c.ok) << c.what;
        // Checked for failing rows too: the status line is read before the body is framed, so a
        // caller still learns the 200 of a reply whose body was cut short.
        EXPECT_EQ(split.reply.statusCode, c.status) << c.what;
        if (c.ok) {
            EXPECT_EQ(split.reply.headers, c.headers) << c.what;
            EXPECT_EQ(split.reply.body, c.body) << c.what;
        } else {
            EXPECT_EQ(split.error, c.body) << c.what;
        }
    }
}

// The token fetch's split also takes a header ended by LF LF; the channel's keeps CR LF only.
TEST(HttpReplyTest, BareLineFeedsEndTheHeaderOnlyWhenThereIsNoCrLfCrLf)
{
    // An LF LF counts only when no CR LF CR LF is found, so the one inside the body "x\n\ny" does
    // not move the split. A CR left at the end of a line is dropped, which gives header A the
    // value "1" and not "1\r". With no blank line of either kind nothing is parsed: status 0, and
    // the whole text is the body.
    const struct {
        const char* what;
        std::string raw;
        bool ok;
        int status;
        Headers headers;
        std::string body; // the error text when not ok
    } cases[] = {
        {"LF LF",
         "HTTP/1.1 200 OK\nContent-Type: application/json\n\n{\"t\":1}",
         true,
         200,
         {{"Content-Type", "application/json"}},
         "{\"t\":1}"},
        {"CR before each LF but a bare blank line",
         "HTTP/1.1 201 Created\r\nA: 1\r\n\nbody",
         true,
         201,
         {{"A", "1"}},
         "body"},
        {"status line then LF LF", "HTTP/1.1 204 No Content\n\nrest", true, 204, {}, "rest"},
        {"length honoured",
         "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi there",
         true,
         200,
         {{"Content-Length", "2"}},
         "hi"},
        {"length not reached",
         "HTTP/1.1 200 OK\nContent-Length: 9\n\nhi",
         false,
         200,
         {},
         "Response body cut short: 2 of 9 bytes"},
        {"LF LF inside a CR LF body stays body",
         "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nx\n\ny",
         true,
         200,
         {{"A", "1"}},
         "x\n\ny"},
        {"no blank line at all", "HTTP/1.1 200 OK\nA: 1", true, 0, {}, "HTTP/1.1 200 OK\nA: 1"},
        {"header rules kept", "HTTP/1.1 200 OK\nB:  \tv\nnocolon\nB: w\n\n", true, 200, {{"B", "w"}}, ""},
    };
    for (const auto& c : cases) {
        // The second argument is the only difference from the first test; length checks and header
        // rules stay the same, which the "length honoured" and "header rules kept" rows show.
        const SplitResult split = splitRawReply(c.raw, HeaderEnd::crLfOrBareLf);
        EXPECT_EQ(split.ok, c.ok) << c.what;
        EXPECT_EQ(split.reply.statusCode, c.status) << c.what;
        if (c.ok) {
            EXPECT_EQ(split.reply.headers, c.headers) << c.what;
            EXPECT_EQ(split.reply.body, c.body) << c.what;
        } else {
            EXPECT_EQ(split.error, c.body) << c.what;
        }
    }
    // The channel's split: no CR LF at all is status 0 and the whole text as body.
    const SplitResult strict = splitRawReply("HTTP/1.1 200 OK\nA: 1\n\nx");
    // The bare line feed mode would find the LF LF here and give status 200, header A and body
    // "x". Making that mode the default would therefore change what the channel's callers receive.
    EXPECT_EQ(strict.reply.statusCode, 0);
    EXPECT_EQ(strict.reply.body, "HTTP/1.1 200 OK\nA: 1\n\nx");
}

// A reader loop can stop at ReplyProgress::complete without waiting for the peer to close.
// Complete means that more bytes would not change the outcome, not that the reply is good.
TEST(HttpReplyTest, ReadingStopsOnceTheFramedMessageIsWhole)
{
    // A reply with neither a length nor chunks stays incomplete however much has arrived, since
    // only the close ends it. The same holds when the last transfer coding is not chunked, even if
    // the length is reached or a zero chunk is seen. An unreadable length is complete at once:
    // waiting could not mend it, and the split then reports the error.
    const struct {
        const char* what;
        std::string raw;
        ReplyProgress expected;
    } cases[] = {
        {"headers not ended", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", ReplyProgress::incomplete},
        {"length not reached", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nh", ReplyProgress::incomplete},
        {"length reached", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", ReplyProgress::complete},
        {"no framing: until the close", "HTTP/1.1 200 OK\r\n\r\nhi", ReplyProgress::incomplete},
        {"chunks under way", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n",
         ReplyProgress::incomplete},
        {"last chunk in", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         ReplyProgress::complete},
        {"malformed: nothing more to wait for", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
         ReplyProgress::complete},
        {"last coding not chunked: until the close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nhi", ReplyProgress::incomplete},
        {"chunked, then another coding: until the close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n2\r\nhi\r\n0\r\n\r\n", ReplyProgress::incomplete},
    };
    // The progress is taken from the full text received so far, not from the newest piece, so no
    // state is carried between calls.
    for (const auto& c : cases)
        EXPECT_EQ(replyProgress(c.raw), c.expected) << c.what;
}

} // namespace
