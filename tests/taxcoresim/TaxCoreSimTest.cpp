// The simulated TaxCore over real TLS on loopback, with a plain client: tokens for card
// certificates only, the token on every other endpoint, the command queue, audit packages
// made by the product's own encoder, audit requests of the simulated card and the proof
// its End Audit takes, and the scripted answers the product's tests rely on.
#include "SimClient.h"

#include "base/Base64.h"
#include "base/DateTime.h"
#include "base/Json.h"
#include "cardsim/core/ApduCard.h"
#include "cardsim/core/CardAudit.h"
#include "support/CardKeys.h"
#include "support/SampleSale.h"
#include "support/TestText.h"
#include "taxcore_format/AuditPackage.h"
#include "taxcore_format/AuthToken.h"
#include "taxcore_format/TaxCoreRecords.h"
#include "taxcoresim/core/ControlLine.h"
#include "taxcoresim/core/TaxCoreSim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;
using taxcore::Endpoint;
using taxcore::Script;
using taxcore::TaxCoreSim;

namespace {

// A certificate of another CA, with a card's subject serial number: the server CA's own.
const ServerIdentity& strangerIdentity()
{
    // Built on the first call and then shared, so both rounds of the token test present the same
    // certificate. Its serial number equals the uid of the simulated card, so a server that looked
    // at the serial alone would let it through.
    static const ServerIdentity identity = makeServerIdentity({"AB12CD34"}, {});
    return identity;
}

// One server identity for every simulator of the program: key generation is the slow part.
const ServerIdentity& serverIdentity()
{
    static const ServerIdentity identity = makeServerIdentity();
    return identity;
}

// The public half of the key the fixture hands the simulator as `config.taxCoreKey`. Both must
// come from the same key, or the simulator cannot open what `package()` encrypts.
RsaPublicKey taxCorePublicKey()
{
    return RsaPublicKey{rsaModulus(cardKeys().taxCoreKey), rsaExponent(cardKeys().taxCoreKey)};
}

// Gives each test a simulator of its own, so the logs of requests, tokens and packages start empty
// and can be checked by exact count and index. Two clients share it: `client` shows no
// certificate, while `cardClient` shows the card's and is used for the token endpoint only.
class TaxCoreSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        taxcore::TaxCoreSimConfig config;
        config.cardCaDer = {cardKeys().identity.caCertificateDer};
        config.taxCoreKey = cardKeys().taxCoreKey;
        config.server = serverIdentity();
        sim = std::make_unique<TaxCoreSim>(std::move(config));
        // A return of 0 means the start failed. The fatal check leaves SetUp before the clients
        // are made, and GoogleTest then skips the test body, so no test runs against a simulator
        // that is not up.
        ASSERT_NE(sim->start(), 0) << sim->errorText();
        client = std::make_unique<SimClient>(*sim);
        cardClient = std::make_unique<SimClient>(*sim);
        cardClient->useCertificate({cardKeys().identity.certificateDer, cardKeys().identity.cardKey});
    }

    // A token of that version for the card, from the token endpoint.
    std::string token(const std::string& version = "v3")
    {
        const SimReply reply = cardClient->send("GET", "/api/" + version + "/sdc/token");
        // ASSERT macros work only in functions returning void, so a refusal is recorded here
        // without stopping the test. A body that does not parse, or that holds no token, gives an
        // empty string.
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::tryParse(reply.body).value_or(Json::object()).value("token", std::string());
    }

    // Goes through the client without a certificate, so the header is the only thing that tells
    // the server which card is calling.
    SimReply withToken(const std::string& tokenText, const std::string& method, const std::string& path,
                       const std::string& body = {}, int timeoutMs = 10000)
    {
        return client->send(method, path, body, {{"TaxCoreAuthenticationToken", tokenText}}, timeoutMs);
    }

    // The path comes from the package itself, so the token must match its protocol: a v4 package
    // goes to the v4 audit path, which refuses a v3 token.
    SimReply submit(const AuditPackage& package, const std::string& tokenText, int timeoutMs = 10000)
    {
        return withToken(tokenText, "POST", package.endpoint(), package.toText(), timeoutMs);
    }

    // Encrypts the sample record for the simulator's key. With the default arguments each call
    // carries the same invoice number, so tests that submit several packages must count them and
    // not tell them apart by number.
    AuditPackage package(const std::string& invoiceNumber = "AB12CD34-AB12CD34-14",
                         PosProtocol protocol = PosProtocol::v3)
    {
        return generateAuditPackage(sampleAuditRecord(protocol, invoiceNumber), taxCorePublicKey());
    }

    // Looks at the body only. The HTTP status has to be checked separately where it matters,
    // because a package that was refused is also answered with 200.
    static AuditPackageResponse responseOf(const SimReply& reply)
    {
        return AuditPackageResponse::fromJson(json::parse(reply.body));
    }

    // Members are destroyed in reverse order, so the clients go before the simulator they were
    // made from.
    std::unique_ptr<TaxCoreSim> sim;
    std::unique_ptr<SimClient> client;
    std::unique_ptr<SimClient> cardClient;
};

