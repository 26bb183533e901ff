/*
 * Pins the exact answers of the POS API's response builders, for the current form (ApiResponse,
 * toResponse) and the legacy one (V2Response, toV2Response). Three table tests list a builder call
 * beside the status, content type, RequestId and body it has to give, and expectGolden runs the
 * call and compares them. Errors that reach the builders as exceptions are made with thrown(). The
 * remaining tests call the helpers for grouping field errors, deduping messages and turning an
 * exception into a field error directly.
 */
#include "server/ResponseBuilders.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace orvane {
namespace {

// Throws and catches the value to get an exception_ptr that keeps its exact type: an out_of_range
// stays one instead of being sliced to a base. As a template it also takes values that are no
// exceptions, such as the int 42 below.
template <typename E>
std::exception_ptr thrown(E error)
{
    try {
        throw error;
    } catch (...) {
        return std::current_exception();
    }
}

// Expected even where the body is empty: ApiResponse::ok without a body still answers with the
// JSON content type.
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kPlain = "text/plain; charset=utf-8";

// One builder call with its whole expected answer. A row holds the call and not its result, so
// filling the table builds no response.
struct GoldenCase {
    const char* name;
    std::function<http::Response()> build;
    int status;
    const char* contentType;
    // nullopt demands that the header is absent. An empty id passed to ok() counts as no id, so
    // that row expects nullopt as well.
    std::optional<std::string> requestId;
    // Compared as text, so key order and spacing count: {"b":1,"a":"x"} has to come out in
    // insertion order, not sorted.
    std::string body;
};

// The checks are non-fatal, so one wrong field hides neither the other fields nor the rows after
// it.
void expectGolden(const GoldenCase& c)
{
    // Adds the row's name to each failure below, which would otherwise point at the same few lines
    // for every row.
    SCOPED_TRACE(c.name);
    const http::Response r = c.build();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("Content-Type"), std::optional<std::string>(c.contentType));
    EXPECT_EQ(r.headers.get("RequestId"), c.requestId);
    EXPECT_EQ(r.body, c.body);
}

