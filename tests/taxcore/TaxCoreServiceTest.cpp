/*
 * Pins down how the TaxCore service picks its address and token, what it sends, how it judges
 * answers and what it logs. Each test starts with a card inserted and no token, sets routes or
 * token bodies, runs a call to its end and then compares the result, the recorded requests or the
 * log. Guarded operations need configure() first, and a route stays in force until it is set
 * again. Cards are swapped either by a bare record, when only certificate data matters, or by
 * useCard(), when the card must work.
 */
#include "TaxCoreFixture.h"

#include "base/Errors.h"

#include <gmock/gmock.h>

namespace orvane::test {
namespace {

using ::testing::HasSubstr;

// Expires two hours after virtual now. The token texts differ by protocol and from the stored
// ones, so a result shows where it came from.
const char* const kTokenJson = R"({"token":"fresh-v3","expiresAt":"2024-05-01T12:00:00"})";
const char* const kV4TokenJson = R"({"token":"fresh-v4","expiresAt":"2024-05-01T12:00:00"})";

AuditPackage package(bool v4)
{
    // Without a protocolVersion the package goes to the v3 endpoint, with "v4" to the v4 one. The
    // fourth text comes back as invoiceNumber in the log's metadata.
    AuditPackage p{"iv", "key", "payload", "AB12CD34-AB12CD34-7", std::nullopt};
    if (v4)
        p.protocolVersion = "v4";
    return p;
}

// A card record with only a certificate (no card behind it).
std::shared_ptr<SecureElementInfo> recordWith(std::vector<CertificateExtension> extensions,
                                              std::optional<std::string> uid = std::string(kCardUid),
                                              std::optional<std::string> pin = std::string(kCardPin))
{
    // Passing nullopt leaves out the uid or the PIN. The caller gives the extensions as pairs of
    // identifier and value.
    auto certificate = std::make_shared<CertificateInfo>();
    certificate->serialNumber = std::move(uid);
    certificate->extensions = std::move(extensions);
    auto record = std::make_shared<SecureElementInfo>();
    record->certificateInfo = certificate;
    record->pin = std::move(pin);
    return record;
}

using TaxCoreServiceTest = TaxCoreFixture;

TEST_F(TaxCoreServiceTest, BaseAddressComesFromTheCardThenTheEnvironment)
{
    // The inserted card's certificate names an address, and it wins although the environment file
    // names another.
    EXPECT_EQ(service->_resolveBaseUrl(), kBase);
    // An extension that is present but holds no address counts like a missing one: both fall back
    // to the environment.
    secureElement->setSecureElement(recordWith({{"1.3.6.1.4.1.49952.5.2.5", "n/a"}}));
    EXPECT_EQ(service->_resolveBaseUrl(), "https://env.sandbox.taxcore.test");
    secureElement->setSecureElement(recordWith({}));
    EXPECT_EQ(service->_resolveBaseUrl(), "https://env.sandbox.taxcore.test");
    // Takes effect with no reload of the context. The card record still has no address, so nothing
    // is left to resolve from.
    writeData(ConfigFileType::env, "");
    try {
        service->_resolveBaseUrl();
        ADD_FAILURE() << "resolved without an address";
    } catch (const HttpClientException& e) {
        EXPECT_EQ(e.code(), "NO_BASE_URL");
        EXPECT_EQ(e.message(), "Cannot resolve TaxCore API base URL from card or env parameters");
    }
}

TEST_F(TaxCoreServiceTest, WithoutATokenEveryGuardedOperationIsNotConfigured)
{
    EXPECT_FALSE(service->isConfigured());
    // The message names the address that would have been used, although the client has not been
    // given one.
    EXPECT_EQ(failureOf(service->notifyOnline()),
              "HttpClientException: [NOT_CONFIGURED] TaxCore API not configured, cannot notify online (baseUrl: "
                  + std::string(kBase) + ")");
    EXPECT_THAT(failureOf(service->submitAudit(package(false))), HasSubstr("cannot submit audit"));
    EXPECT_THAT(failureOf(service->processProofOfAudit({"arp", 1, 2})), HasSubstr("cannot process proof of audit"));

    // With neither card nor environment, resolving the address for the message raises NO_BASE_URL.
    // The guard must absorb that and print null, or the caller would see the wrong error.
    client->clear();
    writeData(ConfigFileType::env, "");
    secureElement->setSecureElement(nullptr);
    EXPECT_THAT(failureOf(service->notifyOnline()), HasSubstr("(baseUrl: null)")) << "NO_BASE_URL stays inside";
    // The guard acts before the transport, so none of the four attempts leaves a request.
    EXPECT_TRUE(calls().empty());
}

TEST_F(TaxCoreServiceTest, NotifyOnlineJudgesTheStatusAndTheBody)
{
    configure();
    // The status is judged before the body: this text is no JSON, yet the failure reports the 404
    // and quotes it.
    on("PUT", "/api/v3/sdc/status", PluginAnswer::status(404, "unknown device"));
    EXPECT_EQ(failureOf(service->notifyOnline()), "Failed to notify online status: 404, body: unknown device");
    // The entry is written by spawned work, so the test waits for it.
    const auto entries = logged(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "TaxCore request failed: PUT /api/v3/sdc/status responded 404");
    EXPECT_EQ(entries[0].errorCode, "404");
    EXPECT_EQ(entries[0].responsePayload, "unknown device");

    // From here the status is 200 and only the body decides: "" is not JSON, and "{}" is JSON but
    // not a list.
    on("PUT", "/api/v3/sdc/status", PluginAnswer::status(200, ""));
    EXPECT_THAT(failureOf(service->notifyOnline()), HasSubstr("parse error")) << "an empty body is no command list";
    on("PUT", "/api/v3/sdc/status", PluginAnswer::status(200, "{}"));
    EXPECT_FALSE(failureOf(service->notifyOnline()).empty());

    // An empty list is a valid answer with nothing to run, so the call succeeds and the status
    // request is the last one recorded.
    on("PUT", "/api/v3/sdc/status", PluginAnswer::status(200, "[]"));
    runTask(service->notifyOnline());
    const auto sent = calls().back();
    // Json here wraps the text that was sent, it does not parse it. The status request sends a
    // JSON string, quotes included, six characters in all.
    EXPECT_EQ(sent.body, Json("\"true\""));
    // Compares text, so the order of the headers counts as well as their values.
    EXPECT_EQ(sent.headers.dump(),
              R"({"TaxCoreAuthenticationToken":"v3-token","Content-Type":"application/json",)"
              R"("Accept":"application/json"})");

    // Commands in the answer are run and reported.
    on("PUT", "/api/v3/sdc/status",
       PluginAnswer::status(200, R"([{"commandId":"c1","type":1,"payload":"ntp.example","uid":null}])"));
    // The report needs a route of its own; without one it would be answered 404.
    on("PUT", "/api/v3/sdc/commands/c1", PluginAnswer::status(200));
    runTask(service->notifyOnline());
    EXPECT_EQ(calls().back().url, std::string(kBase) + "/api/v3/sdc/commands/c1");
    // The bare word true, four characters, unlike the quoted one of the status request.
    EXPECT_EQ(calls().back().body, Json("true"));
}

TEST_F(TaxCoreServiceTest, SubmitAuditTakesTheEndpointAndTokenOfItsVersion)
{
    configure();
    // The two answers carry different statuses, 4 and 1, so the result itself shows which endpoint
    // was used.
    on("POST", "/api/v3/sdc/audit", PluginAnswer::status(200, R"({"commands":[],"status":4})"));
    on("POST", "/api/v4/sdc/audit", PluginAnswer::status(200, R"({"commands":[],"status":1})"));
    EXPECT_EQ(runTask(service->submitAudit(package(false))).status, 4);
    // Stored beforehand so that no fetch is needed; no token body is set here, and a fetch would
    // fail.
    runTask(storage->saveToken(AuthToken{"stored-v4", "2024-05-01T12:00:00"}, service->tokenOwner(), PosProtocol::v4));
    EXPECT_EQ(runTask(service->submitAudit(package(true))).status, 1);

    const auto sent = calls();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].headers["TaxCoreAuthenticationToken"], "v3-token");
    EXPECT_EQ(sent[0].body, Json(package(false).toText()));
    EXPECT_EQ(sent[1].url, std::string(kBase) + "/api/v4/sdc/audit");
    EXPECT_EQ(sent[1].headers["TaxCoreAuthenticationToken"], "stored-v4");
    // Still three headers: the v4 token takes the place of the configured v3 token and is not sent
    // beside it.
    EXPECT_EQ(sent[1].headers.size(), 3u);
}

