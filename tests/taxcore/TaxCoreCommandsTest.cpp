/*
 * Hands batches of commands to the TaxCore service, directly or through its start-up fetch, and
 * checks the traces they leave: stored config files, APDUs sent to the simulated card, reports
 * sent by PUT and error-log entries. Two answers must not be confused. The batch's return value
 * tells whether the reports were accepted, while a command's own success stands in the results
 * file and in its report's body. So a batch of refused commands still returns true, and a command
 * that worked can sit in a batch that returns false.
 */
#include "TaxCoreFixture.h"

#include "base/Base64.h"
#include "secure_element/Apdu.h"
#include "services/state/AppStateManager.h"

#include <QDir>

#include <gmock/gmock.h>

namespace orvane::test {
namespace {

using ::testing::HasSubstr;

// Without a uid the command is addressed to no particular card and is carried out; with one it
// must match the card in use.
TaxCoreCommand command(std::string id, CommandType type, std::string payload,
                       std::optional<std::string> uid = std::nullopt)
{
    return TaxCoreCommand{std::move(id), type, std::move(payload), std::move(uid)};
}

class TaxCoreCommandsTest : public TaxCoreFixture {
protected:
    void SetUp() override
    {
        TaxCoreFixture::SetUp();
        configure();
        // Every report is accepted unless a test says otherwise.
        for (const char* id : {"r1", "r2", "e1", "d1", "t1", "v1", "p1", "x1"})
            on("PUT", std::string("/api/v3/sdc/commands/") + id, PluginAnswer::status(200));
        service->setArpResubmission([this]() -> Task<> {
            ++arpRequests;
            co_return;
        });
        settle();
    }
    // localAudit changes what follows a refused proof of audit: with it set, no new audit request
    // is asked for.
    bool process(std::vector<TaxCoreCommand> commands, bool localAudit = false)
    {
        return runTask(service->processCommands(std::move(commands), localAudit));
    }
    // The ".results" file: id and success of each result, in order.
    std::vector<std::pair<std::string, bool>> results() const
    {
        std::vector<std::pair<std::string, bool>> out;
        // Each processed batch rewrites this file, so the list covers the latest batch, not the
        // whole test.
        for (const Json& r : json::parse(readData(ConfigFileType::results)))
            out.emplace_back(r["commandId"].get<std::string>(), r["success"].get<bool>());
        return out;
    }
    // The reports sent: the id in the address and the boolean body.
    std::vector<std::pair<std::string, std::string>> reports()
    {
        // Collected from the calls recorded so far, so after several batches the latest report is
        // at back().
        std::vector<std::pair<std::string, std::string>> out;
        const std::string prefix = std::string(kBase) + "/api/v3/sdc/commands/";
        for (const HttpCall& call : calls())
            if (call.method == "PUT" && call.url.starts_with(prefix))
                out.emplace_back(call.url.substr(prefix.size()), call.body.get<std::string>());
        return out;
    }
    bool cardSaw(std::uint8_t ins) const
    {
        // The second byte of a command APDU is its instruction code; the size check keeps shorter
        // records from being read past their end.
        for (const Bytes& sent : simulator->commands())
            if (sent.size() > 1 && sent[1] == ins)
                return true;
        return false;
    }
    std::string proofText(const Bytes& proof) const { return base64Encode(std::span<const std::uint8_t>(proof)); }
    // Starts an audit on the card and builds the proof from the request the card returns, so the
    // two belong together and a fresh proof is made for each use. The records are cleared so that
    // commands() later shows what the service sent, not this start.
    std::string validProof()
    {
        const Bytes arp = runTask(secureElement->startAudit());
        simulator->clearRecords();
        return proofText(card::makeProofOfAudit(arp, cardKeys().taxCoreKey));
    }
    ApduCommandBuilder apdu;
    int arpRequests = 0;
};

// The batch comes in as r1, d1, e1 and its results read r1, e1, d1: the directive is put off to
// the end, the others keep their order. The stored command list leaves the directive out.
TEST_F(TaxCoreCommandsTest, NonDirectivesApplyFirstInOrderThenDirectivesAndAllAreReported)
{
    const std::string newEnv = json::write(environmentParameters("https://verify-2.test/"));
    const std::vector<TaxCoreCommand> batch = {command("r1", CommandType::setTaxRates, json::write(rates(4, 10.0))),
                                               command("d1", CommandType::forwardSecureElementDirective, "DIR"),
                                               command("e1", CommandType::setTaxCoreEnv, newEnv)};
    EXPECT_TRUE(process(batch));
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, bool>>{{"r1", true}, {"e1", true}, {"d1", true}}));
    EXPECT_EQ(json::parse(readData(ConfigFileType::commands)), commandListToJson({batch[0], batch[2]}));
    EXPECT_EQ(json::parse(readData(ConfigFileType::rates)), rates(4, 10.0));
    EXPECT_EQ(json::parse(readData(ConfigFileType::env)), json::parse(newEnv));
    // The card gets the bytes of the Base64 text, not the decoded payload, after the applet is
    // selected.
    const std::string directive = batch[1].payloadAsBase64();
    EXPECT_EQ(simulator->commands(),
              std::vector<Bytes>({apdu.buildSelectAppletApdu(),
                                  apdu.buildForwardDirectiveApdu(Bytes(directive.begin(), directive.end()))}));
    auto sent = reports();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"d1", "true"}, {"e1", "true"}, {"r1", "true"}}));

    // A failed report makes the batch's answer false; the results stay.
    on("PUT", "/api/v3/sdc/commands/t1", PluginAnswer::status(500));
    EXPECT_FALSE(process({command("t1", CommandType::setTimeServerUrl, "ntp://anything")}));
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, bool>>{{"t1", true}}));
}