// Each version makes three requests in a fixed order: no certificate, a certificate of another CA,
// the card's own. The checks after the loop rely on that order.
TEST_F(TaxCoreSimTest, TokensGoOnlyToCertificatesOfTheCardCa)
{
    for (const std::string version : {"v3", "v4"}) {
        const std::string path = "/api/" + version + "/sdc/token";
        EXPECT_EQ(client->send("GET", path).status, 401) << version << ": no client certificate";
        SimClient stranger(*sim);
        stranger.useCertificate({strangerIdentity().certificateDer, strangerIdentity().key});
        EXPECT_EQ(stranger.send("GET", path).status, 401) << version << ": a certificate of another CA";

        const SimReply reply = cardClient->send("GET", path);
        ASSERT_EQ(reply.status, 200) << version;
        // The reply is read by the product's own parser, so a format the product could not take
        // fails here too.
        const AuthToken token = AuthToken::fromJson(json::parse(reply.body));
        EXPECT_GE(token.token.size(), 32u);
        // The product counts a token as expired 300 s before its end, so the simulator's default
        // lifetime has to be longer than that margin.
        EXPECT_FALSE(token.isExpired(Clock::system())) << token.expiresAt;
        const auto expiry = DateTime::parse(token.expiresAt);
        ASSERT_TRUE(expiry) << token.expiresAt;
    }
    // Only the two successful requests may leave a token behind. The four refused ones must not
    // appear here, though they do appear in the request log below.
    const auto tokens = sim->tokens();
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_NE(tokens[0].token, tokens[1].token);
    EXPECT_EQ(tokens[0].version, "v3");
    EXPECT_EQ(tokens[1].version, "v4");
    for (const auto& issued : tokens)
        EXPECT_EQ(issued.uid, "AB12CD34");
    // Two versions with three requests each give six entries: indexes 0 to 2 belong to v3 and 3 to
    // 5 to v4.
    const auto log = sim->requests();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].card, "") << "no certificate, no card";
    EXPECT_EQ(log[1].card, "") << "an untrusted certificate names no card";
    EXPECT_EQ(log[2].card, "AB12CD34");
    EXPECT_EQ(log[2].status, 200);
}

TEST_F(TaxCoreSimTest, EveryOtherEndpointNeedsAValidTokenOfItsVersion)
{
    const std::string v3 = token("v3");
    const std::string v4 = token("v4");
    // The new lifetime applies to tokens issued from here on. The two tokens above stay valid,
    // which the checks below rely on, while the next one is expired as soon as it is issued.
    sim->setTokenLifetime(0s);
    const std::string expired = token("v3");
    struct Call {
        const char* method;
        const char* path;
        const char* body;
    };
    // One call for each v3 endpoint other than the token one, with the method it expects, so that
    // a 401 can come only from the token and not from a wrong method or path.
    const Call calls[] = {
        {"PUT", "/api/v3/sdc/status", R"("true")"},  {"GET", "/api/v3/sdc/commands", ""},
        {"PUT", "/api/v3/sdc/commands/c-1", "true"}, {"POST", "/api/v3/sdc/audit", "{}"},
        {"POST", "/api/v3/sdc/audit-proof", "{}"},
    };
    for (const Call& call : calls) {
        EXPECT_EQ(client->send(call.method, call.path, call.body).status, 401) << call.path << ": no token";
        // Three ways to be refused: a text that was never issued, a token past its end, and a
        // valid token of the other version.
        for (const std::string& bad : {std::string("not-a-token"), expired, v4})
            EXPECT_EQ(withToken(bad, call.method, call.path, call.body).status, 401) << call.path << ": " << bad;
        // Only the acceptance of the token is checked. A body such as `{}` is no real package or
        // proof request, so the status may differ from one endpoint to the next.
        EXPECT_NE(withToken(v3, call.method, call.path, call.body).status, 401) << call.path;
    }
    EXPECT_EQ(withToken(v3, "POST", "/api/v4/sdc/audit", "{}").status, 401) << "v4 audit takes the v4 token";
    // A body that is no package still gets HTTP 200, since such a refusal is told inside the
    // answer and not by the status code.
    EXPECT_EQ(withToken(v4, "POST", "/api/v4/sdc/audit", "{}").status, 200);
    // Both calls carry a valid token, so the answer is about the route: a known path with the
    // wrong method gives 405, an unknown path 404.
    EXPECT_EQ(withToken(v3, "GET", "/api/v3/sdc/status").status, 405);
    EXPECT_EQ(withToken(v3, "GET", "/api/v3/sdc/nothing").status, 404);
}

