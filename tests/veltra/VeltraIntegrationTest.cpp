// libveltra.so as the program meets it: dlopen-ed, called over its channel, against
// pcscd with the simulated card and `openssl s_server` on loopback.
#include "support/CardControl.h"
#include "support/PcscClient.h"
#include "support/TlsPeer.h"
#include "support/TlsPeerSuite.h"

#include "veltra/Host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

using namespace orvane::test;
using namespace orvane::test::tls_peer;
using veltra::CallResult;
using veltra::Map;
using veltra::Value;
namespace fs = std::filesystem;

namespace {

const char* kChannel = "smart_card_ssl";
const std::string kPin = "1234";
const std::string kToken = R"({"token":"abc.def","expiresAt":"2030-01-01T00:00:00Z"})";

// Loads the plug-in anew for each test and offers its two calls, fetchToken with the card and
// httpRequest without it, as short helpers. The certificates and reply files are made once for the
// suite.
class VeltraIntegrationTest : public TlsPeerSuite {
protected:
    static void SetUpTestSuite()
    {
        const fs::path& d = makeFolder("veltra-it");
        // Two certificates, each wrong in one way only: "stranger" names the right address but
        // comes from an unknown CA, "elsewhere" comes from the known CA but names another host.
        // The && chain stops at the first failure and leaves s_ready false.
        s_ready = s_ready && makeCa(d, "other-ca", "Unknown CA") && issue(d, "stranger", "other-ca", "IP:127.0.0.1")
            && issue(d, "elsewhere", "ca", "DNS:elsewhere.example");
        // The files hold complete HTTP responses, status line included, so a test picks the reply
        // through the path it asks for.
        writeFile(d / "token", jsonReply(kToken));
        writeFile(d / "chunked",
                  httpFile("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\nX-Trace: t1\r\n",
                           "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n"));
        // Announces 100 bytes and brings 5, so that the close comes too early.
        writeFile(d / "short", httpFile("HTTP/1.1 200 OK", "Content-Length: 100\r\n", "hello"));
        writeFile(d / "denied", httpFile("HTTP/1.1 401 Unauthorized", "Content-Length: 2\r\n", "{}"));
    }

    void SetUp() override
    {
        TlsPeerSuite::SetUp();
        // The base may already have ended the test; going on would load the plug-in without the
        // servers' certificates being ready.
        if (setUpStopped())
            return;
        const char* control = std::getenv("ORVANE_CARD_CONTROL");
        ASSERT_NE(control, nullptr) << "run through ctest: the card fixture is needed";
        m_cardCa = fs::path(control).parent_path() / "card-ca.pem";
        ASSERT_TRUE(fs::exists(m_cardCa));
        ::unsetenv("VELTRA_TIMEOUT_MS");
        std::string error;
        // A time-out that an earlier test left in the environment has been removed by now. Tests
        // that need one set it after this load, and it still takes effect.
        ASSERT_TRUE(host.load(VELTRA_LIBRARY_PATH, &error)) << error;
        ASSERT_TRUE(host.hasChannel(kChannel));
    }

    // An s_server with the certificate `name`, asking for a card certificate or not.
    std::unique_ptr<SServer> server(const std::string& name, bool mutual)
    {
        // An empty path means the server asks for no client certificate. With the card's CA the
        // handshake needs a signature from the card.
        return serve(name, mutual ? m_cardCa : fs::path());
    }

    // The PIN can be replaced so that the refusal can be tested; the call goes through the channel
    // with the same argument map the program would send.
    CallResult fetchToken(const std::string& url, const std::string& pin = kPin)
    {
        const Value arguments(Map{{"url", url}, {"pin", pin}, {"readerName", ""}});
        return host.call(kChannel, "fetchToken", &arguments);
    }

    CallResult httpGet(const std::string& url)
    {
        const Value arguments(Map{{"method", "GET"}, {"url", url}, {"headers", Map{{"Accept", "*/*"}}}});
        return host.call(kChannel, "httpRequest", &arguments);
    }