TEST_F(TaxCoreCommandsTest, NewRatesParametersAndAddressServeTheNextSigning)
{
    // Fetched once and kept: the checks follow this same object, so a command must update the live
    // context in place, not swap in another.
    const auto context = env->environmentContext();
    EXPECT_EQ(context->taxRates.taxRateGroups.front().groupId, 3);
    EXPECT_TRUE(process({command("r1", CommandType::setTaxRates, json::write(rates(4, 10.0)))}));
    ASSERT_EQ(context->taxRates.taxRateGroups.size(), 1u);
    EXPECT_EQ(context->taxRates.taxRateGroups.front().groupId, 4) << "no new PIN needed";
    // The other stored form of the rates reads as well.
    EXPECT_TRUE(
        process({command("r2", CommandType::setTaxRates, json::write(Json{{"taxRateGroups", rates(6, 10.0)}}))}));
    EXPECT_EQ(context->taxRates.taxRateGroups.front().groupId, 6);
    // Loads the rates again, so the stored file must be readable in this form as well as the
    // command's payload.
    EXPECT_EQ(env->loadTaxRateGroups().taxRateGroups.front().groupId, 6);

    EXPECT_TRUE(process(
        {command("e1", CommandType::setTaxCoreEnv, json::write(environmentParameters("https://verify-2.test/")))}));
    EXPECT_EQ(context->verificationUrl, "https://verify-2.test/");

    // TaxCore's address holds over later reloads, for the rest of this environment.
    EXPECT_TRUE(process({command("v1", CommandType::setVerificationUrl, "https://tc-set.test/v")}));
    EXPECT_EQ(context->verificationUrl, "https://tc-set.test/v");
    // Both files change in one batch. Group 5 takes effect, but verify-3 does not displace the
    // address set by v1, which ranks above the one in the environment parameters.
    EXPECT_TRUE(process(
        {command("r2", CommandType::setTaxRates, json::write(rates(5, 10.0))),
         command("e1", CommandType::setTaxCoreEnv, json::write(environmentParameters("https://verify-3.test/")))}));
    EXPECT_EQ(context->taxRates.taxRateGroups.front().groupId, 5);
    EXPECT_EQ(context->verificationUrl, "https://tc-set.test/v");
    EXPECT_EQ(readData(ConfigFileType::env).find("tc-set"), std::string::npos) << "the address is not written";
}

