// The simulated TaxCore's request reader: whole requests out of any split of the stream,
// and the refusals of what TaxCore's clients never send.
#include "taxcoresim/core/SimHttp.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvane::test::taxcore;

namespace {

TEST(SimHttpTest, RequestsComeWholeHoweverTheStreamIsCut)
{
    // Two requests back to back. The first has a query, a lower-case header name, spaces around
    // the value and a body; the second has no body and asks to close.
    const std::string stream = "PUT /api/v3/sdc/commands/c-1?x=1 HTTP/1.1\r\nHost: localhost\r\n"
                               "taxcoreauthenticationtoken:  t-1 \r\nContent-Length: 4\r\n\r\ntrue"
                               "GET /api/v3/sdc/commands HTTP/1.1\r\nConnection: close\r\n\r\n";
    // One byte at a time cuts through every line end, 7 bytes cuts at uneven places, and the full
    // size delivers both requests in one feed.
    for (std::size_t piece : {std::size_t(1), std::size_t(7), stream.size()}) {
        RequestReader reader;
        std::vector<HttpRequest> seen;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            reader.feed(stream.data() + at, std::min(piece, stream.size() - at));
            HttpRequest request;
            int status = 0;
            // One feed can complete more than one request, so next is called until it has none
            // left.
            while (reader.next(request, status) == RequestReader::Result::request)
                seen.push_back(request);
        }
        ASSERT_EQ(seen.size(), 2u) << piece;
        EXPECT_EQ(seen[0].method, "PUT");
        // The query ?x=1 is not part of the path.
        EXPECT_EQ(seen[0].path, "/api/v3/sdc/commands/c-1");
        EXPECT_EQ(seen[0].body, "true");
        // The name is found regardless of case, and the value comes without its surrounding
        // spaces.
        ASSERT_NE(seen[0].header("TaxCoreAuthenticationToken"), nullptr);
        EXPECT_EQ(*seen[0].header("TaxCoreAuthenticationToken"), "t-1");
        // There is no Connection header in the first request, and HTTP/1.1 keeps the connection
        // open by default.
        EXPECT_TRUE(seen[0].keepAlive());
        EXPECT_EQ(seen[1].body, "");
        EXPECT_FALSE(seen[1].keepAlive());
    }
}

TEST(SimHttpTest, MalformedOrOversizedRequestsAreRefusedWithTheirStatus)
{
    // The oversized body is refused from its declared length alone, before a byte of it arrives.
    // The last two cases have a head that is too long, once with its closing blank line and once
    // without, so the reader must not wait for the end of a head that is already past the limit.
    const std::pair<std::string, int> cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET nothing HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/2\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadSize, 'a') + "\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadSize + 1, 'a'), 431},
    };
    for (const auto& [text, expected] : cases) {
        RequestReader reader;
        reader.feed(text.data(), text.size());
        HttpRequest request;
        int status = 0;
        // Only the first 40 characters are printed, as the oversized cases would flood the log.
        EXPECT_EQ(reader.next(request, status), RequestReader::Result::error) << text.substr(0, 40);
        EXPECT_EQ(status, expected) << text.substr(0, 40);
    }
}

} // namespace
