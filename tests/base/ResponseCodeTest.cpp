/*
 * Holds the expected properties of each response code and the shape of the errors built on them.
 * The first test walks a table in enum order and compares each lookup with its row, so a new enum
 * value needs a row at the same position. The others check the text an exception carries, how
 * validation failures are collected per property, and the fixed JSON bodies for requests turned
 * away before processing.
 */
#include "base/ResponseCode.h"
#include "base/Errors.h"

#include <gtest/gtest.h>

using namespace orvane;

TEST(ResponseCodeTest, TableOfEveryValue)
{
    // Only independent facts are stored here; the v2 status and the printed form are worked out
    // from the category and the name inside the loop.
    struct Row {
        ResponseCode rc;
        const char* name;
        const char* text;
        const char* category;
        const char* message;
        int status;
    };
    using RC = ResponseCode;
    // Shared by the rows whose code has no message of its own, Info rows included.
    const char* F = "Operation failed";
    // The first digit of the code text goes with the category: 0 for Info, 1 for Warning, 2 for
    // Error, 3 for MSC. The HTTP status does not follow from the category and must be looked up
    // for each code; the Warning rows alone use 200, 400, 401 and 428.
    const Row rows[] = {
        {RC::allOK, "allOK", "0000", "Info", "Success", 200},
        {RC::pinOK, "pinOK", "0100", "Info", "PIN verified successfully", 200},
        {RC::internetAvailable, "internetAvailable", "0210", "Info", F, 200},
        {RC::internetUnavailable, "internetUnavailable", "0220", "Info", F, 200},
        {RC::storage90PercentFull, "storage90PercentFull", "1100", "Warning", F, 200},
        {RC::seIsNotPresent, "seIsNotPresent", "1300", "Warning", F, 400},
        {RC::auditRequired, "auditRequired", "1400", "Warning", F, 428},
        {RC::pinCodeRequired, "pinCodeRequired", "1500", "Warning", "PIN authentication required", 401},
        {RC::undefinedWarning, "undefinedWarning", "1999", "Warning", F, 200},
        {RC::pinNotOK, "pinNotOK", "2100", "Error", "Invalid PIN", 400},
        {RC::cardLocked, "cardLocked", "2110", "Error", "Card is locked", 400},
        {RC::seLocked, "seLocked", "2210", "Error", F, 401},
        {RC::seCommunicationFailed, "seCommunicationFailed", "2220", "Error",
         "Failed to communicate with secure element", 400},
        {RC::seProtocolMismatch, "seProtocolMismatch", "2230", "Error", F, 400},
        {RC::seCounterOverflow, "seCounterOverflow", "2240", "Error", "Secure element counter has reached its limit",
         503},
        {RC::invalidTaxLabels, "invalidTaxLabels", "2310", "Error", F, 400},
        {RC::taxCategoriesExceeded, "taxCategoriesExceeded", "2320", "Error",
         "Maximum number of tax categories exceeded", 422},
        {RC::maximumLimitExceeded, "maximumLimitExceeded", "2330", "Error", "Maximum amount limit exceeded", 422},
        {RC::invalidInvoiceData, "invalidInvoiceData", "2340", "Error", "Invalid invoice data", 422},
        {RC::auditNotStarted, "auditNotStarted", "2350", "Error", "Audit has not been started", 422},
        {RC::fiscalizationDisabled, "fiscalizationDisabled", "2360", "Error", "Fiscalization is disabled by the system",
         422},
        {RC::invalidAuditIdentification, "invalidAuditIdentification", "2370", "Error", "Invalid audit identification",
         422},
        {RC::deviceNotConfigured, "deviceNotConfigured", "2400", "Error", "Device is not configured", 503},
        {RC::networkError, "networkError", "2500", "Error", "Network error occurred", 502},
        {RC::fieldRequired, "fieldRequired", "2800", "Error", F, 422},
        {RC::fieldLengthExceeded, "fieldLengthExceeded", "2801", "Error", F, 422},
        {RC::fieldTooShort, "fieldTooShort", "2802", "Error", F, 422},
        {RC::fieldLengthInvalid, "fieldLengthInvalid", "2803", "Error", F, 422},
        {RC::fieldOutOfRange, "fieldOutOfRange", "2804", "Error", F, 422},
        {RC::fieldValueInvalid, "fieldValueInvalid", "2805", "Error", F, 422},
        {RC::invalidDataFormat, "invalidDataFormat", "2806", "Error", F, 422},
        {RC::listLengthLessThanExpected, "listLengthLessThanExpected", "2807", "Error", F, 422},
        {RC::listLengthExceeded, "listLengthExceeded", "2808", "Error", F, 422},
        {RC::seExpired, "seExpired", "2809", "Error", F, 400},
        {RC::cardReaderMissing, "cardReaderMissing", "3100", "MSC", "Card reader not found", 503},
        {RC::auditDriveNotFound, "auditDriveNotFound", "3101", "MSC", F, 500},
        {RC::auditFolderAccessDenied, "auditFolderAccessDenied", "3102", "MSC", F, 500},
        {RC::notEnoughSpaceForAudit, "notEnoughSpaceForAudit", "3103", "MSC", F, 500},
        {RC::commandsFileNotFound, "commandsFileNotFound", "3104", "MSC", F, 500},
        {RC::proofOfAuditInvalid, "proofOfAuditInvalid", "3105", "MSC", F, 500},
        {RC::readerNotSupported, "readerNotSupported", "3106", "MSC", F, 503},
        {RC::clockNotValid, "clockNotValid", "3107", "MSC", F, 500},
        {RC::clockZoneNotValid, "clockZoneNotValid", "3108", "MSC", F, 500},
        {RC::clockNotAutomatic, "clockNotAutomatic", "3109", "MSC", F, 500},
        {RC::ntpServerNotValid, "ntpServerNotValid", "3110", "MSC", F, 500},
    };
    // A missing or surplus row stops the test here, before the loop reports a string of shifted
    // positions.
    ASSERT_EQ(std::size(rows), static_cast<std::size_t>(kResponseCodeCount));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // The enum must count up from 0 without gaps in the order of the rows. A value put in the
        // middle moves the number of each one after it.
        EXPECT_EQ(static_cast<std::size_t>(r.rc), i) << r.name;
        EXPECT_EQ(response_code::name(r.rc), r.name);
        EXPECT_EQ(response_code::codeText(r.rc), r.text) << r.name;
        EXPECT_EQ(response_code::category(r.rc), r.category) << r.name;
        EXPECT_EQ(response_code::message(r.rc), r.message) << r.name;
        EXPECT_EQ(response_code::httpStatus(r.rc), r.status) << r.name;
        // The v2 status knows two outcomes, 200 for Info and 400 for the rest. So
        // storage90PercentFull, a Warning with status 200 in the table, gives 400 here.
        EXPECT_EQ(response_code::v2Status(r.rc), std::string(r.category) == "Info" ? 200 : 400) << r.name;
        EXPECT_EQ(response_code::toString(r.rc), std::string("ResponseCode.") + r.name);
        // The way back from text to code works only while no two codes share a text.
        EXPECT_EQ(response_code::fromCodeText(r.text), r.rc);
    }
    EXPECT_FALSE(response_code::fromCodeText("9999"));
    // The leading zero belongs to the code: "0100" is pinOK, but "100" matches nothing.
    EXPECT_FALSE(response_code::fromCodeText("100"));
}