TEST_F(TaxCoreCommandsTest, APayloadThatDoesNotReadLeavesTheOldFileAndReportsFalse)
{
    // The payload has to be read and checked in full before anything is written: the last rates
    // case is well-formed JSON with one key missing and must still leave file and context alone.
    struct Case {
        const char* name;
        CommandType type;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"rates not JSON", CommandType::setTaxRates, "{not json"},
        {"rates without groups", CommandType::setTaxRates, "[]"},
        {"rates of the wrong form", CommandType::setTaxRates, R"({"groups":[]})"},
        {"a group missing its id", CommandType::setTaxRates, R"([{"validFrom":"2024-01-01","taxCategories":[]}])"},
        {"env not JSON", CommandType::setTaxCoreEnv, ""},
        {"env missing keys", CommandType::setTaxCoreEnv, R"({"organizationName":"x"})"},
    };
    const std::string oldRates = readData(ConfigFileType::rates);
    const std::string oldEnv = readData(ConfigFileType::env);
    const auto context = env->environmentContext();
    const TaxRates oldContextRates = context->taxRates;
    // The set-up has no route for this id; without one the report would fail and process() return
    // false.
    on("PUT", "/api/v3/sdc/commands/bad", PluginAnswer::status(200));
    for (const Case& c : cases) {
        EXPECT_TRUE(process({command("bad", c.type, c.payload)})) << c.name;
        EXPECT_EQ(results(), (std::vector<std::pair<std::string, bool>>{{"bad", false}})) << c.name;
        EXPECT_EQ(reports().back(), (std::pair<std::string, std::string>{"bad", "false"})) << c.name;
        EXPECT_EQ(readData(ConfigFileType::rates), oldRates) << c.name;
        EXPECT_EQ(readData(ConfigFileType::env), oldEnv) << c.name;
        EXPECT_EQ(context->taxRates, oldContextRates) << c.name;
    }
    const auto entries = logged(cases.size());
    ASSERT_EQ(entries.size(), cases.size());
    for (const ErrorLogEntry& entry : entries) {
        EXPECT_EQ(entry.category, "INITIALIZATION_ERROR");
        EXPECT_THAT(entry.message, HasSubstr("[TaxCoreService.processCommands("));
    }
}

TEST_F(TaxCoreCommandsTest, AProofOfAuditIsAppliedOnTheCardAndReopensSigning)
{
    auto state = AppStateManager::create(scheduler, ServiceRegistry::instance());
    // Replaces the fixture's service with one that can reach an application state, which the
    // checks on the published amount and audit flag need.
    service = std::make_shared<TaxCoreService>(
        client,
        TaxCoreService::Collaborators{[this] { return secureElement; }, [this] { return env; },
                                      [this] { return storage; }, [state] { return state; }, &scheduler->clock()});
    const std::string proof = validProof();
    // Raised first, so that finding it false afterwards shows the accepted proof cleared it.
    env->setAuditRequired(true);
    EXPECT_TRUE(process({command("p1", CommandType::forwardProofOfAudit, proof)}));
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, bool>>{{"p1", true}}));
    // Builds an end-audit APDU just to take its instruction byte; the 256 bytes of content play no
    // part.
    EXPECT_TRUE(cardSaw(apdu.buildEndAuditApdu(Bytes(256))[1]));
    EXPECT_FALSE(env->auditRequired());
    EXPECT_EQ(readData(ConfigFileType::poa), proof);
    runTask(env->flushConfigWrites());
    EXPECT_EQ(env->readConfigData()["lastLimitResetTime"], "2024-05-01T10:00:00.000");
    // The state is published 50 ms after its last change; 100 ms of virtual time goes past that.
    scheduler->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(state->currentState().amount, std::optional<std::string>("0.0 / 1000000.0"));
    EXPECT_FALSE(state->currentState().isAuditRequired);
    EXPECT_EQ(arpRequests, 0);
}

TEST_F(TaxCoreCommandsTest, AProofOfAuditOfTheWrongLengthNeverReachesTheCard)
{
    struct Case {
        const char* name;
        std::string payload;
    };
    // 255 and 257 miss the required length by one on either side. The run of 344 asterisks has
    // just the length Base64 gives 256 bytes (86 groups of 4), so counting characters would let it
    // through and decoding must refuse it.
    const std::vector<Case> cases = {
        {"255 bytes", proofText(Bytes(255, 7))},
        {"257 bytes", proofText(Bytes(257, 7))},
        {"not Base64", std::string(344, '*')},
        {"empty", ""},
    };
    writeData(ConfigFileType::poa, "previous proof");
    for (const Case& c : cases) {
        // Outside a local audit the refusal asks for a new audit request, as the card's own
        // would; inside one the request travelled on removable media, so nothing is asked.
        for (const bool localAudit : {false, true}) {
            const int before = arpRequests;
            EXPECT_TRUE(process({command("p1", CommandType::forwardProofOfAudit, c.payload)}, localAudit))
                << c.name << " local " << localAudit;
            EXPECT_EQ(results(), (std::vector<std::pair<std::string, bool>>{{"p1", false}}))
                << c.name << " local " << localAudit;
            EXPECT_EQ(arpRequests - before, localAudit ? 0 : 1) << c.name << " local " << localAudit;
        }
    }
    // Not even the applet selection went out: the length is checked before the card is used.
    EXPECT_TRUE(simulator->commands().empty());
    EXPECT_EQ(readData(ConfigFileType::poa), "previous proof");
    const auto entries = logged(2 * cases.size());
    ASSERT_EQ(entries.size(), 2 * cases.size());
    EXPECT_EQ(entries[0].category, "AUDIT_ERROR");
    EXPECT_THAT(entries[0].message, HasSubstr("not 256 bytes"));
}