TEST(ApiResponseTest, BuildersGiveTheGoldenBodies)
{
    // unexpectedError sorts exceptions by kind. A code answers with its own message and number,
    // and a runtime_error shows its text without "Exception: ". An out_of_range or a thrown int
    // gives a fixed sentence, so "index 7" never reaches the client. codeOnly takes its status
    // from the code, 200 for 0100 and 400 for 2100, and its flag chooses between a quoted JSON
    // string and bare text.
    const std::vector<GoldenCase> cases = {
        {"ok with body and id", [] { return ApiResponse::ok(Json{{"b", 1}, {"a", "x"}}, "R-1"); }, 200, kJson, "R-1",
         R"({"b":1,"a":"x"})"},
        {"ok without body", [] { return ApiResponse::ok(std::nullopt); }, 200, kJson, std::nullopt, ""},
        {"ok with empty id", [] { return ApiResponse::ok(Json::array(), ""); }, 200, kJson, std::nullopt, "[]"},
        {"codeOnly as JSON", [] { return ApiResponse::codeOnly(ResponseCode::pinOK, true); }, 200, kJson,
         std::nullopt, R"("0100")"},
        {"codeOnly as text", [] { return ApiResponse::codeOnly(ResponseCode::pinOK, false); }, 200, kPlain,
         std::nullopt, "0100"},
        {"codeOnly of a refused PIN", [] { return ApiResponse::codeOnly(ResponseCode::pinNotOK, true); }, 400, kJson,
         std::nullopt, R"("2100")"},
        {"codeError without property",
         [] { return ApiResponse::codeError(ResponseCode::seIsNotPresent, "Secure element not present", {}, "R-2"); },
         400, kJson, "R-2", R"({"message":"Secure element not present","modelState":[{"property":"","errors":["1300"]}]})"},
        {"codeError with property",
         [] { return ApiResponse::codeError(ResponseCode::pinCodeRequired, "PIN code required", "PIN"); }, 401, kJson,
         std::nullopt, R"({"message":"PIN code required","modelState":[{"property":"PIN","errors":["1500"]}]})"},
        {"error at the given status",
         [] {
             // error() writes the list as it stands: the two equal entries for a both appear,
             // unlike in validationError, and the status is the one passed in.
             return ApiResponse::error({{"a", {"2800"}}, {"a", {"2800"}}}, "m", "R-3", 409);
         },
         409, kJson, "R-3",
         R"({"message":"m","modelState":[{"property":"a","errors":["2800"]},{"property":"a","errors":["2800"]}]})"},
        {"validationError groups and dedupes",
         [] {
             // The two entries for a merge at the place of the first: 2800 followed by 2800, 2801
             // becomes 2800, 2801, ahead of b. The message loses its second x in the same way.
             return ApiResponse::validationError({{"a", {"2800"}}, {"b", {"2806"}}, {"a", {"2800", "2801"}}},
                                                 "x; y; x");
         },
         422, kJson, std::nullopt,
         R"({"message":"x; y","modelState":[{"property":"a","errors":["2800","2801"]},{"property":"b","errors":["2806"]}]})"},
        {"validationFailure with a model state",
         [] {
             // Codes are stored as their numbers, here 2800 and 2805. The exception gets no
             // message of its own, so the answer carries the default one.
             ModelState state;
             state.add("items[0].quantity", ResponseCode::fieldRequired);
             state.add("payment", ResponseCode::fieldValueInvalid);
             return ApiResponse::validationFailure(ValidationException(state), "R-4");
         },
         422, kJson, "R-4",
         R"({"message":"The request is invalid.","modelState":[{"property":"items[0].quantity","errors":["2800"]},{"property":"payment","errors":["2805"]}]})"},
        {"validationFailure without a model state",
         [] { return ApiResponse::validationFailure(ValidationException({}, "Invalid request headers.")); }, 422,
         kJson, std::nullopt,
         R"({"message":"Invalid request headers.","modelState":[{"property":"","errors":["Invalid request headers."]}]})"},
        {"notFound", [] { return ApiResponse::notFound("Invoice not found"); }, 404, kJson, std::nullopt,
         R"({"message":"Invoice not found","modelState":[{"property":"","errors":["The requested resource was not found"]}]})"},
        {"unexpectedError of a code",
         [] { return ApiResponse::unexpectedError(thrown(SdcException(ResponseCode::networkError)), "R-5"); }, 500,
         kJson, "R-5", R"({"message":"Network error occurred","modelState":[{"property":"","errors":["2500"]}]})"},
        {"unexpectedError of an exception value",
         [] { return ApiResponse::unexpectedError(thrown(std::runtime_error("Exception: disk full"))); }, 500, kJson,
         std::nullopt, R"({"message":"An error occurred","modelState":[{"property":"","errors":["disk full"]}]})"},
        {"unexpectedError of a programming error",
         [] { return ApiResponse::unexpectedError(thrown(std::out_of_range("index 7"))); }, 500, kJson, std::nullopt,
         R"({"message":"An error occurred","modelState":[{"property":"","errors":["An unexpected error occurred"]}]})"},
        {"unexpectedError of a thrown non-exception", [] { return ApiResponse::unexpectedError(thrown(42)); }, 500,
         kJson, std::nullopt,
         R"({"message":"An error occurred","modelState":[{"property":"","errors":["An unexpected error occurred"]}]})"},
    };
    for (const auto& c : cases)
        expectGolden(c);
}

