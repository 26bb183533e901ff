/*
 * Drives the plug-in the way an application would, through its registered channel in a PluginHost,
 * and checks the kind, code and message of the reply. Underneath, a fake PC/SC layer passes card
 * commands to a simulated card, so card state such as the PIN counter is real within a test. No
 * server runs here: calls that get as far as the network aim at port 1 on loopback and are
 * expected to fail there. The last tests leave the channel out and call the request builder and
 * the URL parser directly.
 */
#include "VeltraPlugin.h"

#include "CardKey.h"
#include "FakeCardPcsc.h"

#include "veltra/Host.h"

#include <gtest/gtest.h>

using namespace veltra;
using Kind = CallResult::Kind;

namespace {

const char* kChannel = "smart_card_ssl";

// The host is declared last and so destroyed first, while the fake and the card are still there.
// The fake holds the card by raw pointer, which is why the card comes before it.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        card = std::make_unique<orvane::test::ApduCard>(orvane::test::simulatedCardConfig());
        attach({"Virtual Reader 0", "windows HELLO for Business"});
    }

    // Also called in the middle of a test to change the reader list. The old plug-in is unloaded
    // before the new fake is put in place; the card stays the same, so its state carries over. A
    // failed ASSERT here ends only this helper, not the test that called it.
    void attach(std::vector<std::string> readers)
    {
        host.unload();
        pcsc = std::make_shared<test::FakeCardPcsc>(card.get(), std::move(readers));
        host.adopt([this](VeltraRegistrar* registrar) { registerVeltraPlugin(registrar, pcsc); });
        ASSERT_TRUE(host.hasChannel(kChannel));
    }

    // A null pointer stands for a call without arguments, which differs from an empty map. The
    // reply count is checked for errors and unknown methods too.
    CallResult call(const std::string& method, const Value* arguments)
    {
        CallResult result = host.call(kChannel, method, arguments);
        EXPECT_EQ(result.replies, 1) << method << ": exactly one reply per call";
        return result;
    }

    std::unique_ptr<orvane::test::ApduCard> card;
    std::shared_ptr<test::FakeCardPcsc> pcsc;
    PluginHost host;
};