TEST(ErrorsTest, SdcExceptionTextIsTheCodeText)
{
    const SdcException e(ResponseCode::maximumLimitExceeded);
    // The exception's text is the bare code and not the message, so whoever logs or forwards
    // what() gets "2330". STREQ compares the characters; EXPECT_EQ on a C string would compare
    // addresses.
    EXPECT_STREQ(e.what(), "2330");
    EXPECT_EQ(e.code(), ResponseCode::maximumLimitExceeded);
}

TEST(ErrorsTest, ModelStateKeepsFirstFailureOrderAndNoRepeats)
{
    ModelState state;
    // Properties are listed in the order of their first failure, so cashier stays ahead of
    // items[0].name however the later failures alternate.
    addModelStateError(state, "cashier", "2803");
    addModelStateError(state, "items[0].name", "2800");
    addModelStateError(state, "cashier", "2802");
    // A repeat of the first failure, which is dropped. The errors of a property keep their order
    // of arrival and are not sorted, so 2803 stays ahead of 2802.
    addModelStateError(state, "cashier", "2803");
    // Takes the enum value instead of a text, yet lands in the same list as the calls above, as
    // "2805".
    state.add("items[0].name", ResponseCode::fieldValueInvalid);
    const ValidationException e(state);
    EXPECT_EQ(json::write(e.toJson()),
              R"({"message":"The request is invalid.","modelState":[)"
              R"({"property":"cashier","errors":["2803","2802"]},)"
              R"({"property":"items[0].name","errors":["2800","2805"]}]})");
}

TEST(ErrorsTest, GuardErrorBodies)
{
    // These bodies have the shape of a validation failure with a single error under an empty
    // property name. Their wording is separate from response_code::message: code 2400 reads
    // "Device not configured" here and "Device is not configured" in the table.
    EXPECT_EQ(json::write(ErrorResponse::deviceNotConfigured().toJson()),
              R"({"message":"Device not configured","modelState":[{"property":"","errors":["2400"]}]})");
    EXPECT_EQ(json::write(ErrorResponse::pinCodeRequired().toJson()),
              R"({"message":"PIN code required","modelState":[{"property":"","errors":["1500"]}]})");
    EXPECT_EQ(json::write(ErrorResponse::secureElementNotPresent().toJson()),
              R"({"message":"Secure element not present","modelState":[{"property":"","errors":["1300"]}]})");
}