// toResponse takes the status from the code unless one is given: 1300 answers 400 by itself, while
// 1400 is sent at the requested 503. handleError chooses by what was thrown: 2330 gives 422 and
// 2240 gives 503, an ErrorResponse gives 422, and a plain exception gives 500. So pinCodeRequired
// is 422 here, though codeError answers it with 401.
TEST(ApiResponseTest, ErrorsOfTheCodeModelGiveTheGoldenBodies)
{
    const std::vector<GoldenCase> cases = {
        {"seIsNotPresent", [] { return toResponse(SdcException(ResponseCode::seIsNotPresent)); }, 400, kJson,
         std::nullopt, R"({"message":"Operation failed","modelState":[{"property":"","errors":["1300"]}]})"},
        {"pinOK", [] { return toResponse(SdcException(ResponseCode::pinOK)); }, 200, kJson, std::nullopt,
         R"({"message":"PIN verified successfully","modelState":[{"property":"","errors":["0100"]}]})"},
        {"code at a given status with id",
         [] { return toResponse(SdcException(ResponseCode::auditRequired), 503, "R-6"); }, 503, kJson, "R-6",
         R"({"message":"Operation failed","modelState":[{"property":"","errors":["1400"]}]})"},
        {"guard body at 422", [] { return toResponse(ErrorResponse::deviceNotConfigured(), 422); }, 422, kJson,
         std::nullopt, R"({"message":"Device not configured","modelState":[{"property":"","errors":["2400"]}]})"},
        {"handleError of a code",
         [] {
             // The two middle arguments leave no trace in the response. Of the texts passed in,
             // only the last one shows, as the RequestId header.
             return ApiResponse::handleError(thrown(SdcException(ResponseCode::maximumLimitExceeded)),
                                             "InvoiceController.createInvoice", "INVOICE_REQUEST_FAILED", "R-7");
         },
         422, kJson, "R-7", R"({"message":"Maximum amount limit exceeded","modelState":[{"property":"","errors":["2330"]}]})"},
        {"handleError of a counter overflow",
         [] { return ApiResponse::handleError(thrown(SdcException(ResponseCode::seCounterOverflow)), "T.t"); }, 503,
         kJson, std::nullopt,
         R"({"message":"Secure element counter has reached its limit","modelState":[{"property":"","errors":["2240"]}]})"},
        {"handleError of an error body",
         [] { return ApiResponse::handleError(thrown(ErrorResponse::pinCodeRequired()), "T.t"); }, 422, kJson,
         std::nullopt, R"({"message":"PIN code required","modelState":[{"property":"","errors":["1500"]}]})"},
        {"handleError of anything else",
         [] { return ApiResponse::handleError(thrown(std::runtime_error("boom")), "T.t", "INTERNAL_ERROR", "R-8"); },
         500, kJson, "R-8", R"({"message":"An error occurred","modelState":[{"property":"","errors":["boom"]}]})"},
    };
    for (const auto& c : cases)
        expectGolden(c);
}

// The legacy form has capitalised keys and a ModelState object keyed by kind, where the current
// form has an array of properties. In these rows 2100, 2210 and 2400 fall under Error, 1400 and
// 1500 under Warning, 0000 under Info and 3100 under MSC. A missing body is written as null,
// whereas ApiResponse::ok leaves it empty.
TEST(V2ResponseTest, LegacyBuildersGiveTheGoldenBodies)
{
    const std::vector<GoldenCase> cases = {
        {"ok", [] { return V2Response::ok(Json{{"Z", 1}, {"A", 2}}); }, 200, kJson, std::nullopt, R"({"Z":1,"A":2})"},
        {"ok without body", [] { return V2Response::ok(std::nullopt); }, 200, kJson, std::nullopt, "null"},
        {"error defaults", [] { return V2Response::error(Json{{"VPIN", Json::array({"2100"})}}); }, 400, kJson,
         std::nullopt, R"({"Message":"The request is invalid.","ModelState":{"VPIN":["2100"]}})"},
        {"error with message and status", [] { return V2Response::error(Json::object(), "m", 401); }, 401, kJson,
         std::nullopt, R"({"Message":"m","ModelState":{}})"},
        {"fromCode cardLocked", [] { return V2Response::fromCode(ResponseCode::cardLocked); }, 400, kJson,
         std::nullopt, R"({"Message":"The request is invalid.","ModelState":{"Error":["2210"]}})"},
        {"fromCode allOK", [] { return V2Response::fromCode(ResponseCode::allOK); }, 200, kJson, std::nullopt,
         R"({"Message":"The request is invalid.","ModelState":{"Info":["0000"]}})"},
        {"fromCode MSC", [] { return V2Response::fromCode(ResponseCode::cardReaderMissing); }, 400, kJson,
         std::nullopt, R"({"Message":"The request is invalid.","ModelState":{"MSC":["3100"]}})"},
        {"toV2Response of a code", [] { return toV2Response(SdcException(ResponseCode::auditRequired)); }, 400, kJson,
         std::nullopt, R"({"Message":"The request is invalid.","ModelState":{"Warning":["1400"]}})"},
        {"toV2Response of pinCodeRequired", [] { return toV2Response(ErrorResponse::pinCodeRequired()); }, 400,
         kJson, std::nullopt, R"({"Message":"The request is invalid.","ModelState":{"Warning":["1500"]}})"},
        {"toV2Response of mixed errors",
         [] {
             // The fields a and b and the message are dropped and their errors pooled by kind.
             // 2110 is written as 2210 and joins 2800 under Error, 0000 goes to Info, and text
             // that is no code goes to GeneralError. The message is used only when there are no
             // errors at all, as in the next row.
             return toV2Response(ErrorResponse("ignored", {{"a", {"2110", "free text"}}, {"b", {"2800", "0000"}}}));
         },
         400, kJson, std::nullopt,
         R"({"Message":"The request is invalid.","ModelState":{"Error":["2210","2800"],"GeneralError":["free text"],"Info":["0000"]}})"},
        {"toV2Response of an empty model state", [] { return toV2Response(ErrorResponse("Nothing here", {})); }, 400,
         kJson, std::nullopt, R"({"Message":"The request is invalid.","ModelState":{"GeneralError":["Nothing here"]}})"},
        {"fromException of a code",
         [] { return V2Response::fromException(thrown(SdcException(ResponseCode::pinNotOK)), "V2.t"); }, 400, kJson,
         std::nullopt, R"({"Message":"The request is invalid.","ModelState":{"Error":["2100"]}})"},
        {"fromException of the guard",
         [] { return V2Response::fromException(thrown(ErrorResponse::deviceNotConfigured()), "V2.t"); }, 400, kJson,
         std::nullopt, R"({"Message":"The request is invalid.","ModelState":{"Error":["2400"]}})"},
        {"fromException of anything else",
         [] {
             // The legacy form keeps the "Exception: " prefix that ApiResponse strips, so the two
             // must not share that step. The name and the error label passed along do not appear
             // in the body.
             return V2Response::fromException(thrown(std::runtime_error("Exception: boom")), "V2.t",
                                              "INVOICE_REQUEST_FAILED");
         },
         500, kJson, std::nullopt,
         R"({"Message":"The request is invalid.","ModelState":{"GeneralError":["Exception: boom"]}})"},
    };
    for (const auto& c : cases)
        expectGolden(c);
}