TEST_F(ChannelTest, ArgumentsAreCheckedInTheirOrder)
{
    // The explicit length of 3 keeps the NUL and the b; without it the string would end after the
    // a.
    const std::string nul("a\0b", 3);
    // Several cases break more than one rule, and the expected text shows which check comes first.
    // An empty map lacks both url and pin and is answered with the URL text. The ftp case also has
    // a number as header value, yet it is the URL that is reported, with NETWORK_ERROR instead of
    // INVALID_ARGUMENTS.
    const struct {
        const char* what;
        const char* method;
        std::optional<Value> arguments;
        Kind kind;
        std::string code;
        std::string message;
    } cases[] = {
        {"unknown method", "signInvoice", Value(Map{}), Kind::notImplemented, "", ""},
        {"case differs", "FetchToken", Value(Map{}), Kind::notImplemented, "", ""},
        {"fetch without arguments", "fetchToken", std::nullopt, Kind::error, "INVALID_ARGUMENTS",
         "Arguments must be a map"},
        {"fetch with a list", "fetchToken", Value(List{"url"}), Kind::error, "INVALID_ARGUMENTS",
         "Arguments must be a map"},
        {"fetch without url and pin", "fetchToken", Value(Map{}), Kind::error, "INVALID_ARGUMENTS", "URL is required"},
        {"fetch with a number as url", "fetchToken", Value(Map{{"url", 5}, {"pin", "1234"}}), Kind::error,
         "INVALID_ARGUMENTS", "URL is required"},
        {"fetch with a null pin", "fetchToken", Value(Map{{"url", "https://h/t"}, {"pin", Value()}}), Kind::error,
         "INVALID_ARGUMENTS", "PIN is required"},
        {"fetch with a number as pin", "fetchToken", Value(Map{{"url", "https://h/t"}, {"pin", 1234}}), Kind::error,
         "INVALID_ARGUMENTS", "PIN is required"},
        {"request without arguments", "httpRequest", std::nullopt, Kind::error, "INVALID_ARGUMENTS",
         "Arguments must be a map"},
        {"request without url", "httpRequest", Value(Map{{"method", "GET"}}), Kind::error, "INVALID_ARGUMENTS",
         "URL is required"},
        {"method with CR LF", "httpRequest", Value(Map{{"method", "GET\r\nX: y"}, {"url", "https://h/"}}), Kind::error,
         "INVALID_ARGUMENTS", "Method must not contain CR, LF or NUL"},
        {"method with NUL", "httpRequest", Value(Map{{"method", nul}, {"url", "https://h/"}}), Kind::error,
         "INVALID_ARGUMENTS", "Method must not contain CR, LF or NUL"},
        {"header name with LF", "httpRequest", Value(Map{{"url", "https://h/"}, {"headers", Map{{"A\nB", "v"}}}}),
         Kind::error, "INVALID_ARGUMENTS", "Header names and values must not contain CR, LF or NUL"},
        {"header value with CR", "httpRequest", Value(Map{{"url", "https://h/"}, {"headers", Map{{"A", "v\r"}}}}),
         Kind::error, "INVALID_ARGUMENTS", "Header names and values must not contain CR, LF or NUL"},
        {"header value with NUL", "httpRequest", Value(Map{{"url", "https://h/"}, {"headers", Map{{"A", nul}}}}),
         Kind::error, "INVALID_ARGUMENTS", "Header names and values must not contain CR, LF or NUL"},
        {"url that is none", "httpRequest", Value(Map{{"url", "ftp://h/"}, {"headers", Map{{"A", 5}}}}), Kind::error,
         "NETWORK_ERROR", "Invalid URL format: ftp://h/"},
        {"nobody listening", "httpRequest", Value(Map{{"url", "https://127.0.0.1:1/x"}}), Kind::error, "NETWORK_ERROR",
         "Failed to connect to 127.0.0.1:1"},
    };
    for (const auto& c : cases) {
        const CallResult result = call(c.method, c.arguments ? &*c.arguments : nullptr);
        EXPECT_EQ(result.kind, c.kind) << c.what;
        EXPECT_EQ(result.code, c.code) << c.what;
        EXPECT_EQ(result.message, c.message) << c.what;
    }
}

TEST_F(ChannelTest, ReadersAreListedAndTestedOnTheirOwnContext)
{
    // SetUp attached two readers and the fake reports both, so a list of one shows that the
    // plug-in itself leaves out the Windows Hello entry.
    const CallResult list = call("listReaders", nullptr);
    ASSERT_EQ(list.kind, Kind::success);
    EXPECT_EQ(list.value.as<List>()->size(), 1u);
    EXPECT_EQ(*list.value.as<List>()->front().as<std::string>(), "Virtual Reader 0");

    const CallResult test = call("testConnection", nullptr);
    ASSERT_EQ(test.kind, Kind::success) << test.message;
    EXPECT_EQ(*test.value.find("readerName")->as<std::string>(), "Virtual Reader 0");
    EXPECT_EQ(*test.value.find("seVersion")->as<std::string>(), "3.2.5");
    EXPECT_EQ(*test.value.find("connected")->as<bool>(), true);

    // With no readers the fake returns an error code, not an empty list. listReaders has to turn
    // that into success, while testConnection has to report it as a failure.
    attach({});
    const CallResult none = call("listReaders", nullptr);
    ASSERT_EQ(none.kind, Kind::success) << "no reader is an empty list";
    EXPECT_TRUE(none.value.as<List>()->empty());
    const CallResult noReader = call("testConnection", nullptr);
    EXPECT_EQ(noReader.code, "SMART_CARD_ERROR");
    EXPECT_EQ(noReader.message, "No readers available");
}