    fs::path m_cardCa;
    veltra::PluginHost host;
};

TEST_F(VeltraIntegrationTest, FetchTokenSignsTheHandshakeWithTheCardAndReturnsTheBody)
{
    const auto tls = server("server", true);
    // One server is reached by address and by name, so its certificate has to match both, and the
    // second round shows that a fetch leaves the card usable for another.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const CallResult result = fetchToken(tls->url(host, "token"));
        ASSERT_EQ(result.kind, CallResult::Kind::success) << host << ": " << result.message;
        // The channel has to answer a call exactly once, so a second reply after the result would
        // be an error too.
        EXPECT_EQ(result.replies, 1);
        ASSERT_NE(result.value.as<std::string>(), nullptr);
        EXPECT_EQ(*result.value.as<std::string>(), kToken);
    }
}

TEST_F(VeltraIntegrationTest, TokenEndpointStatusOutside2xxFailsWithTheStatus)
{
    const auto tls = server("server", true);
    // The handshake and the card signature succeed here; only the HTTP status turns the call into
    // a failure, and the body is not handed out as a token.
    const CallResult result = fetchToken(tls->url("127.0.0.1", "denied"));
    EXPECT_EQ(result.code, "SMART_CARD_ERROR");
    EXPECT_EQ(result.message, "Token request failed with HTTP status 401");
}

TEST_F(VeltraIntegrationTest, WrongPinIsRefusedAndCostsTheCardOneTry)
{
    const auto tls = server("server", true);
    const int before = cardTriesLeft();
    // The wrong PIN below takes one try, so at least two are needed or the card would be blocked
    // for the tests that follow.
    ASSERT_GT(before, 1);
    const CallResult result = fetchToken(tls->url("127.0.0.1", "token"), "9999");
    EXPECT_EQ(result.code, "SMART_CARD_ERROR");
    // The text appears twice because the step that failed is put in front of the reader's own
    // error, which has the same words.
    EXPECT_EQ(result.message, "PIN verification failed: PIN verification failed");
    EXPECT_EQ(cardTriesLeft(), before - 1);

    // This fetch is also the clean-up: it brings the counter back, so the order of the tests does
    // not wear the card down.
    ASSERT_EQ(fetchToken(tls->url("127.0.0.1", "token")).kind, CallResult::Kind::success);
    EXPECT_EQ(cardTriesLeft(), before) << "the right PIN restores the tries";
}

TEST_F(VeltraIntegrationTest, ServerCertificatesOfAnUnknownCaOrAnotherHostAreRefused)
{
    // Both calls are tried on both certificates, since one goes without the card and the other
    // with it. The cause is the same, but the error code tells which call failed.
    for (const std::string name : {"stranger", "elsewhere"}) {
        const auto tls = server(name, false);
        const CallResult plain = httpGet(tls->url("127.0.0.1", "token"));
        EXPECT_EQ(plain.code, "NETWORK_ERROR") << name;
        EXPECT_NE(plain.message.find("certificate verify failed"), std::string::npos) << name << ": " << plain.message;
        const auto mutual = server(name, true);
        const CallResult token = fetchToken(mutual->url("127.0.0.1", "token"));
        EXPECT_EQ(token.code, "SMART_CARD_ERROR") << name;
        EXPECT_NE(token.message.find("certificate verify failed"), std::string::npos) << name << ": " << token.message;
    }
}

TEST_F(VeltraIntegrationTest, ServerThatNeverAnswersGivesATimeOut)
{
    ::setenv("VELTRA_TIMEOUT_MS", "1500", 1);
    // The peer never takes part in the TLS handshake, so the time-out has to come from the
    // plug-in, and the text repeats the 1500 ms set above.
    const SilentServer silent;
    const CallResult plain = httpGet(silent.url());
    EXPECT_EQ(plain.code, "NETWORK_ERROR");
    EXPECT_EQ(plain.message, "TLS handshake timed out after 1500 ms");
    const CallResult token = fetchToken(silent.url());
    EXPECT_EQ(token.code, "SMART_CARD_ERROR");
    EXPECT_EQ(token.message, "TLS handshake timed out after 1500 ms");
}

TEST_F(VeltraIntegrationTest, SecondFetchWorksAfterPcscdRestarted)
{
    const auto tls = server("server", true);
    ASSERT_EQ(fetchToken(tls->url("127.0.0.1", "token")).kind, CallResult::Kind::success);
    // The library stays loaded while pcscd is killed and started again, so anything it kept from
    // the first fetch belongs to a service that is gone. The second fetch has to recover without
    // the caller's help.
    ASSERT_EQ(runCardFixture("pcscd-stop", "KILL"), 0);
    ASSERT_EQ(runCardFixture("pcscd-start"), 0);
    const CallResult again = fetchToken(tls->url("127.0.0.1", "token"));
    EXPECT_EQ(again.kind, CallResult::Kind::success) << again.message;
}

