// The TaxCore client through the real card plug-in's "httpRequest" (the dlopen-ed
// libveltra.so) against openssl s_server on loopback: no card is needed for it.
#include "card/PluginChannel.h"
#include "services/errors/ErrorLogService.h"
#include "services/net/ConnectivityService.h"
#include "services/registry/ServiceRegistry.h"
#include "support/RunTask.h"
#include "support/TlsPeerSuite.h"
#include "taxcore/HttpClientException.h"
#include "taxcore/PlatformHttpClient.h"
#include "taxcore/TaxCoreService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace tls_peer;
using ::testing::HasSubstr;

// One command of type 1, which the client must map to setTimeServerUrl.
const std::string kCommands = R"([{"commandId":"c-1","type":1,"payload":"ntp.test","uid":null}])";

class TaxCoreThroughPluginTest : public TlsPeerSuite {
protected:
    static void SetUpTestSuite()
    {
        // The folders mirror the request path, so a GET of /api/v3/sdc/commands finds the file of
        // that name. Each file is a whole HTTP response, status line and headers included.
        const fs::path answers = makeFolder("orvane-taxcore-it") / "api/v3/sdc";
        fs::create_directories(answers);
        writeFile(
            answers / "commands",
            httpFile("HTTP/1.1 200 OK",
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(kCommands.size()) + "\r\n",
                     kCommands));
        // Content-Length 4 matches the body "busy".
        writeFile(answers / "busy", httpFile("HTTP/1.1 503 Service Unavailable", "Content-Length: 4\r\n", "busy"));
    }
    void SetUp() override
    {
        // The base set-up may stop the test; then nothing more is prepared here.
        TlsPeerSuite::SetUp();
        if (setUpStopped())
            return;
        ::unsetenv("VELTRA_TIMEOUT_MS");
        ASSERT_TRUE(plugin->isLoaded()) << plugin->loadError();
    }
    void TearDown() override
    {
        ::unsetenv("VELTRA_TIMEOUT_MS");
        ServiceRegistry::instance().reset();
    }

    // Loads the library itself, so requests cross its real interface. The service gets no
    // collaborators and cannot resolve an address, which is why the tests set it on the client.
    std::shared_ptr<PluginChannel> plugin = PluginChannel::load({VELTRA_LIBRARY_PATH});
    std::shared_ptr<PlatformHttpClient> client = std::make_shared<PlatformHttpClient>(plugin, Scheduler::system());
    std::shared_ptr<TaxCoreService> service = std::make_shared<TaxCoreService>(client, TaxCoreService::Collaborators{});
};

TEST_F(TaxCoreThroughPluginTest, CommandsAreFetchedOverTlsAndStatusesComeBackAsTheyAre)
{
    const auto server = serve("server", {});
    // The address must be set before the first request. No token is configured, and
    // fetchCommands() does not ask for one.
    client->setBaseUrl(server->url("127.0.0.1", ""));
    const std::vector<TaxCoreCommand> commands = runTask(service->fetchCommands());
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].commandId, "c-1");
    EXPECT_EQ(commands[0].type, CommandType::setTimeServerUrl);

    const PlatformHttpResponse busy = runTask(client->get("/api/v3/sdc/busy"));
    // An HTTP error status is a normal response at this level, not an exception; judging it is
    // left to the caller.
    EXPECT_EQ(busy.statusCode, 503);
    EXPECT_EQ(busy.body, "busy");
}

TEST_F(TaxCoreThroughPluginTest, AServerThatNeverSpeaksFailsTheRequestAtThePlugInsTimeOut)
{
    ::setenv("VELTRA_TIMEOUT_MS", "1500", 1);
    SilentServer silent;
    // The server's address ends in /token; cutting that off leaves the base to which the client
    // adds its own path.
    client->setBaseUrl(silent.url().substr(0, silent.url().size() - std::string("/token").size()));
    try {
        // The limit of 15 s is ten times the plug-in's 1.5 s, so the error seen is the plug-in's
        // time-out and not the test's own.
        runTask(client->get("/api/v3/sdc/commands"), std::chrono::seconds(15));
        ADD_FAILURE() << "a silent server answered";
    } catch (const HttpClientException& e) {
        EXPECT_EQ(e.code(), "NETWORK_ERROR");
        EXPECT_THAT(e.message(), HasSubstr("timed out"));
    }
}

} // namespace
} // namespace orvane::test