TEST_F(TaxCoreServiceTest, AFailedSubmissionIsFiledWithThePackageAndRaised)
{
    configure();
    on("POST", "/api/v3/sdc/audit", PluginAnswer::status(500, "busy"));
    EXPECT_EQ(failureOf(service->submitAudit(package(false))), "Failed to submit audit: 500, body: busy");
    // Waits for both entries. The order is relied on below: the transport files its entry first,
    // then the submission adds the one with the package.
    auto entries = logged(2);
    ASSERT_EQ(entries.size(), 2u) << "the transport's entry and the submission's";
    EXPECT_EQ(entries[1].message, "Error submitting audit to TaxCore: Failed to submit audit: 500, body: busy");
    EXPECT_EQ(entries[1].requestPayload, package(false).toText());
    // The metadata lets an entry be traced to its invoice and endpoint.
    EXPECT_EQ(entries[1].metadata, (Json{{"invoiceNumber", "AB12CD34-AB12CD34-7"}, {"endpoint", "/api/v3/sdc/audit"}}));

    // A v4 package with no v4 token to be had.
    secureElement->secureElement()->pin.reset();
    EXPECT_EQ(failureOf(service->submitAudit(package(true))),
              "HttpClientException: [NOT_CONFIGURED] Secure element or PIN not available, cannot fetch v4 token");
    // Only one entry more: the failure comes before any request, so the transport has nothing to
    // file.
    entries = logged(3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_THAT(entries[2].message, HasSubstr("Error submitting audit to TaxCore: HttpClientException: [NOT_CONF"));
    EXPECT_EQ(calls().size(), 1u) << "nothing sent for the v4 package";
}

TEST_F(TaxCoreServiceTest, ProofOfAuditRequestIsSentAndJudgedBy2xx)
{
    configure();
    const ProofOfAuditRequest request{"QVJQ", 10000, 2500};
    // 204 has no body and still counts as success, as opposed to the command reports, which accept
    // 200 alone.
    on("POST", "/api/v3/sdc/audit-proof", PluginAnswer::status(204));
    EXPECT_TRUE(runTask(service->processProofOfAudit(request)));
    // Compared as text, so the names and their order are part of what is checked.
    EXPECT_EQ(calls().back().body, Json(R"({"auditRequestPayload":"QVJQ","limit":10000,"sum":2500})"));
    on("POST", "/api/v3/sdc/audit-proof", PluginAnswer::status(409));
    EXPECT_EQ(failureOf(service->processProofOfAudit(request)), "Failed to process proof of audit: 409");
}

TEST_F(TaxCoreServiceTest, CommandReportsAreTrueOnlyFor200AndNeverFail)
{
    configure();
    const DateTime now = scheduler->clock().nowUtc();
    // Three outcomes: accepted, refused by status, and failed in the transport. The last must come
    // back as false and not as an exception.
    on("PUT", "/api/v3/sdc/commands/ok", PluginAnswer::status(200));
    on("PUT", "/api/v3/sdc/commands/gone", PluginAnswer::status(410));
    on("PUT", "/api/v3/sdc/commands/down", PluginAnswer::error("NETWORK_ERROR", "reset"));
    EXPECT_TRUE(runTask(service->_notifyCommandProcessed({"ok", false, now})));
    // The second field of the report is sent as the body, here the bare word false.
    EXPECT_EQ(calls().back().body, Json("false"));
    EXPECT_FALSE(runTask(service->_notifyCommandProcessed({"gone", true, now})));
    EXPECT_FALSE(runTask(service->_notifyCommandProcessed({"down", true, now})));
    // TaxCore's id is one path segment, whatever it holds.
    EXPECT_FALSE(runTask(service->_notifyCommandProcessed({"../audit?x=1", true, now})));
    // The slash becomes %2F, the question mark %3F and the equals sign %3D, while the dots stay.
    // The false above comes from the 404 for an address with no route.
    EXPECT_EQ(calls().back().url, std::string(kBase) + "/api/v3/sdc/commands/..%2Faudit%3Fx%3D1");
}

// --- Tokens.

TEST_F(TaxCoreServiceTest, TokensAreKeptPerEnvironmentAndCard)
{
    // Owner is environment id, underscore, uid; the storage key adds its own prefix, with v4_ in
    // it for the v4 token.
    EXPECT_EQ(service->tokenOwner(), std::string(kEnvironmentId) + "_" + kCardUid);
    EXPECT_EQ(SecureStorageService::tokenKey(service->tokenOwner()), "auth_token_api.sandbox.taxcore.test_AB12CD34");
    EXPECT_EQ(SecureStorageService::tokenKey(service->tokenOwner(), PosProtocol::v4),
              "auth_token_v4_api.sandbox.taxcore.test_AB12CD34");
    // Without a card the environment id falls back to "default" and the owner has no uid part, so
    // no underscore trails the key.
    secureElement->setSecureElement(nullptr);
    EXPECT_EQ(service->environmentId(), "default");
    EXPECT_EQ(SecureStorageService::tokenKey(service->tokenOwner()), "auth_token_default");
    EXPECT_EQ(SecureStorageService::tokenKey(service->tokenOwner(), PosProtocol::v4), "auth_token_v4_default");
}

TEST_F(TaxCoreServiceTest, ConfigureStoresTheTokenAndSetsTheHeadersInOrder)
{
    configure("tok-A");
    // Saving the token is spawned by the configuration; reading it back before that work has run
    // could miss it.
    settle();
    EXPECT_TRUE(service->isConfigured());
    EXPECT_EQ(client->baseUrl(), std::optional<std::string>(kBase));
    // Compared as a sequence, so the token header must come first.
    EXPECT_EQ(client->defaultHeaders(),
              (HttpHeaders{{"TaxCoreAuthenticationToken", "tok-A"},
                           {"Content-Type", "application/json"},
                           {"Accept", "application/json"}}));
    EXPECT_EQ(runTask(service->readStoredToken())->token, "tok-A");
    EXPECT_EQ(runTask(storage->readToken(kEnvironmentId)), std::nullopt) << "never under the environment alone";
}

TEST_F(TaxCoreServiceTest, RestoreTakesOnlyThisCardsUnexpiredStoredToken)
{
    struct Case {
        const char* name;
        std::optional<std::string> expiresAt;
        bool restored;
    };
    // Virtual now is 2024-05-01T10:00:00 local; a token counts as expired 300 s early.
    const std::vector<Case> cases = {
        {"none stored", std::nullopt, false},
        {"6 minutes left", "2024-05-01T10:06:00", true},
        {"4 minutes left", "2024-05-01T10:04:00", false},
        {"unparsable", "tomorrow", false},
    };
    for (const Case& c : cases) {
        // Each case starts clean: dispose() drops the configuration left by the case before, and
        // deleting the token keeps an earlier one from being restored.
        service->dispose();
        runTask(storage->deleteToken(service->tokenOwner()));
        if (c.expiresAt)
            runTask(storage->saveToken(AuthToken{"stored", *c.expiresAt}, service->tokenOwner()));
        // At 10:00 with a margin of 300 s, a token until 10:06 has 360 s left and is taken, one
        // until 10:04 has 240 s and is not. An expiry that cannot be parsed counts as expired.
        EXPECT_EQ(runTask(service->restoreFromCachedToken()), c.restored) << c.name;
        EXPECT_EQ(service->isConfigured(), c.restored) << c.name;
    }
    // Card A's token is stored; card B of the same environment is not configured by it.
    service->dispose();
    useCard(otherCard());
    EXPECT_EQ(service->environmentId(), kEnvironmentId);
    EXPECT_FALSE(runTask(service->restoreFromCachedToken()));
}

TEST_F(TaxCoreServiceTest, ForgetCardClearsTheCardsConfigurationOfTheSharedClient)
{
    configure("tok-A");
    on("PUT", "/api/v3/sdc/status", PluginAnswer::status(200, "[]"));
    runTask(service->notifyOnline());
    // Must clear the client too, not just the service: the client is shared and would carry the
    // address and token to the next card.
    service->forgetCard(); // card A removed
    EXPECT_FALSE(service->isConfigured());
    EXPECT_EQ(client->baseUrl(), std::nullopt);

    // A new service around the same client, card B inserted: nothing of A is sent.
    service = std::make_shared<TaxCoreService>(
        client,
        TaxCoreService::Collaborators{[this] { return secureElement; }, [this] { return env; },
                                      [this] { return storage; }, nullptr, &scheduler->clock()});
    useCard(otherCard());
    EXPECT_THAT(failureOf(service->notifyOnline()), HasSubstr("NOT_CONFIGURED"));
    // The one request is card A's own status call; the refused one for card B was not sent.
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(TaxCoreServiceTest, TheV4TokenIsCachedStoredAndFetchedPerCard)
{
    onToken("/api/v4/sdc/token", kV4TokenJson);
    // The first round fetches, the later ones must be served without the card road, which the list
    // of fetched addresses proves.
    for (int call = 0; call < 3; ++call)
        EXPECT_EQ(runTask(service->_getV4Token()).token, "fresh-v4") << call;
    EXPECT_EQ(tokenUrls(), std::vector<std::string>{std::string(kBase) + "/api/v4/sdc/token"}) << "fetched once";
    EXPECT_EQ(runTask(service->readStoredToken(PosProtocol::v4))->token, "fresh-v4");

    // Another card: neither A's cached nor A's stored token, a fetch of its own.
    useCard(otherCard());
    // Replaces the body at the same address, so "card-B-v4" can only come from a new fetch.
    onToken("/api/v4/sdc/token", R"({"token":"card-B-v4","expiresAt":"2024-05-01T12:00:00"})");
    EXPECT_EQ(runTask(service->_getV4Token()).token, "card-B-v4");
    EXPECT_EQ(tokenUrls().size(), 2u);
}

TEST_F(TaxCoreServiceTest, TokenFetchGoesThroughTheCardRoadAndFailsAsNetworkError)
{
    onToken("/api/v3/sdc/token", kTokenJson);
    // Needs no configure(): the address comes from the card, and the fetch itself is what yields a
    // token.
    EXPECT_EQ(runTask(service->fetchToken()), (AuthToken{"fresh-v3", "2024-05-01T12:00:00"}));
    EXPECT_EQ(tokenUrls(), std::vector<std::string>{std::string(kBase) + "/api/v3/sdc/token"});

    struct Case {
        const char* name;
        std::optional<std::string> body; // none: the plug-in's fetch fails
    };
    const std::vector<Case> cases = {
        {"refused", std::nullopt}, {"not a token", R"({"token":1})"}, {"not JSON", "<html>"}};
    for (const Case& c : cases) {
        // Builds a host of its own for each case from the first and fifth letters of its name:
        // "refused" gives rs.test, "not a token" na.test and "not JSON" nJ.test. Two names begin
        // alike, so the first letters would not do.
        const std::string base = std::string("https://") + c.name[0] + c.name[4] + ".test";
        if (c.body) {
            std::string path = base + "/api/v3/sdc/token";
            onTokenAt(path, *c.body);
        }
        try {
            // Asks the secure element directly, as the service would pass the card's address and
            // not the one of this case.
            runTask(secureElement->fetchToken(base, kCardPin));
            ADD_FAILURE() << c.name;
        } catch (const SdcException& e) {
            // A refused fetch, a wrong type and a body that is not JSON all end in the same code,
            // so callers need handle only one.
            EXPECT_EQ(e.code(), ResponseCode::networkError) << c.name;
        }
    }
    // One report of each failure, beside the reader service's own entry of the refused fetch.
    const auto reported = [this] {
        // Filters by category and prefix, since the log also holds the reader's entry. logged(0)
        // reads without waiting, so the wait is done below.
        int count = 0;
        for (const ErrorLogEntry& entry : logged(0))
            if (entry.category == "TAXCORE_ERROR" && entry.message.starts_with("[SecureElementService.fetchToken] "))
                ++count;
        return count;
    };
    waitUntil([&] { return reported() == 3; });
    // Checked again after the wait, so that a count other than three is reported as such.
    EXPECT_EQ(reported(), int(cases.size()));
}

} // namespace
} // namespace orvane::test
