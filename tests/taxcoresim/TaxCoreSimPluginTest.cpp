// The simulated TaxCore as the product's plug-in meets it: libveltra.so dlopen-ed, the
// token fetched over mutual TLS with the card's key through pcscd and the simulated card
// of the card fixture, on the port the fixture gave the card's certificate.
#include "support/CardControl.h"

#include "base/Json.h"
#include "taxcore_format/AuthToken.h"
#include "taxcore_format/TaxCoreRecords.h"
#include "taxcoresim/core/TaxCoreSim.h"
#include "veltra/Host.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

using namespace orvane;
using namespace orvane::test;
using veltra::CallResult;
using veltra::Map;
using veltra::Value;
namespace fs = std::filesystem;

namespace {

const char* kChannel = "smart_card_ssl";

class TaxCoreSimPluginTest : public ::testing::Test {
protected:
    // Finds the fixture's files next to its control file and loads the plug-in. Each step is an
    // ASSERT, so a missing fixture stops the test before its body runs.
    void SetUp() override
    {
        const char* control = std::getenv("ORVANE_CARD_CONTROL");
        ASSERT_NE(control, nullptr) << "run through ctest: the card fixture is needed";
        const fs::path state = fs::path(control).parent_path();
        cardCa = readCertificatesPem((state / "card-ca.pem").string());
        taxCoreKey = readPrivateKeyPem((state / "taxcore-key.pem").string());
        ASSERT_FALSE(cardCa.empty());
        ASSERT_TRUE(taxCoreKey);
        port = fixtureTaxCorePort();
        ASSERT_NE(port, 0) << "the fixture names no TaxCore port";
        // The process id keeps test processes that run at the same time from overwriting each
        // other's CA file.
        serverCaFile = fs::temp_directory_path() / ("taxcoresim-ca-" + std::to_string(::getpid()) + ".pem");
        ::unsetenv("VELTRA_TIMEOUT_MS");
        std::string error;
        ASSERT_TRUE(host.load(VELTRA_LIBRARY_PATH, &error)) << error;
    }
    // Also runs when SetUp stopped early; removing a file that does not exist is not an error.
    void TearDown() override { fs::remove(serverCaFile); }

    // A simulated TaxCore on the fixture's port that trusts `authorities` for cards; the
    // plug-in trusts its server CA.
    std::unique_ptr<taxcore::TaxCoreSim> startSim(std::vector<Bytes> authorities)
    {
        taxcore::TaxCoreSimConfig config;
        config.cardCaDer = std::move(authorities);
        config.taxCoreKey = taxCoreKey;
        // The caller owns the simulator, so it is destroyed at the end of the test body, before
        // TearDown removes the CA file.
        auto sim = std::make_unique<taxcore::TaxCoreSim>(std::move(config));
        // start reports the port it listens on, which has to be the fixture's port. EXPECT is used
        // because the function returns a value, so a failure here does not stop the test.
        EXPECT_EQ(sim->start(static_cast<quint16>(port)), port) << sim->errorText();
        EXPECT_TRUE(writeCertificatePem(sim->serverIdentity().caCertificateDer, serverCaFile.string()));
        ::setenv("VELTRA_CA_FILE", serverCaFile.c_str(), 1);
        return sim;
    }

    // The host is localhost because the plug-in checks the server's certificate against the name
    // in the URL.
    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port) + path; }

    // Goes through the plug-in's channel as the product does, so the TLS key operation runs on the
    // simulated card and needs its PIN.
    CallResult fetchToken(const std::string& path)
    {
        const Value arguments(Map{{"url", url(path)}, {"pin", std::string("1234")}, {"readerName", std::string()}});
        return host.call(kChannel, "fetchToken", &arguments);
    }

    std::vector<Bytes> cardCa;
    PKey taxCoreKey;
    int port = 0;
    fs::path serverCaFile;
    veltra::PluginHost host;
};

TEST_F(TaxCoreSimPluginTest, TheCardGetsTokensOverMutualTlsAndTheTokenOpensTheOtherEndpoints)
{
    const auto sim = startSim(cardCa);
    for (const std::string version : {"v3", "v4"}) {
        const CallResult result = fetchToken("/api/" + version + "/sdc/token");
        ASSERT_EQ(result.kind, CallResult::Kind::success) << version << ": " << result.message;
        // The token arrives as JSON text inside the result value, so it is parsed a second time
        // here.
        ASSERT_NE(result.value.as<std::string>(), nullptr);
        const AuthToken token = AuthToken::fromJson(json::parse(*result.value.as<std::string>()));
        EXPECT_FALSE(token.isExpired(Clock::system()));
    }
    // The simulator lists its tokens in the order they were issued: index 0 is from the v3
    // request, index 1 from the v4 one.
    const auto tokens = sim->tokens();
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].uid, "AB12CD34") << "the token belongs to the fixture's card";
    EXPECT_EQ(tokens[1].version, "v4");

    // The command waits in the simulator until the card reports its status, and is delivered in
    // the answer to that PUT.
    sim->queueCommands(json::parse(R"({"commandId":"c-1","type":1,"payload":"","uid":"AB12CD34"})"));
    // This request is authorised by the token in the header. The body is the JSON string "true"
    // with its quotes, not the boolean.
    const Value request(
        Map{{"method", std::string("PUT")},
            {"url", url("/api/v3/sdc/status")},
            {"headers",
             Map{{"TaxCoreAuthenticationToken", tokens[0].token}, {"Content-Type", std::string("application/json")}}},
            {"body", std::string(R"("true")")}});
    const CallResult online = host.call(kChannel, "httpRequest", &request);
    ASSERT_EQ(online.kind, CallResult::Kind::success) << online.message;
    EXPECT_EQ(*online.value.find("statusCode")->as<std::int32_t>(), 200);
    // The answer's body is a command list in the same format that the product's own reader takes.
    const auto commands = readCommandList(json::parse(*online.value.find("body")->as<std::string>()));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].commandId, "c-1");
}

TEST_F(TaxCoreSimPluginTest, ACardOfAnotherCaGetsNoToken)
{
    // The simulator trusts only the CA of certificates made in this process, not the
    // fixture card's.
    const auto sim = startSim({makeCardIdentity().caCertificateDer});
    // The refusal comes as an HTTP answer and not as a broken handshake, which is why the plug-in
    // can name the status 401 in its message.
    const CallResult result = fetchToken("/api/v3/sdc/token");
    EXPECT_EQ(result.code, "SMART_CARD_ERROR");
    EXPECT_EQ(result.message, "Token request failed with HTTP status 401");
    // The simulator must not have issued a token that merely failed to reach the card.
    EXPECT_TRUE(sim->tokens().empty());
}

} // namespace