TEST(ApiResponseTest, GroupsFieldErrorsByFirstOccurrence)
{
    EXPECT_TRUE(ApiResponse::groupFieldErrors({}).empty());
    // Both b entries join to 1, 1, 2, 1 and shrink to 1, 2. The empty property is grouped like a
    // named one and gives x, y.
    const std::vector<FieldError> grouped = ApiResponse::groupFieldErrors(
        {{"b", {"1", "1"}}, {"", {"x"}}, {"b", {"2", "1"}}, {"", {"y"}}});
    // b stands before the empty name because it came first; grouping through a sorted map would
    // swap the two and fail here.
    const std::vector<FieldError> expected = {{"b", {"1", "2"}}, {"", {"x", "y"}}};
    EXPECT_EQ(grouped, expected);
}

TEST(ApiResponseTest, DedupesMessageParts)
{
    // The separator is a semicolon with a space, so "a;b" is one part. "x; ; x; " splits into x,
    // empty, x, empty; one of each remains, and joining them leaves "x; " with its trailing
    // separator.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"one", "one"}, {"x; y; x", "x; y"}, {"a;b; a;b", "a;b"}, {"x; ; x; ", "x; "},
    };
    for (const auto& [message, expected] : cases)
        EXPECT_EQ(ApiResponse::dedupeMessage(message), expected) << message;
}

TEST(ApiResponseTest, FieldErrorForRemovesOnlyTheFirstExceptionPrefix)
{
    // The prefix is removed wherever it first occurs, not just at the start of the text, and the
    // second occurrence stays.
    const FieldError e = ApiResponse::fieldErrorFor(thrown(std::runtime_error("Failed: Exception: a Exception: b")));
    // The outer parentheses are needed: without them the macro would split its arguments at the
    // comma inside the braces.
    EXPECT_EQ(e, (FieldError{"", {"Failed: a Exception: b"}}));
    EXPECT_EQ(ApiResponse::fieldErrorFor(thrown(SdcException(ResponseCode::seLocked))), (FieldError{"", {"2210"}}));
    // An ArgumentError counts as a programming error, so its own text is replaced by the fixed
    // sentence.
    EXPECT_EQ(ApiResponse::fieldErrorFor(thrown(ArgumentError("bad name"))),
              (FieldError{"", {"An unexpected error occurred"}}));
}

} // namespace
} // namespace orvane