TEST_F(TaxCoreSimTest, QueuedCommandsGoOnceToTheirCard)
{
    const std::string v3 = token();
    // The queue takes an array or, as in the next call, a single object. The three commands cover
    // the cases of delivery: this card's uid, another card's uid and no uid at all.
    sim->queueCommands(json::parse(R"([{"commandId":"c-1","type":1,"payload":"x","uid":"AB12CD34"},
                                      {"commandId":"c-2","type":7,"payload":"{}","uid":"OTHER001"}])"));
    sim->queueCommands(json::parse(R"({"commandId":"c-3","type":0,"payload":"[]"})"));

    // Reporting the card online is answered with its waiting commands, which leave the queue at
    // that moment. Of c-1, c-2 and c-3 it gets the first and the last, in the order they were
    // queued.
    const SimReply online = withToken(v3, "PUT", "/api/v3/sdc/status", R"("true")");
    ASSERT_EQ(online.status, 200);
    const auto delivered = readCommandList(json::parse(online.body));
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].commandId, "c-1");
    EXPECT_EQ(delivered[0].type, CommandType::setTimeServerUrl);
    EXPECT_EQ(delivered[1].commandId, "c-3") << "a command naming no card goes to any card";
    const SimReply fetched = withToken(v3, "GET", "/api/v3/sdc/commands");
    ASSERT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "[]") << "delivered commands are gone";
    ASSERT_EQ(sim->queuedCommands().size(), 1u) << "the other card's command waits for it";

    EXPECT_EQ(withToken(v3, "PUT", "/api/v3/sdc/commands/c-1", "true").status, 200);
    EXPECT_EQ(withToken(v3, "PUT", "/api/v3/sdc/commands/c-3", "false").status, 200);
    // The raw string keeps its inner quotes, so this sends a JSON string where the call before
    // sent a bare boolean. The status endpoint is the other way round: it wants the string and
    // refuses the boolean.
    EXPECT_EQ(withToken(v3, "PUT", "/api/v3/sdc/commands/c-3", R"("false")").status, 400) << "a boolean only";
    EXPECT_EQ(withToken(v3, "PUT", "/api/v3/sdc/status", "true").status, 400) << "the JSON string \"true\" only";
    const auto reports = sim->commandReports();
    // Three reports were sent, but the one answered 400 must not be recorded, so c-3 keeps its
    // first result.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].commandId, "c-1");
    EXPECT_TRUE(reports[0].success);
    EXPECT_EQ(reports[1].commandId, "c-3");
    EXPECT_FALSE(reports[1].success);
    // The reporting client shows no certificate, so the card named here can only come from the
    // token.
    EXPECT_EQ(reports[1].card, "AB12CD34");
}