TEST_F(ChannelTest, FetchTokenReportsWhereItStoppedAndLeavesNoPinBehind)
{
    // The PIN is right and the card answers, so the fetch gets through the card steps and stops at
    // the connection. The code is SMART_CARD_ERROR all the same, as for the other failures of this
    // method.
    const Value arguments(Map{{"url", "https://127.0.0.1:1/api/v3/sdc/token"}, {"pin", "1234"}});
    const CallResult unreachable = call("fetchToken", &arguments);
    EXPECT_EQ(unreachable.code, "SMART_CARD_ERROR");
    EXPECT_EQ(unreachable.message, "Failed to connect to 127.0.0.1:1");
    // The signing context is reached by a global function and outlives the call, so the PIN and
    // the reader pointer must be cleared on failure as well.
    EXPECT_TRUE(signingContext().pin.empty());
    EXPECT_EQ(signingContext().g_current_reader, nullptr);

    const Value wrongPin(Map{{"url", "https://127.0.0.1:1/t"}, {"pin", "9999"}, {"readerName", "Virtual Reader 0"}});
    const CallResult refused = call("fetchToken", &wrongPin);
    EXPECT_EQ(refused.message, "PIN verification failed: PIN verification failed");
    // The wrong PIN is sent to the card and counted there, not refused by the plug-in beforehand.
    EXPECT_EQ(card->state().pinTriesLeft, 4);
    EXPECT_TRUE(signingContext().pin.empty());

    // The message joins the failed step and the reason given for it. Here both read the same, so
    // the doubled text is what callers get.
    card->cutAnswer(0xCB, 1);
    const CallResult damaged = call("fetchToken", &arguments);
    EXPECT_EQ(damaged.message, "Failed to export certificate: Failed to export certificate");

    attach({});
    const CallResult noReader = call("fetchToken", &arguments);
    EXPECT_EQ(noReader.message, "No smart card readers found");
}

TEST(PlainRequestTest, HeadersGoOutSortedWithTheDefaultsThatAreMissing)
{
    const ParsedUrl url{"api.example", 8443, "/a?b=c"};
    EXPECT_EQ(buildPlainRequest("GET", url, {}, ""),
              "GET /a?b=c HTTP/1.1\r\nHost: api.example\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
    // Names are ordered by byte value, so upper case comes first: Accept, Content-Type,
    // content-type. Names that differ only in case count as two headers, and both go out.
    EXPECT_EQ(buildPlainRequest("POST", url, {{"content-type", "x"}, {"Accept", "*/*"}, {"Content-Type", "t"}}, "{}"),
              "POST /a?b=c HTTP/1.1\r\nHost: api.example\r\nAccept: */*\r\nContent-Type: t\r\ncontent-type: x\r\n"
              "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    // The check for a missing default compares names exactly: content-type does not stand in for
    // Content-Type, so the default is added after it. Content-Length is 2, the size of the body
    // {}.
    EXPECT_EQ(buildPlainRequest("PUT", url, {{"content-type", "x"}}, "{}"),
              "PUT /a?b=c HTTP/1.1\r\nHost: api.example\r\ncontent-type: x\r\nContent-Type: application/json\r\n"
              "Accept: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

TEST(PlainRequestTest, UrlsAreReadAsAWhole)
{
    // The scheme matches in either case, the host keeps its spelling, and a missing path becomes a
    // slash. Without a port the result is 443, for http as well. A port too large for an int is
    // refused, not wrapped round, and line breaks are refused wherever they stand, since host and
    // path are written into the request's header.
    const struct {
        const char* url;
        bool ok;
        ParsedUrl expected;
    } cases[] = {
        {"https://api.example:8443/a/b?c=d", true, {"api.example", 8443, "/a/b?c=d"}},
        {"HTTPS://Api.Example", true, {"Api.Example", 443, "/"}},
        {"http://plain.example/x", true, {"plain.example", 443, "/x"}},
        {"https://h:99999999999/x", false, {}},
        {"https://h:/x", false, {}},
        {"https://h:12a/x", false, {}},
        {"https:///x", false, {}},
        {"ftp://h/x", false, {}},
        {"https://h/a\r\nX: y", false, {}},
        {"https://h\n/a", false, {}},
    };
    for (const auto& c : cases) {
        ParsedUrl parsed;
        EXPECT_EQ(ParseUrlSimple(c.url, parsed), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(parsed.host, c.expected.host) << c.url;
            EXPECT_EQ(parsed.port, c.expected.port) << c.url;
            EXPECT_EQ(parsed.path, c.expected.path) << c.url;
        }
    }
}

} // namespace
