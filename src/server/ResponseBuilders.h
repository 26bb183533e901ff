#pragma once

#include "base/Errors.h"
#include "base/Json.h"
#include "base/ResponseCode.h"
#include "http/HttpMessage.h"
#include "services/errors/ErrorHandler.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

namespace response_text {
inline constexpr const char* kContentType = "Content-Type";
inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";
inline constexpr const char* kPlainContentType = "text/plain; charset=utf-8";
inline constexpr const char* kRequestIdHeader = "RequestId";
inline constexpr const char* kResourceNotFound = "The requested resource was not found";
inline constexpr const char* kAnErrorOccurred = "An error occurred";
inline constexpr const char* kUnexpectedError = "An unexpected error occurred";
inline constexpr const char* kExceptionPrefix = "Exception: ";
inline constexpr const char* kMessageSeparator = "; ";
inline constexpr const char* kInvalidRequest = "The request is invalid.";
inline constexpr const char* kGeneralErrorKey = "GeneralError";
} // namespace response_text

// A request id: absent or empty adds no header.
using RequestId = std::optional<std::string>;

// The JSON form of the body; Content-Type JSON and "RequestId" when the id is not empty.
http::Response toResponse(const ErrorResponse& error, int status, const RequestId& requestId = std::nullopt);
// The code's message and one entry (empty property, the code text); at the code's HTTP
// status unless a status is given.
http::Response toResponse(const SdcException& error, std::optional<int> status = std::nullopt,
                          const RequestId& requestId = std::nullopt);
FieldError toFieldError(const SdcException& error);
// The legacy answers of a code and of an error body.
http::Response toV2Response(const SdcException& error);
http::Response toV2Response(const ErrorResponse& error);

// Builders of the current API (versions 3 and 4).
struct ApiResponse {
    ApiResponse() = delete;

    // 200; no body when the body is absent.
    static http::Response ok(const std::optional<Json>& body, const RequestId& requestId = std::nullopt);
    // 200 with a body that is already JSON text.
    static http::Response okText(std::string jsonText);
    // The code text alone at the code's status: a JSON string, or bare plain text.
    static http::Response codeOnly(ResponseCode code, bool asJson);
    static http::Response codeError(ResponseCode code, const std::string& message,
                                    const std::optional<std::string>& property = std::nullopt,
                                    const RequestId& requestId = std::nullopt);
    static http::Response error(const std::vector<FieldError>& entries, const std::string& message,
                                const RequestId& requestId, int status);
    // 422 with the message's parts each once and the entries grouped by property.
    static http::Response validationError(const std::vector<FieldError>& entries, const std::string& message,
                                          const RequestId& requestId = std::nullopt);
    // A ValidationException: one entry per property in model-state order (one entry with
    // the empty property and the message when it holds none), as validationError.
    static http::Response validationFailure(const ValidationException& error,
                                            const RequestId& requestId = std::nullopt);
    static http::Response notFound(const std::string& message);
    // 500: an SdcException with its code, anything else "An error occurred".
    static http::Response unexpectedError(std::exception_ptr error, const RequestId& requestId = std::nullopt);
    // Reports the failure, then: SdcException at its code's status, ErrorResponse unchanged
    // at 422, anything else as unexpectedError.
    static http::Response handleError(std::exception_ptr error, std::string_view context,
                                      std::string_view category = category::kInternal,
                                      const RequestId& requestId = std::nullopt);

    static std::vector<FieldError> groupFieldErrors(const std::vector<FieldError>& entries);
    static std::string dedupeMessage(const std::string& message);
    // An SdcException gives its code text; an exception value its text without the first
    // "Exception: "; a programming error (logic_error, or a thrown non-exception) the fixed text.
    static FieldError fieldErrorFor(std::exception_ptr error);
};

// Builders of the legacy API. A model state is a JSON object of key to a list of texts.
struct V2Response {
    V2Response() = delete;

    // 200; the JSON literal null when the body is absent.
    static http::Response ok(const std::optional<Json>& body);
    static http::Response error(const Json& modelState, const std::string& message = response_text::kInvalidRequest,
                                int status = 400);
    // cardLocked is shown as seLocked; the model state holds the code under its category.
    static http::Response fromCode(ResponseCode code);
    // Reports the failure, then: SdcException as fromCode, ErrorResponse as toV2Response,
    // anything else 500 with {"GeneralError": [its text]}.
    static http::Response fromException(std::exception_ptr error, std::string_view context,
                                        std::string_view category = category::kInternal);
};

} // namespace orvane
