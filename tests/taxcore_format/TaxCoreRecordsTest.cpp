/*
 * Checks the JSON forms of the records exchanged with TaxCore: commands, answers to audit
 * packages, proof-of-audit requests and command results. Most tests read a literal text, compare
 * the fields and write the record back, so key order and number format are pinned as well as
 * values. Input of the wrong shape must end in a FormatError, and for commands the exact message
 * is checked too.
 */
#include "taxcore_format/TaxCoreRecords.h"

#include "base/Errors.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvane;

namespace {

// Returns the error text, or the word read if the command was accepted, so a wrong acceptance
// shows up as a plain text mismatch. Exceptions other than FormatError pass through and fail the
// test.
std::string readFailure(const Json& json)
{
    try {
        TaxCoreCommand::fromJson(json);
    } catch (const FormatError& error) {
        return error.what();
    }
    return "read";
}

} // namespace

TEST(TaxCoreCommandTest, ReadsEveryTypeByItsWireNumberAndWritesTheFourKeysInOrder)
{
    // The wire numbers have gaps: 3, 4 and 6 name no command type, so a type cannot be derived
    // from its position in a list.
    const struct {
        int wire;
        CommandType type;
    } cases[] = {{0, CommandType::setTaxRates},        {1, CommandType::setTimeServerUrl},
                 {2, CommandType::setVerificationUrl}, {5, CommandType::forwardProofOfAudit},
                 {7, CommandType::setTaxCoreEnv},      {8, CommandType::forwardSecureElementDirective}};
    for (const auto& c : cases) {
        // The literal has its keys in the order toJson must write them, so comparing the two dumps
        // also checks the order.
        const Json json = Json::parse(R"({"commandId":"c1","type":)" + std::to_string(c.wire)
                                      + R"(,"payload":"p","uid":"ABCD1234"})");
        const TaxCoreCommand command = TaxCoreCommand::fromJson(json);
        EXPECT_EQ(command.type, c.type) << c.wire;
        EXPECT_EQ(command.toJson().dump(), json.dump()) << c.wire;
    }
    // Reading and writing are not symmetric here: an absent uid is read as no value but written
    // back as an explicit null.
    const TaxCoreCommand noUid = TaxCoreCommand::fromJson(Json::parse(R"({"commandId":"c","type":1,"payload":""})"));
    EXPECT_EQ(noUid.uid, std::nullopt);
    EXPECT_EQ(noUid.toJson().dump(), R"({"commandId":"c","type":1,"payload":"","uid":null})");
}

TEST(TaxCoreCommandTest, AMissingIdIsANewUuidAndAWrongTypeNamesTheSupportedValues)
{
    // An absent commandId and a null one are treated alike, and each read makes a new id. A UUID
    // in text form is 32 hex digits and 4 hyphens, 36 characters.
    const TaxCoreCommand a = TaxCoreCommand::fromJson(Json::parse(R"({"type":1,"payload":"x"})"));
    const TaxCoreCommand b = TaxCoreCommand::fromJson(Json::parse(R"({"commandId":null,"type":1,"payload":"x"})"));
    EXPECT_EQ(a.commandId.size(), 36u);
    EXPECT_NE(a.commandId, b.commandId);

    // The message quotes the refused value as JSON, so the number 3 appears bare while the text
    // "0" keeps its quotes. A missing type has a message of its own.
    EXPECT_EQ(readFailure(Json::parse(R"({"type":3,"payload":"x"})")),
              "`3` is not one of the supported values: 0, 1, 2, 5, 7, 8");
    EXPECT_EQ(readFailure(Json::parse(R"({"payload":"x"})")),
              "A value must be provided. Supported values: 0, 1, 2, 5, 7, 8");
    EXPECT_EQ(readFailure(Json::parse(R"({"type":"0","payload":"x"})")),
              "`\"0\"` is not one of the supported values: 0, 1, 2, 5, 7, 8");
    EXPECT_EQ(readFailure(Json::parse(R"({"type":0,"payload":{}})")), taxcore_command::kInvalidCommand);
    EXPECT_THROW(readCommandList(Json::object()), FormatError);
}

