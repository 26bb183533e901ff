/*
 * Pins the exact bytes of a serialized HTTP/1.1 response and the reason phrase of its status line.
 * Expected responses are written out whole, so a change in header order, spacing or line ends
 * fails a test. A fixed time passed to the serializer makes the Date header predictable. The last
 * test gathers status numbers from the response codes and a literal list, and looks up a phrase
 * for each.
 */
#include "http/ResponseWriter.h"

#include "base/ResponseCode.h"

#include <gtest/gtest.h>

#include <set>

namespace orvane::http {
namespace {

const DateTime kNow = DateTime::fromFields(1994, 11, 6, 8, 49, 37, 0, true);

TEST(ResponseWriterTest, WritesTheImfDate)
{
    EXPECT_EQ(httpDate(kNow), "Sun, 06 Nov 1994 08:49:37 GMT");
    // A leap day, and a fraction of 999999 that is dropped, not rounded up: the second stays 09.
    EXPECT_EQ(httpDate(DateTime::fromFields(2024, 2, 29, 23, 5, 9, 999999, true)), "Thu, 29 Feb 2024 23:05:09 GMT");
}

TEST(ResponseWriterTest, FramesEachAnswerByStatusAndDelivery)
{
    Response ok = Response::text(200, "hello");
    ok.headers.add("Content-Length", "999"); // the transport's own count wins
    ok.headers.add("X-Id", "7");
    // With an empty body, the declared 42 survives in the HEAD answer, whereas the 999 on ok gives
    // way to the 5 bytes of "hello".
    Response declared;
    declared.headers.set("Content-Length", "42");
    const std::string date = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    struct Case {
        std::string name;
        Response response;
        Delivery delivery;
        std::string expected;
    };
    // Order matters: the response's own headers, Date, Content-Length, then Connection. A 204
    // loses its body and Content-Length but keeps its Content-Type.
    const std::vector<Case> cases = {
        {"Plain",
         ok,
         {},
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Id: 7\r\n" + date
             + "Content-Length: 5\r\n\r\nhello"},
        {"Head",
         ok,
         {.head = true},
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Id: 7\r\n" + date
             + "Content-Length: 5\r\n\r\n"},
        {"HeadWithDeclaredLength",
         declared,
         {.head = true},
         "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 42\r\n\r\n"},
        {"Close",
         Response::text(413, "x"),
         {.close = true},
         "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n" + date
             + "Content-Length: 1\r\nConnection: close\r\n\r\nx"},
        {"KeepAlive10",
         Response{},
         {.keepAlive10 = true},
         "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
        {"NoContent",
         Response::text(204, "dropped"),
         {},
         "HTTP/1.1 204 No Content\r\nContent-Type: text/plain; charset=utf-8\r\n" + date + "\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serializeResponse(c.response, c.delivery, kNow), c.expected) << c.name;
}

// Every status the program answers with: those of its response codes and of the transport.
TEST(ResponseWriterTest, EveryStatusSentCarriesItsReasonPhrase)
{
    // The loop picks up new response codes by itself; a new transport status must be added here by
    // hand.
    std::set<int> statuses = {100, 200, 204, 400, 404, 405, 408, 411, 413, 415, 417, 431, 500, 501, 505};
    for (int i = 0; i < kResponseCodeCount; ++i) {
        const ResponseCode rc = response_code::fromIndex(i);
        statuses.insert(response_code::httpStatus(rc));
        statuses.insert(response_code::v2Status(rc));
    }
    // "Unknown" is the fallback, as 999 shows below, so getting it here means a status has no
    // phrase.
    for (const int status : statuses)
        EXPECT_NE(reasonPhrase(status), "Unknown") << status;
    const struct {
        int status;
        const char* phrase;
    } named[] = {{401, "Unauthorized"}, {422, "Unprocessable Entity"}, {428, "Precondition Required"},
                 {502, "Bad Gateway"},  {503, "Service Unavailable"},  {999, "Unknown"}};
    for (const auto& c : named)
        EXPECT_EQ(reasonPhrase(c.status), c.phrase) << c.status;
    const std::string line = serializeResponse(Response::text(428, "x"), {}, kNow);
    // Cutting at the first CRLF leaves just the status line.
    EXPECT_EQ(line.substr(0, line.find("\r\n")), "HTTP/1.1 428 Precondition Required");
}

} // namespace
} // namespace orvane::http