TEST_F(TaxCoreCommandsTest, ARefusedEndAuditAsksForANewAuditRequestOutsideALocalAudit)
{
    // The returned proof is dropped; what counts is the audit this opens on the card.
    validProof();
    // Right in length, so it passes the check on 256 bytes and the refusal comes from the card
    // itself.
    const std::string wrong = proofText(Bytes(256, 0x5A));
    EXPECT_TRUE(process({command("p1", CommandType::forwardProofOfAudit, wrong)}));
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, bool>>{{"p1", false}}));
    EXPECT_EQ(arpRequests, 1);
    EXPECT_TRUE(process({command("p1", CommandType::forwardProofOfAudit, wrong)}, true));
    EXPECT_EQ(arpRequests, 1) << "a local audit's request travelled on removable media";
}

// A package moves to the trash when it was exported and its number is not above the boundary. With
// boundary 120, packages 119 and 120 go; 118 is below it but missing from the export list, and 121
// was exported but lies beyond it. Two of the four files stay.
TEST_F(TaxCoreCommandsTest, ALocalAuditProofMovesTheExportedPackagesUpToItsBoundary)
{
    const QString outbox = env->dataFolder(DataType::outbox);
    for (const char* counter : {"118", "119", "120", "121"})
        QFile(outbox + QStringLiteral("/AB12CD34-AB12CD34-") + QString::fromLatin1(counter) + QStringLiteral(".json"))
            .open(QIODevice::WriteOnly);
    // 118 was signed while the export ran, so it is not on the media.
    env->localAudit().save(
        LocalAuditRecord{"AB12CD34-AB12CD34-120",
                         scheduler->clock().nowLocal(),
                         {"AB12CD34-AB12CD34-119.json", "AB12CD34-AB12CD34-120.json", "AB12CD34-AB12CD34-121.json"}});
    EXPECT_TRUE(process({command("p1", CommandType::forwardProofOfAudit, validProof())}, true));
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, bool>>{{"p1", true}}));
    EXPECT_EQ(
        QDir(outbox).entryList(QDir::Files, QDir::Name),
        (QStringList{QStringLiteral("AB12CD34-AB12CD34-118.json"), QStringLiteral("AB12CD34-AB12CD34-121.json")}));
    EXPECT_EQ(QDir(env->dataFolder(DataType::trash)).entryList(QDir::Files).size(), 2);
    EXPECT_EQ(env->localAudit().boundary(), std::nullopt);

    // A bare boundary says nothing of what was exported: nothing moves.
    writeData(ConfigFileType::audit, "AB12CD34-AB12CD34-121\n");
    EXPECT_TRUE(process({command("p1", CommandType::forwardProofOfAudit, validProof())}, true));
    EXPECT_EQ(QDir(outbox).entryList(QDir::Files).size(), 2);
    EXPECT_EQ(env->localAudit().boundary(), std::nullopt);

    // Without a boundary nothing moves.
    EXPECT_TRUE(process({command("p1", CommandType::forwardProofOfAudit, validProof())}, true));
    EXPECT_EQ(QDir(outbox).entryList(QDir::Files).size(), 2);
}