TEST(AuditPackageResponseTest, ReadsTaxCoreAnswersAndNamesEveryStatus)
{
    // Status 4 is the success status, and the unknown key extra is ignored. summary and toString
    // word the same status differently.
    const auto response = AuditPackageResponse::fromJson(
        Json::parse(R"({"commands":[{"commandId":"k","type":1,"payload":""}],"status":4,"extra":1})"));
    EXPECT_TRUE(response.isSuccess());
    ASSERT_EQ(response.commands.size(), 1u);
    EXPECT_EQ(response.summary(), "AuditPackageResponse: status=4, message=Invoice is verified");
    EXPECT_EQ(response.toString(), "AuditPackageResponse{status: 4, isSuccess: true, message: Success}");

    // In turn: no commands, commands that are not an array, a status given as text, a top level
    // that is not an object, and a number far beyond any integer range.
    for (const char* bad : {R"({"status":4})", R"({"commands":{},"status":4})", R"({"commands":[],"status":"4"})",
                            R"([])", R"({"commands":[],"status":1e300})"})
        EXPECT_THROW(AuditPackageResponse::fromJson(Json::parse(bad)), FormatError) << bad;

    EXPECT_EQ(AuditPackageResponse::statusMessage(7), "Unknown error with status code: 7");
    const AuditPackageResponse notStored{{}, AuditPackageResponse::kCannotBeStored};
    // Only the beginning is compared, which leaves the rest of the message free to change.
    EXPECT_EQ(notStored.toString().rfind(
                  "AuditPackageResponse{status: 1, isSuccess: false, message: Invoice cannot be stored", 0),
              0u);
}

TEST(ProofOfAuditRequestTest, KeepsItsKeyOrderAndNeverPrintsThePayload)
{
    const ProofOfAuditRequest request{"QUJD", 1000000, 2500};
    EXPECT_EQ(request.toJson().dump(), R"({"auditRequestPayload":"QUJD","limit":1000000,"sum":2500})");
    EXPECT_EQ(ProofOfAuditRequest::fromJson(request.toJson()), request);
    EXPECT_EQ(request.toString(), "ProofOfAuditRequest{auditRequestPayload: [encrypted], limit: 1000000, sum: 2500}");
    // The sum is missing, and a missing field is refused rather than read as zero.
    EXPECT_THROW(ProofOfAuditRequest::fromJson(Json::parse(R"({"auditRequestPayload":"x","limit":1})")), FormatError);
}

TEST(CommandResultTest, TheMomentIsUtcWithMillisecondsAndZ)
{
    // The fraction has at least three digits and grows when microseconds are present: no fraction
    // becomes .000 and .5 becomes .500, while .123456 is kept whole.
    const struct {
        DateTime moment;
        const char* text;
    } cases[] = {
        {*DateTime::parse("2024-05-01T08:00:00Z"), "2024-05-01T08:00:00.000Z"},
        {*DateTime::parse("2024-05-01T08:00:00.123456Z"), "2024-05-01T08:00:00.123456Z"},
        // A local moment (Europe/Belgrade, summer time) is written as its UTC instant.
        {*DateTime::parse("2024-05-01T10:00:00.5"), "2024-05-01T08:00:00.500Z"},
    };
    for (const auto& c : cases) {
        const CommandResult result{"c1", true, c.moment};
        const Json json = result.toJson();
        EXPECT_EQ(json.dump(), std::string(R"({"commandId":"c1","success":true,"dateAndTime":")") + c.text + "\"}");
        // Compared in microseconds since the epoch, so a reader that dropped digits after the
        // milliseconds would fail on the second case.
        EXPECT_EQ(CommandResult::fromJson(json).dateAndTime.epochMicros(), c.moment.epochMicros()) << c.text;
    }
}