TEST_F(TaxCoreSimTest, ThePackagesOfTheProductOpenToTheirRecords)
{
    for (const PosProtocol protocol : {PosProtocol::v3, PosProtocol::v4}) {
        const std::string number = protocol == PosProtocol::v4 ? "AB12CD34-AB12CD34-15" : "AB12CD34-AB12CD34-14";
        const AuditPackage sent = package(number, protocol);
        const SimReply reply = submit(sent, token(protocol == PosProtocol::v4 ? "v4" : "v3"));
        ASSERT_EQ(reply.status, 200) << reply.body;
        const AuditPackageResponse response = responseOf(reply);
        // 4 is the simulator's answer to a package it could open, and 0 its answer to one it could
        // not.
        EXPECT_EQ(response.status, 4);
        EXPECT_TRUE(response.commands.empty());
        // Builds the expected plain bytes from the same sample record, so the decrypted content is
        // compared byte for byte. A missing record would compare unequal as well.
        const Bytes plain = prepareAuditData(sampleAuditRecord(protocol, number));
        EXPECT_EQ(sim->recordOf(number), std::string(plain.begin(), plain.end()));
    }
    const auto packages = sim->packages();
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0].path, "/api/v3/sdc/audit");
    EXPECT_EQ(packages[0].protocolVersion, "");
    EXPECT_EQ(packages[1].path, "/api/v4/sdc/audit");
    EXPECT_EQ(packages[1].protocolVersion, "v4");
    EXPECT_EQ(packages[1].card, "AB12CD34");
}

TEST_F(TaxCoreSimTest, PackagesThatDoNotOpenAreAnsweredStatusZero)
{
    const std::string v3 = token();
    AuditPackage renamed = package();
    // The number is changed after the package was generated, so the one in the clear no longer
    // fits the package it names.
    renamed.invoiceNumber = "AB12CD34-AB12CD34-99";
    AuditPackage garbage = package();
    garbage.payload = "bm90IGEgY2lwaGVydGV4dA==";
    AuditPackage notBase64 = package();
    notBase64.key = "***";
    // A fresh key pair the simulator knows nothing of: the package is well formed but encrypted
    // for somebody else.
    const PKey otherKey = generateRsaKey();
    const AuditPackage otherTaxCore = generateAuditPackage(sampleAuditRecord(PosProtocol::v3),
                                                           RsaPublicKey{rsaModulus(otherKey), rsaExponent(otherKey)});
    const std::pair<const char*, std::string> cases[] = {
        {"another invoice number", renamed.toText()},
        {"a payload that is no ciphertext", garbage.toText()},
        {"a key that is not Base64", notBase64.toText()},
        {"another TaxCore's key", otherTaxCore.toText()},
        {"no package", R"({"iv":"AA=="})"},
        {"no JSON", "garbage"},
    };
    for (const auto& [name, body] : cases) {
        const SimReply reply = withToken(v3, "POST", "/api/v3/sdc/audit", body);
        // Asserted before the body is read: the refusal stands in the answer's status field, while
        // the HTTP status stays 200.
        ASSERT_EQ(reply.status, 200) << name;
        EXPECT_EQ(responseOf(reply).status, 0) << name;
    }
    const auto packages = sim->packages();
    // Packages that do not open are logged too, one for each case, with a problem text in place of
    // a record.
    ASSERT_EQ(packages.size(), std::size(cases));
    for (const auto& received : packages) {
        EXPECT_FALSE(received.record) << received.problem;
        EXPECT_FALSE(received.problem.empty());
    }
    EXPECT_FALSE(sim->recordOf("AB12CD34-AB12CD34-99"));
}