TEST_F(TaxCoreCommandsTest, ACommandForAnotherCardIsRefusedAndNeverPassedToTheCard)
{
    const std::string oldRates = readData(ConfigFileType::rates);
    // The address is checked per command, so x1 goes through in the same batch as three refused
    // ones. Refusals are reported too, hence the true.
    EXPECT_TRUE(
        process({command("r1", CommandType::setTaxRates, json::write(rates(9, 1.0)), std::string(kOtherUid)),
                 command("p1", CommandType::forwardProofOfAudit, proofText(Bytes(256, 1)), std::string(kOtherUid)),
                 command("d1", CommandType::forwardSecureElementDirective, "DIR", std::string(kOtherUid)),
                 command("x1", CommandType::forwardSecureElementDirective, "MINE", std::string(kCardUid))}));
    EXPECT_EQ(results(),
              (std::vector<std::pair<std::string, bool>>{{"r1", false}, {"p1", false}, {"d1", false}, {"x1", true}}));
    EXPECT_EQ(readData(ConfigFileType::rates), oldRates);
    const std::string mine
        = TaxCoreCommand{"x1", CommandType::forwardSecureElementDirective, "MINE", {}}.payloadAsBase64();
    EXPECT_EQ(simulator->commands(),
              std::vector<Bytes>(
                  {apdu.buildSelectAppletApdu(), apdu.buildForwardDirectiveApdu(Bytes(mine.begin(), mine.end()))}))
        << "only this card's directive";
    // Refused for its address, the proof does not trigger a new audit request, unlike one of the
    // wrong length.
    EXPECT_EQ(arpRequests, 0);
    const auto entries = logged(3);
    ASSERT_EQ(entries.size(), 3u);
    for (const ErrorLogEntry& entry : entries)
        EXPECT_THAT(entry.message, HasSubstr("Command meant for another card: EF56GH78"));
}

TEST_F(TaxCoreCommandsTest, AFailedStartUpFetchIsAFailureAndOverwritesNothing)
{
    // Old content in both files makes an overwrite visible: a failed fetch must stop before either
    // is touched.
    writeData(ConfigFileType::commands, "[\"last batch\"]");
    writeData(ConfigFileType::results, "[\"last results\"]");
    struct Case {
        const char* name;
        PluginAnswer answer;
    };
    // The last case is a good status with valid JSON that is an object where a list is expected;
    // it counts as a failed fetch, not as an empty batch.
    const std::vector<Case> cases = {
        {"status 500", PluginAnswer::status(500, "down")},
        {"transport", PluginAnswer::error("NETWORK_ERROR", "Connection refused")},
        {"not a list", PluginAnswer::status(200, "{\"commands\":[]}")},
    };
    for (const Case& c : cases) {
        on("GET", "/api/v3/sdc/commands", c.answer);
        EXPECT_FALSE(runTask(service->processOnStartInitCommands())) << c.name;
        EXPECT_EQ(readData(ConfigFileType::commands), "[\"last batch\"]") << c.name;
        EXPECT_EQ(readData(ConfigFileType::results), "[\"last results\"]") << c.name;
    }
    EXPECT_TRUE(reports().empty());

    // An empty list is a batch: both files are rewritten.
    on("GET", "/api/v3/sdc/commands", PluginAnswer::status(200, "[]"));
    EXPECT_TRUE(runTask(service->processOnStartInitCommands()));
    EXPECT_EQ(readData(ConfigFileType::commands), "[]");
    EXPECT_EQ(readData(ConfigFileType::results), "[]");
}

TEST_F(TaxCoreCommandsTest, ACommandWithoutIdIsReportedUnderItsGeneratedId)
{
    // The command carries no id, so the service makes one up. It cannot be known beforehand: the
    // test takes it from the results file and expects the same id in the report's address.
    on("GET", "/api/v3/sdc/commands", PluginAnswer::status(200, R"([{"type":1,"payload":"x"}])"));
    EXPECT_FALSE(runTask(service->processOnStartInitCommands())) << "no route takes the report of a new id";
    const std::string id = results().at(0).first;
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(reports().back(), (std::pair<std::string, std::string>{id, "true"}));
}

TEST_F(TaxCoreCommandsTest, WithoutAPreparedCardTheBatchFailsWhole)
{
    // Takes away the prepared card's environment, and the batch then ends in an exception before
    // any report, rather than returning false as it does for a report that was not accepted.
    env->reset();
    EXPECT_EQ(failureOf(service->processCommands({command("t1", CommandType::setTimeServerUrl, "x")})),
              "Config file not found");
    EXPECT_TRUE(reports().empty());
}

} // namespace
} // namespace orvane::test