// Another program holding the card in a transaction over pcscd: a fetch waits for it within
// the plug-in's card wait, and past it fails with the reason.
TEST_F(VeltraIntegrationTest, FetchWaitsForAnotherProgramsTransactionWithinItsBound)
{
    const auto tls = server("server", true);
    PcscClient other;
    ASSERT_TRUE(other.begin()) << std::hex << other.result();
    // The release comes after 300 ms, well inside the 3000 ms wait, so the fetch begins while the
    // card is held and still succeeds.
    std::thread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.end();
    });
    const CallResult waited = fetchToken(tls->url("127.0.0.1", "token"));
    // Joined before the result is checked, so the other client is no longer used by two threads
    // when it begins again below.
    release.join();
    EXPECT_EQ(waited.kind, CallResult::Kind::success) << waited.message;

    ASSERT_TRUE(other.begin()) << std::hex << other.result();
    // Nobody releases the card during this call, so it can only return by giving up after its
    // wait.
    const CallResult busy = fetchToken(tls->url("127.0.0.1", "token"));
    other.end();
    EXPECT_EQ(busy.code, "SMART_CARD_ERROR");
    EXPECT_EQ(busy.message, "Failed to connect to reader: The card is held by another program for more than 3000 ms");
    // Shows that the failed fetch left nothing behind that would block the next one.
    const CallResult after = fetchToken(tls->url("127.0.0.1", "token"));
    EXPECT_EQ(after.kind, CallResult::Kind::success) << after.message;
}

TEST_F(VeltraIntegrationTest, HttpRequestSplitsWhatTheServerSent)
{
    const auto tls = server("server", false);
    const CallResult token = httpGet(tls->url("localhost", "token"));
    // An ASSERT, because the lines below follow pointers into the result map, which has these
    // entries only on success.
    ASSERT_EQ(token.kind, CallResult::Kind::success) << token.message;
    EXPECT_EQ(*token.value.find("statusCode")->as<std::int32_t>(), 200);
    EXPECT_EQ(*token.value.find("body")->as<std::string>(), kToken);
    EXPECT_EQ(*token.value.find("headers")->find("Content-Type")->as<std::string>(), "application/json");

    const CallResult chunked = httpGet(tls->url("127.0.0.1", "chunked"));
    ASSERT_EQ(chunked.kind, CallResult::Kind::success) << chunked.message;
    // The chunks of 5 and 7 bytes arrive joined, without their size lines.
    EXPECT_EQ(*chunked.value.find("body")->as<std::string>(), "hello, world");
    EXPECT_EQ(*chunked.value.find("headers")->find("X-Trace")->as<std::string>(), "t1");

    const CallResult cut = httpGet(tls->url("127.0.0.1", "short"));
    // The 5 bytes that did arrive are not passed on as a body; the caller gets an error with both
    // numbers.
    EXPECT_EQ(cut.code, "NETWORK_ERROR");
    EXPECT_EQ(cut.message, "Response body cut short: 5 of 100 bytes");
}

TEST_F(VeltraIntegrationTest, ServerThatClosesWhileTheBodyIsSentGivesAReplyNotSigpipe)
{
    // s_server answers after the request head and closes: the rest of a large body meets a
    // reset connection. Sent without MSG_NOSIGNAL, that would end this process.
    ::setenv("VELTRA_TIMEOUT_MS", "10000", 1);
    const auto tls = server("server", false);
    // 16 << 20 is 16 MiB, far more than is sent before the server has answered and closed, so the
    // plug-in is still writing at that moment.
    const Value arguments(
        Map{{"method", "GET"}, {"url", tls->url("127.0.0.1", "token")}, {"body", std::string(16 << 20, 'x')}});
    const CallResult result = host.call(kChannel, "httpRequest", &arguments);
    EXPECT_EQ(result.replies, 1);
    // Whether the answer or the reset is seen first depends on timing, so success and error are
    // both accepted. What counts is that the process lives on and the call gets its one reply.
    EXPECT_NE(result.kind, CallResult::Kind::noReply);
}

} // namespace