// Follows one audit from end to end: the card produces its request, the server takes it, the proof
// returns as a command and the card accepts it. Any mismatch between the card's keys and the
// server's would break the chain at one of these steps.
TEST_F(TaxCoreSimTest, TheProofForTheCardsAuditRequestIsWhatItsEndAuditTakes)
{
    ApduCard card(simulatedCardConfig());
    card.powerOn();
    // The same sum is sent in the proof request and must be reported back by the server. The End
    // Audit at the bottom has to bring it down to 0.
    card.setSum(123'450'000);
    ASSERT_EQ(card.transmit(hex("00 A4 04 00 10 A0 00 00 07 48 46 4A 49 2D 54 61 78 43 6F 72 65 00")), hex("90 00"));
    ASSERT_EQ(card.transmit(hex("88 11 04 00 04 31 32 33 34 00")), hex("90 00"));
    Bytes arp = card.transmit(hex("88 21 04 00 00 00 00"));
    // 258 bytes are the 256 of the request payload and the two status bytes that close a card's
    // response. The resize cuts the status off, because the server is sent the payload alone.
    ASSERT_EQ(arp.size(), 258u);
    arp.resize(256);

    const std::string v3 = token();
    EXPECT_EQ(
        withToken(v3, "POST", "/api/v3/sdc/audit-proof", R"({"auditRequestPayload":"AAAA","limit":1,"sum":2})").status,
        400)
        << "an ARP that does not open";
    // The refused request queues no proof, but it is logged all the same. That is why the good
    // request below is found at index 1 of two.
    EXPECT_TRUE(sim->queuedCommands().empty());
    const ProofOfAuditRequest request{base64Encode(arp), 10'000'000'000, 123'450'000};
    ASSERT_EQ(withToken(v3, "POST", "/api/v3/sdc/audit-proof", request.toJson().dump()).status, 200);
    const auto received = sim->proofRequests();
    ASSERT_EQ(received.size(), 2u);
    ASSERT_TRUE(received[1].request);
    EXPECT_EQ(received[1].request->uid, "AB12CD34");
    EXPECT_EQ(received[1].request->sum, 123'450'000u);

    // The proof comes with the card's next audit answer.
    const SimReply reply = submit(package(), v3);
    const AuditPackageResponse response = responseOf(reply);
    ASSERT_EQ(response.commands.size(), 1u);
    const TaxCoreCommand& proof = response.commands[0];
    EXPECT_EQ(proof.type, CommandType::forwardProofOfAudit);
    // The id ties the delivered command to the proof request that caused it, so a proof made for
    // some other request would not pass.
    EXPECT_EQ(proof.commandId, received[1].commandId);
    EXPECT_EQ(proof.uid, "AB12CD34");
    const auto proofBytes = base64Decode(proof.payload);
    ASSERT_TRUE(proofBytes);
    ASSERT_EQ(proofBytes->size(), 256u);
    // The last three header bytes, 00 01 00, are the extended length form: 0x0100 is 256, the size
    // asserted just above. A proof of another size would need another length here.
    Bytes endAudit = hex("88 20 04 00 00 01 00");
    endAudit.insert(endAudit.end(), proofBytes->begin(), proofBytes->end());
    const Bytes ended = card.transmit(endAudit);
    // Only the status at the end is compared, whatever data the response may carry before it.
    EXPECT_EQ(Bytes(ended.end() - 2, ended.end()), hex("90 00"));
    EXPECT_EQ(card.state().sum, 0u);
}

// Watches one request from a thread of its own: waits for it to arrive, sees it unanswered
// a while later, then runs `then`.
std::thread watch(TaxCoreSim& sim, const std::string& path, bool& unanswered, std::function<void()> then = {})
{
    // `sim` and `unanswered` are held by reference, so they must outlive the thread and the caller
    // must join it before reading the flag. `path` and `then` are copied, since the caller's
    // temporaries are gone once this function returns.
    return std::thread([&sim, path, &unanswered, then] {
        // If nothing arrives within 10 s, the flag keeps the caller's false and the test fails.
        // `then` still runs in that case, so a request that hangs is released and the test can
        // end.
        if (sim.waitForRequests(1, 10s, path)) {
            std::this_thread::sleep_for(300ms);
            // A logged status of 0 means not answered yet. The look is at the newest request, so
            // the test must send nothing else in the meantime.
            unanswered = sim.requests().back().status == 0;
        }
        if (then)
            then();
    });
}

TEST_F(TaxCoreSimTest, ScriptedAuditStatusesAndRepliesApplyInTurnOrUntilCleared)
{
    const std::string v3 = token();
    // Scripts for one endpoint queue up and each is used by one request: the first package is
    // answered with status 1, the second with HTTP 500 and the third as usual.
    sim->script(Endpoint::audit, Script{.auditStatus = 1});
    sim->script(Endpoint::audit, Script{.httpStatus = 500, .body = R"({"message":"down"})"});
    EXPECT_EQ(responseOf(submit(package(), v3)).status, 1);
    const SimReply failed = submit(package(), v3);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"message":"down"})");
    EXPECT_EQ(responseOf(submit(package(), v3)).status, 4) << "one-shot scripts are used up";
    // The first and the third package are kept. A scripted audit status changes only the answer,
    // while a scripted HTTP reply takes the place of the whole handling.
    EXPECT_EQ(sim->packages().size(), 2u) << "a replaced answer keeps nothing";

    // A sticky script is not used up: it answers each request to its endpoint until
    // `clearScripts()`, hence the two rounds.
    sim->script(Endpoint::commands, Script{.httpStatus = 503, .sticky = true});
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(withToken(v3, "GET", "/api/v3/sdc/commands").status, 503);
    EXPECT_EQ(withToken(v3, "PUT", "/api/v3/sdc/status", R"("true")").status, 200) << "other endpoints answer";
    sim->clearScripts();
    EXPECT_EQ(withToken(v3, "GET", "/api/v3/sdc/commands").status, 200);
}

