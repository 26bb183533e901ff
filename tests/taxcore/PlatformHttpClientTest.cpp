/*
 * Runs the HTTP client against scripted plug-in answers and checks what goes out, what comes back
 * and what is filed in the error log. A test registers an answer for a method and path with on(),
 * runs the request's task to its end, then reads calls() or logged(). A reply comes back as a
 * response even at status 404 or 500, while a request that yields no usable reply throws
 * HttpClientException.
 */
#include "TaxCoreFixture.h"

#include <gmock/gmock.h>

namespace orvane::test {
namespace {

using ::testing::HasSubstr;

class PlatformHttpClientTest : public TaxCoreFixture {
protected:
    void SetUp() override
    {
        TaxCoreFixture::SetUp();
        client->setBaseUrl(std::string(kBase));
        // The order counts: a test below compares the merged headers as dumped text, so swapping
        // these two would break it.
        client->setDefaultHeaders({{"TaxCoreAuthenticationToken", "v3"}, {"Content-Type", "application/json"}});
    }
    // Another exception type is not caught here and fails the test. When the request succeeds, a
    // non-fatal failure is recorded and an empty exception returned, so the caller's comparisons
    // still run.
    HttpClientException failureOf(Task<PlatformHttpResponse> request)
    {
        try {
            runTask(std::move(request));
        } catch (const HttpClientException& e) {
            return e;
        }
        ADD_FAILURE() << "the request did not fail as HttpClientException";
        return HttpClientException("", "");
    }
};

TEST_F(PlatformHttpClientTest, JoinsBaseAndPathWithOneSlash)
{
    struct Case {
        std::optional<std::string> base;
        std::string path;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"https://a.test/", "/api/x", "https://a.test/api/x"},   {"https://a.test", "api/x", "https://a.test/api/x"},
        {"https://a.test", "/api/x", "https://a.test/api/x"},    {"https://a.test/", "api/x", "https://a.test/api/x"},
        {"https://a.test//", "/api/x", "https://a.test//api/x"}, {std::nullopt, "api/x", "api/x"},
    };
    for (const Case& c : cases) {
        client->setBaseUrl(c.base);
        EXPECT_EQ(client->_buildUrl(c.path), c.url) << c.base.value_or("none") << " + " << c.path;
    }
}

TEST_F(PlatformHttpClientTest, SendsMethodUrlMergedHeadersInOrderAndTheBodyText)
{
    on("POST", "/api/v4/sdc/audit", PluginAnswer::status(200, "{}"));
    on("GET", "/api/v3/sdc/commands", PluginAnswer::status(200, "[]"));
    on("PUT", "/api/v3/sdc/status", PluginAnswer::status(200, "[]"));
    runTask(client->post("/api/v4/sdc/audit", Json{{"a", 1}}, {{"TaxCoreAuthenticationToken", "v4"}, {"X", "y"}}));
    runTask(client->get("api/v3/sdc/commands"));
    runTask(client->put("/api/v3/sdc/status", Json("true")));

    const auto sent = calls();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].url, std::string(kBase) + "/api/v4/sdc/audit");
    // The extra header takes the default one's place; a new one comes last.
    EXPECT_EQ(sent[0].headers.dump(),
              R"({"TaxCoreAuthenticationToken":"v4","Content-Type":"application/json","X":"y"})");
    // The body crosses to the plug-in as one string of serialized JSON, not as a map, hence the
    // comparison with a string value.
    EXPECT_EQ(sent[0].body, Json(R"({"a":1})"));
    EXPECT_EQ(sent[1].method, "GET");
    EXPECT_TRUE(sent[1].body.is_null());
    EXPECT_EQ(sent[1].headers.dump(), R"({"TaxCoreAuthenticationToken":"v3","Content-Type":"application/json"})");
    EXPECT_EQ(sent[2].body, Json("\"true\"")) << "six characters: the JSON string true";
    EXPECT_EQ(client->defaultHeaders().front().second, "v3") << "the defaults stay as they were";
}

// A missing statusCode reads as 0 and a missing or null body as empty text; a header value that is
// a number does not fail the reply either.
TEST_F(PlatformHttpClientTest, ReadsTheReplyMapLeniently)
{
    struct Case {
        const char* name;
        PluginAnswer answer;
        int status;
        std::string body;
    };
    using veltra::Value;
    const std::vector<Case> cases = {
        {"full", PluginAnswer::status(201, "created"), 201, "created"},
        {"no statusCode", PluginAnswer::map({{Value("body"), Value("x")}}), 0, "x"},
        {"null body and headers",
         PluginAnswer::map(
             {{Value("statusCode"), Value(std::int32_t(200))}, {Value("body"), Value()}, {Value("headers"), Value()}}),
         200, ""},
        {"headers with a number",
         PluginAnswer::map({{Value("statusCode"), Value(std::int32_t(204))},
                            {Value("headers"), Value(veltra::Map{{Value("Retry"), Value(std::int32_t(5))}})}}),
         204, ""},
    };
    for (const Case& c : cases) {
        on("GET", "/x", c.answer);
        const PlatformHttpResponse response = runTask(client->get("/x"));
        EXPECT_EQ(response.statusCode, c.status) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
    }
    settle();
    EXPECT_TRUE(logged(0).empty()) << "no status above 399, no failure: no entry";
}

