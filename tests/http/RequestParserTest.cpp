/*
 * Drives the HTTP request parser with literal bytes and checks the requests, error status and
 * progress flags it gives back. A table of inputs is fed whole and in small pieces, since a parser
 * fed from a socket must give the same result wherever the reads happen to split. Further tests
 * cover the size limits, the continue signal, the state after an error and the keep-alive
 * decision. The parser keeps state between feeds, so each case starts with a new one.
 */
#include "http/RequestParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::http {
namespace {

// The path is expected decoded and the query as it was sent: "/a%20b%2Fc?x=1&y=%20" gives the path
// "/a b/c" and the query "x=1&y=%20". The minor version defaults to 1, so only the HTTP/1.0 case
// sets it.
struct Expected {
    std::string method;
    std::string path;
    std::string query;
    std::string body;
    int versionMinor = 1;
};

// Requests and an error can be expected together: in GoodThenBad the first request is delivered
// and the second ends in 400. A status of 0 means that no error may be reported.
struct ParseCase {
    std::string name;
    std::string input;
    std::vector<Expected> requests;
    int errorStatus = 0;
    ParserLimits limits = {};
};

// Chunks of 4 and 5 bytes join to "Wikipedia". The chunk extension and the trailer field must be
// consumed without reaching the body or being taken for the start of another request.
const std::string kChunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n";

std::vector<ParseCase> parseCases()
{
    // The header limit counts the request line, the line ends and the closing blank line. In
    // HeaderAtLimit that is 16 + 3 + 233 + 2 + 2 = 256 bytes, which is still accepted; one more
    // letter gives 257 and 431. For chunked bodies the limit applies to the sum: two chunks of 5
    // make 10, over 8.
    const ParserLimits small{.body = 8, .header = 256};
    // The body length has to be unambiguous: a second Content-Length gives 400 even when it
    // repeats the value, and so does a length beside chunked, in either order. A coding other than
    // chunked alone gives 501. A well-formed version that is not supported gives 505, while the
    // unreadable 1.x gives 400. HeaderOverLimitUnfinished has no blank line, so the limit must act
    // before the header ends.
    return {
        {"GetWithQueryAndEscapes",
         "GET /api/v3/a%20b%2Fc?x=1&y=%20 HTTP/1.1\r\nHost: h\r\n\r\n",
         {{"GET", "/api/v3/a b/c", "x=1&y=%20", ""}}},
        {"PostWithLength",
         "POST /invoices HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         {{"POST", "/invoices", "", "hello"}}},
        {"Chunked", kChunked, {{"POST", "/c", "", "Wikipedia"}}},
        {"Pipelined",
         "GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET /3?q HTTP/1.1\r\n\r\n",
         {{"GET", "/1", "", ""}, {"POST", "/2", "", "ab"}, {"GET", "/3", "q", ""}}},
        {"Http10", "GET /old HTTP/1.0\r\n\r\n", {{"GET", "/old", "", "", 0}}},
        {"AbsoluteForm", "GET http://127.0.0.1:8080/api/status?x HTTP/1.1\r\n\r\n", {{"GET", "/api/status", "x", ""}}},
        {"AbsoluteFormWithoutPath", "GET http://host HTTP/1.1\r\n\r\n", {{"GET", "/", "", ""}}},
        {"BodyAtLimit",
         "POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\n12345678",
         {{"POST", "/", "", "12345678"}},
         0,
         small},
        {"DuplicateContentLength", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", {}, 400},
        {"ContentLengthList", "POST / HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab", {}, 400},
        {"ConflictingContentLength", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", {}, 400},
        {"ChunkedThenLength", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", {}, 400},
        {"LengthThenChunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", {}, 400},
        {"BadContentLength", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", {}, 400},
        {"UnknownCoding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", {}, 501},
        {"CodingBeforeChunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {}, 501},
        {"UnsupportedVersion", "GET / HTTP/2.0\r\n\r\n", {}, 505},
        {"MalformedVersion", "GET / HTTP/1.x\r\n\r\n", {}, 400},
        {"UnsupportedMinor", "GET / HTTP/1.2\r\n\r\n", {}, 505},
        {"BadEscape", "GET /a%zz HTTP/1.1\r\n\r\n", {}, 400},
        {"TruncatedEscape", "GET /a%4 HTTP/1.1\r\n\r\n", {}, 400},
        {"EscapedNul", "GET /a%00b HTTP/1.1\r\n\r\n", {}, 400},
        {"TargetWithoutSlash", "GET api HTTP/1.1\r\n\r\n", {}, 400},
        {"Garbage", "\x01\x02 nonsense\r\n\r\n", {}, 400},
        {"UnknownExpectation", "POST / HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\na", {}, 417},
        {"BodyOverLimitByLength", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n", {}, 413, small},
        {"BodyOverLimitChunked",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n",
         {},
         413,
         small},
        {"HeaderAtLimit",
         "GET / HTTP/1.1\r\nX: " + std::string(233, 'a') + "\r\n\r\n",
         {{"GET", "/", "", ""}},
         0,
         small},
        {"HeaderOneOverLimit", "GET / HTTP/1.1\r\nX: " + std::string(234, 'a') + "\r\n\r\n", {}, 431, small},
        {"HeaderOverLimit", "GET / HTTP/1.1\r\nX-Big: " + std::string(300, 'a') + "\r\n\r\n", {}, 431, small},
        {"HeaderOverLimitUnfinished", "GET / HTTP/1.1\r\nX-Big: " + std::string(300, 'a'), {}, 431, small},
        {"GoodThenBad", "GET /ok HTTP/1.1\r\n\r\nGET /bad%g HTTP/1.1\r\n\r\n", {{"GET", "/ok", "", ""}}, 400},
    };
}

struct Collected {
    std::vector<Request> requests;
    int errorStatus = 0;
    // Counts the feeds that returned an error, to show that one fault is not reported again by
    // later feeds.
    int errorReports = 0;
};

// Feeds the input in pieces of the given size (0: all at once).
Collected feedInPieces(const ParseCase& c, std::size_t piece)
{
    RequestParser parser(c.limits);
    Collected out;
    // An empty input would make the step 0, but then the loop does not run at all.
    const std::size_t step = piece == 0 ? c.input.size() : piece;
    for (std::size_t at = 0; at < c.input.size(); at += step) {
        auto outcome = parser.feed(std::string_view(c.input).substr(at, step));
        for (auto& r : outcome.requests)
            out.requests.push_back(std::move(r));
        // Feeding goes on after an error on purpose, so that the remaining pieces also test that
        // the parser stays silent.
        if (outcome.errorStatus != 0) {
            out.errorStatus = outcome.errorStatus;
            ++out.errorReports;
        }
    }
    return out;
}

TEST(RequestParserTest, ParsesWholeAndSplitFeedsAlike)
{
    for (const auto& c : parseCases()) {
        // Single bytes split the input at every possible place. Pieces of 7 split tokens and line
        // ends at varying places and can still join the end of one request to the start of the
        // next.
        for (const std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
            SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
            const Collected got = feedInPieces(c, piece);
            EXPECT_EQ(got.errorStatus, c.errorStatus);
            EXPECT_LE(got.errorReports, 1);
            // Has to stop the test on a mismatch, because the loop below indexes both lists by the
            // same number.
            ASSERT_EQ(got.requests.size(), c.requests.size());
            for (std::size_t i = 0; i < c.requests.size(); ++i) {
                EXPECT_EQ(got.requests[i].method, c.requests[i].method);
                EXPECT_EQ(got.requests[i].path, c.requests[i].path);
                EXPECT_EQ(got.requests[i].query, c.requests[i].query);
                EXPECT_EQ(got.requests[i].body, c.requests[i].body);
                EXPECT_EQ(got.requests[i].versionMinor, c.requests[i].versionMinor);
            }
        }
    }
}

// The header and the body of one request, split into feeds the way they may come off a socket.
std::vector<std::string> splitFeeds(const std::string& header, const std::string& body, const std::string& split)
{
    if (split == "HeaderAlone")
        return {header, body};
    // Part of the body arrives in the same feed as the header, so a parser that counted the whole
    // buffer as header would give the wrong status.
    if (split == "HeaderWithHalfTheBody")
        return {header + body.substr(0, body.size() / 2), body.substr(body.size() / 2)};
    if (split == "AllAtOnce")
        return {header + body};
    // Any other split name ends here: one feed for each byte.
    std::vector<std::string> bytes;
    for (const char c : header + body)
        bytes.emplace_back(1, c);
    return bytes;
}

TEST(RequestParserTest, RefusesAnOversizedBodyWith413AndAnOversizedHeaderWith431HoweverTheyArrive)
{
    struct Case {
        std::string name;
        ParserLimits limits;
        std::string header; // through its blank line
        std::string body;
        int status; // 0: the request is taken whole
    };
    const ParserLimits small{.body = 8, .header = 64};
    // The header of the last case is 40 bytes and its body 100. Together they pass the header
    // limit of 64, yet each is within its own limit, so the request must be accepted.
    const ParserLimits bodyOverHeader{.body = 100, .header = 64};
    const std::string bigHeader = "POST / HTTP/1.1\r\nX-Big: " + std::string(kMaxHeaderBytes, 'h') + "\r\n";
    const std::string overBody = std::to_string(kMaxBodyBytes + 1);
    // The first fault in the header decides. In HeaderAndLengthOver the big field comes before the
    // Content-Length, so 431 wins over 413. In BadFieldBeforeTheBody the length of 100 is over the
    // limit of 8, yet the malformed field after it gives 400, so the length is not judged until
    // the fields have been read. The chunk size "40" is hexadecimal, 64 bytes.
    const std::vector<Case> cases = {
        {"LengthOver",
         {},
         "POST / HTTP/1.1\r\nContent-Length: " + overBody + "\r\n\r\n",
         std::string(kMaxBodyBytes + 1, 'b'),
         413},
        {"LengthOverSmall", small, "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n", std::string(100, 'b'), 413},
        {"ChunkedOverSmall", small, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "40\r\n" + std::string(64, 'b') + "\r\n0\r\n\r\n", 413},
        {"HeaderOver", {}, bigHeader + "Content-Length: 10\r\n\r\n", std::string(10, 'b'), 431},
        {"HeaderAndLengthOver",
         {},
         bigHeader + "Content-Length: " + overBody + "\r\n\r\n",
         std::string(kMaxBodyBytes + 1, 'b'),
         431},
        {"HeaderOverSmall", small, "POST / HTTP/1.1\r\nX: " + std::string(64, 'h') + "\r\nContent-Length: 4\r\n\r\n",
         "bbbb", 431},
        // The body that follows a faulty field is no part of the header either.
        {"BadFieldBeforeTheBody", small, "POST / HTTP/1.1\r\nContent-Length: 100\r\nX y\r\n\r\n", std::string(100, 'b'),
         400},
        {"HeaderAndBodyOverTheHeaderLimitTogether", bodyOverHeader, "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n",
         std::string(100, 'b'), 0},
    };
    for (const auto& c : cases) {
        // The loop variable is a std::string so that the comparisons with literals compare text
        // and not pointers.
        for (const std::string split : {"HeaderAlone", "HeaderWithHalfTheBody", "AllAtOnce", "ByteByByte"}) {
            // This split makes one feed call per byte, so it is kept to inputs of at most 1024
            // bytes.
            if (split == "ByteByByte" && c.header.size() + c.body.size() > 1024)
                continue;
            SCOPED_TRACE(c.name + " fed " + split);
            RequestParser parser(c.limits);
            std::vector<Request> requests;
            std::vector<int> errors;
            for (const auto& feed : splitFeeds(c.header, c.body, split)) {
                auto outcome = parser.feed(feed);
                for (auto& r : outcome.requests)
                    requests.push_back(std::move(r));
                if (outcome.errorStatus != 0)
                    errors.push_back(outcome.errorStatus);
            }
            if (c.status == 0) {
                EXPECT_TRUE(errors.empty());
                ASSERT_EQ(requests.size(), 1u);
                EXPECT_EQ(requests[0].body, c.body);
            } else {
                // Comparing the whole list demands exactly one report over all the feeds, even
                // though the rest of the body is still fed after the refusal.
                EXPECT_EQ(errors, std::vector<int>{c.status});
                EXPECT_TRUE(requests.empty());
            }
        }
    }
}

TEST(RequestParserTest, KeepsTargetAndHeadersAsReceived)
{
    RequestParser parser;
    const auto outcome = parser.feed("GET /A%41?b HTTP/1.1\r\nHost: x\r\nX-Two: 1\r\nx-two: 2\r\n\r\n");
    ASSERT_EQ(outcome.requests.size(), 1u);
    const Request& r = outcome.requests[0];
    // The target stays raw while the path is decoded, %41 being the letter A. Field names keep
    // their case and order and repeated ones stay separate, but the lookup ignores case: "host"
    // finds "Host".
    EXPECT_EQ(r.target, "/A%41?b");
    EXPECT_EQ(r.path, "/AA");
    EXPECT_EQ(r.headers.get("host"), "x");
    ASSERT_EQ(r.headers.fields().size(), 3u);
    EXPECT_EQ(r.headers.fields()[2], (std::pair<std::string, std::string>{"x-two", "2"}));
}

TEST(RequestParserTest, TracksTheRequestInProgress)
{
    RequestParser parser;
    EXPECT_FALSE(parser.midRequest());
    EXPECT_TRUE(parser.feed("POST /p HT").requests.empty());
    EXPECT_TRUE(parser.midRequest());
    EXPECT_FALSE(parser.headerComplete());
    // Completes the header and brings two of the four body bytes, so no request comes out yet.
    EXPECT_TRUE(parser.feed("TP/1.1\r\nContent-Length: 4\r\n\r\nab").requests.empty());
    EXPECT_TRUE(parser.headerComplete());
    // "cd" completes the body and "GET" already belongs to the next request. The parser is
    // therefore in mid-request again, with the header of the new one incomplete.
    const auto outcome = parser.feed("cdGET");
    ASSERT_EQ(outcome.requests.size(), 1u);
    EXPECT_EQ(outcome.requests[0].body, "abcd");
    EXPECT_TRUE(parser.midRequest());
    EXPECT_FALSE(parser.headerComplete());
}

TEST(RequestParserTest, ReportsContinueOnceAndOnlyWhileTheBodyIsOwed)
{
    struct Case {
        std::string name;
        std::vector<std::string> feeds;
        std::vector<bool> continues; // per feed
        int errorStatus = 0;
    };
    const std::string header = "POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
    // The signal is due when a feed ends with an HTTP/1.1 header read, a body announced and that
    // body not yet complete. It is given once: the feeds "a" and "bc" no longer raise it. A length
    // over the limit gives 413 and no signal. In the last case one feed holds a finished request
    // and the header of the next, and the signal is for the second.
    const std::vector<Case> cases = {
        {"HeaderAlone", {header, "a", "bc"}, {true, false, false}},
        {"BodyAlreadySent", {header + "abc"}, {false}},
        {"Http10Ignores", {"POST /p HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"}, {false}},
        {"NoBody", {"POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n"}, {false}},
        {"HeaderFailsFirst",
         {"POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9999999\r\n\r\n"},
         {false},
         413},
        {"NextRequestAsksAgain", {header + "abc" + header}, {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestParser parser;
        int error = 0;
        for (std::size_t i = 0; i < c.feeds.size(); ++i) {
            const auto outcome = parser.feed(c.feeds[i]);
            EXPECT_EQ(outcome.continueExpected, c.continues[i]) << "feed " << i;
            // Keeps the last status that was not 0, so a later feed without an error does not wipe
            // it out.
            error = outcome.errorStatus ? outcome.errorStatus : error;
        }
        EXPECT_EQ(error, c.errorStatus);
    }
}

TEST(RequestParserTest, TakesNothingAfterAnError)
{
    RequestParser parser;
    EXPECT_EQ(parser.feed("GET /%x HTTP/1.1\r\n\r\n").errorStatus, 400);
    // This request is valid by itself; it is dropped because the parser stays in the error state,
    // and errorStatus() still gives the first status.
    const auto later = parser.feed("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(later.requests.empty());
    EXPECT_EQ(parser.errorStatus(), 400);
}

TEST(RequestParserTest, DecidesKeepAliveByVersionAndConnectionField)
{
    struct Case {
        int minor;
        std::string connection; // empty: no field
        bool keep;
    };
    // HTTP/1.1 keeps the connection unless the field lists close, and HTTP/1.0 closes it unless
    // the field lists keep-alive. The field is read as a comma-separated list without regard to
    // case, so "Upgrade, Keep-Alive" counts for 1.0, and in "Keep-Alive, Close" the close wins for
    // 1.1.
    const std::vector<Case> cases = {
        {1, "", true},  {1, "close", false},     {1, "Keep-Alive, Close", false},  {1, "keep-alive", true},
        {0, "", false}, {0, "keep-alive", true}, {0, "Upgrade, Keep-Alive", true}, {0, "close", false},
    };
    for (const auto& c : cases) {
        Request r;
        r.versionMinor = c.minor;
        if (!c.connection.empty())
            r.headers.add("Connection", c.connection);
        EXPECT_EQ(wantsKeepAlive(r), c.keep) << "HTTP/1." << c.minor << " " << c.connection;
    }
}

} // namespace
} // namespace orvane::http