TEST_F(TaxCoreSimTest, CloseDelayAndHangHoldTheAnswerAsScripted)
{
    const std::string v3 = token();
    sim->script(Endpoint::audit, Script{.close = true});
    const SimReply closed = submit(package(), v3);
    EXPECT_FALSE(closed.answered);
    EXPECT_TRUE(sim->packages().empty()) << "a closed request keeps nothing";

    // The watcher looks 300 ms after it has seen a request, well inside the 1500 ms for which the
    // answer is held back.
    sim->script(Endpoint::audit, Script{.delay = 1500ms});
    bool delayedWaited = false;
    std::thread delayWatch = watch(*sim, "/api/v3/sdc/audit", delayedWaited);
    const SimReply delayed = submit(package(), v3);
    // Joined before the flag is read: the join makes the other thread's write visible and keeps
    // the local variable alive for it.
    delayWatch.join();
    EXPECT_TRUE(delayedWaited) << "no answer before the delay";
    EXPECT_EQ(responseOf(delayed).status, 4);

    sim->script(Endpoint::commands, Script{.hang = true});
    bool hungWaited = false;
    // The watcher has to run before the request is sent, because `withToken` blocks this thread
    // until the answer comes, and only the watcher's `release()` lets it come.
    std::thread hangWatch = watch(*sim, "/api/v3/sdc/commands", hungWaited, [this] { sim->release(); });
    // The 20 s limit is longer than the watcher's 10 s wait and 300 ms pause together, so the
    // client does not give up before the release.
    const SimReply hung = withToken(v3, "GET", "/api/v3/sdc/commands", {}, 20000);
    hangWatch.join();
    EXPECT_TRUE(hungWaited) << "no answer before the release";
    EXPECT_EQ(hung.status, 200);
    EXPECT_EQ(hung.body, "[]");
}

TEST_F(TaxCoreSimTest, ControlLinesScriptAsTheInProcessCallsDo)
{
    // Fetched before `token-expiry 100` is applied, so this token keeps the default lifetime.
    const std::string v3 = token();
    // Comment lines and empty lines are accepted and do nothing; the other four lines have their
    // effects checked below.
    for (const char* line : {"status audit 6", "reply status 500 sticky {\"m\":1}", "token-expiry 100",
                             R"(queue-command {"commandId":"q-1","type":1,"payload":""})", "# a comment", ""})
        EXPECT_NO_THROW(taxcore::applyControlLine(*sim, line)) << line;
    // Refused lines of several kinds: an endpoint the command does not take, a missing or
    // malformed argument, a word too many and an unknown command.
    for (const char* line : {"status commands 1", "reply audit", "delay audit soon", "hang nowhere", "release now",
                             "queue-command [1", "token-expiry", "frobnicate"})
        EXPECT_THROW(taxcore::applyControlLine(*sim, line), taxcore::ControlError) << line;

    // Also shows that the refused lines left nothing behind: the answer has the scripted status 6
    // and exactly one command.
    const AuditPackageResponse response = responseOf(submit(package(), v3));
    EXPECT_EQ(response.status, 6);
    ASSERT_EQ(response.commands.size(), 1u);
    EXPECT_EQ(response.commands[0].commandId, "q-1");
    for (int i = 0; i < 2; ++i) {
        const SimReply online = withToken(v3, "PUT", "/api/v3/sdc/status", R"("true")");
        EXPECT_EQ(online.status, 500);
        EXPECT_EQ(online.body, R"({"m":1})");
    }
    const AuthToken shortLived = AuthToken::fromJson(json::parse(cardClient->send("GET", "/api/v3/sdc/token").body));
    EXPECT_TRUE(shortLived.isExpired(Clock::system())) << "100 s is inside the product's 300 s margin";
    EXPECT_EQ(withToken(shortLived.token, "GET", "/api/v3/sdc/commands").status, 200) << "but the server takes it";
}

} // namespace