// An error answer keeps the plug-in's own code, a null reply gets NULL_RESPONSE, and the two
// remaining kinds fall back to UNKNOWN_ERROR. An error with blank text gets a substitute message.
TEST_F(PlatformHttpClientTest, EveryTransportFailureIsAnHttpClientExceptionWithOneEntry)
{
    struct Case {
        std::string path;
        PluginAnswer answer;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/a", PluginAnswer::error("NETWORK_ERROR", "Connection refused"), "NETWORK_ERROR", "Connection refused"},
        {"/b", PluginAnswer::error("INVALID_ARGUMENTS", ""), "INVALID_ARGUMENTS", "Unknown error occurred"},
        {"/c", PluginAnswer{PluginAnswer::Kind::null, {}, {}, {}}, "NULL_RESPONSE",
         "Native HTTP request returned null"},
        {"/d", PluginAnswer{PluginAnswer::Kind::notImplemented, {}, {}, {}}, "UNKNOWN_ERROR",
         "The plug-in does not implement httpRequest"},
        {"/e", PluginAnswer::map({{veltra::Value("statusCode"), veltra::Value("two hundred")}}), "UNKNOWN_ERROR",
         "statusCode is not a number"},
    };
    for (const Case& c : cases) {
        on("GET", c.path, c.answer);
        const HttpClientException e = failureOf(client->get(c.path));
        EXPECT_EQ(e.code(), c.code) << c.path;
        EXPECT_EQ(e.message(), c.message) << c.path;
        EXPECT_EQ(std::string(e.what()), "HttpClientException: [" + c.code + "] " + c.message);
    }
    const auto entries = logged(cases.size());
    ASSERT_EQ(entries.size(), cases.size());
    // Entries are matched to cases by position, so they must be filed in request order. The
    // message carries the path as passed, without the base.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(entries[i].category, "TAXCORE_ERROR");
        EXPECT_EQ(entries[i].errorCode, cases[i].code);
        EXPECT_EQ(entries[i].message, "TaxCore request error: GET " + cases[i].path + " (" + cases[i].code + ")");
    }
}

// 399 and 404 lie on either side of the limit: both come back as responses, but just the 404 makes
// an entry, so one entry is expected for two requests.
TEST_F(PlatformHttpClientTest, AStatusAbove399IsReturnedAndFiledWithItsBody)
{
    on("PUT", "/api/v3/sdc/status", PluginAnswer::status(404, "no such device"));
    on("GET", "/fine", PluginAnswer::status(399, "edge"));
    EXPECT_EQ(runTask(client->put("/api/v3/sdc/status", Json("true"))).statusCode, 404);
    EXPECT_EQ(runTask(client->get("/fine")).statusCode, 399);
    const auto entries = logged(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "TaxCore request failed: PUT /api/v3/sdc/status responded 404");
    EXPECT_EQ(entries[0].errorCode, "404");
    EXPECT_EQ(entries[0].responsePayload, "no such device");
}

TEST_F(PlatformHttpClientTest, WithoutAPlugInOrAnErrorLogTheRequestStillEndsItsWay)
{
    // No plug-in channel is given, so the request has to fail as an ordinary HttpClientException
    // instead of using a null pointer.
    auto bare = std::make_shared<PlatformHttpClient>(nullptr, scheduler);
    const HttpClientException e = failureOf(bare->get("/x"));
    EXPECT_EQ(e.code(), "UNKNOWN_ERROR");
    EXPECT_THAT(e.message(), HasSubstr("not loaded"));

    // Empties the registry through which the client finds the error log; the 500 below would
    // otherwise be filed.
    ServiceRegistry::instance().reset();
    on("GET", "/y", PluginAnswer::status(500, "down"));
    EXPECT_EQ(runTask(client->get("/y")).statusCode, 500) << "logging is skipped, never a failure";
}

// A TaxCore that never answers holds no caller past the channel's bound.
TEST_F(PlatformHttpClientTest, AStalledRequestFailsAtTheChannelBound)
{
    on("POST", "/api/v3/sdc/audit", PluginAnswer{PluginAnswer::Kind::stall, {}, {}, {}});
    Pending<PlatformHttpResponse> request(client->post("/api/v3/sdc/audit", Json::object()));
    // The clock may move only once the plug-in holds the call; time advanced earlier might pass
    // before the bound's timer is set.
    ASSERT_TRUE(waitUntil([this] { return fake->enteredCalls() == 1; }));
    // Stops at 34999 of the 35000 ms. The short run of real event processing then gives a request
    // that ends too early the chance to show itself before done() is checked.
    scheduler->advance(pluginReplyBound() - std::chrono::milliseconds(1));
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(request.done());
    scheduler->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(request.wait());
    try {
        request.get();
        ADD_FAILURE() << "no failure";
    } catch (const HttpClientException& e) {
        EXPECT_EQ(e.code(), "UNKNOWN_ERROR");
        EXPECT_THAT(e.message(), HasSubstr("did not answer within 35000 ms"));
    }
}

} // namespace
} // namespace orvane::test
