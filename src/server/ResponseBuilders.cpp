/*
 * Builds the HTTP responses of two API formats from plain bodies, response codes and exceptions.
 * The current API answers with an ErrorResponse as JSON and can echo the request id in a header;
 * the legacy one answers with an object of "Message" and "ModelState". For a caught exception, the
 * entry points first hand it to ErrorHandler, then rethrow it locally to pick a response by its
 * type. The functions keep no state between calls, and nearly every path ends in jsonResponse,
 * which sets status, headers and body.
 */
#include "server/ResponseBuilders.h"

#include "async/Async.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {
namespace {

http::Response jsonResponse(int status, std::optional<std::string> body, const RequestId& requestId = std::nullopt)
{
    http::Response response;
    response.status = status;
    response.headers.set(response_text::kContentType, response_text::kJsonContentType);
    // An absent or empty request id leaves the header out altogether. An absent body likewise
    // leaves the response's body untouched, though the JSON content type is still set.
    if (requestId && !requestId->empty())
        response.headers.set(response_text::kRequestIdHeader, *requestId);
    if (body)
        response.body = std::move(*body);
    return response;
}

// The legacy API never shows cardLocked: its own code for a locked card is seLocked.
ResponseCode legacyCode(ResponseCode code)
{
    return code == ResponseCode::cardLocked ? ResponseCode::seLocked : code;
}

void appendTo(Json& modelState, const std::string& key, const std::string& text)
{
    // The array has to exist before the push. Repeated texts are kept, and codes of one category
    // collect under the same key.
    if (!modelState.contains(key))
        modelState[key] = Json::array();
    modelState[key].push_back(text);
}

std::string withoutFirst(std::string text, std::string_view part)
{
    // Only the first occurrence goes; a text without the part comes back unchanged.
    const auto at = text.find(part);
    if (at != std::string::npos)
        text.erase(at, part.size());
    return text;
}

} // namespace

http::Response toResponse(const ErrorResponse& error, int status, const RequestId& requestId)
{
    return jsonResponse(status, json::write(error.toJson()), requestId);
}

http::Response toResponse(const SdcException& error, std::optional<int> status, const RequestId& requestId)
{
    const ResponseCode code = error.code();
    // The message is the standard one for the code, not the exception's own text. A status passed
    // in overrides the one that belongs to the code.
    const ErrorResponse body(std::string(response_code::message(code)), {toFieldError(error)});
    return toResponse(body, status.value_or(response_code::httpStatus(code)), requestId);
}

FieldError toFieldError(const SdcException& error)
{
    return FieldError::forCode(error.code());
}

http::Response toV2Response(const SdcException& error)
{
    return V2Response::fromCode(error.code());
}

http::Response toV2Response(const ErrorResponse& error)
{
    // Entries are regrouped for the legacy format: a text that parses as a response code moves
    // under that code's category, any other text under the general key. The property names of the
    // entries are dropped on the way.
    Json modelState = Json::object();
    for (const auto& entry : error.modelState()) {
        for (const auto& text : entry.errors) {
            if (const auto code = response_code::fromCodeText(text)) {
                const ResponseCode shown = legacyCode(*code);
                appendTo(modelState, std::string(response_code::category(shown)), response_code::codeText(shown));
            } else {
                appendTo(modelState, response_text::kGeneralErrorKey, text);
            }
        }
    }
    // This also happens when entries exist but hold no texts. It is the only case in which the
    // error's own message reaches the legacy answer.
    if (modelState.empty())
        modelState[response_text::kGeneralErrorKey] = Json::array({error.message()});
    return V2Response::error(modelState);
}

// --- Current API.

http::Response ApiResponse::ok(const std::optional<Json>& body, const RequestId& requestId)
{
    // No value means a response without body text, while a JSON null value is written out as
    // "null".
    std::optional<std::string> text;
    if (body)
        text = json::write(*body);
    return jsonResponse(200, std::move(text), requestId);
}

http::Response ApiResponse::okText(std::string jsonText)
{
    // The text goes out as given, without parsing, so the caller must pass finished JSON.
    return jsonResponse(200, std::move(jsonText));
}

http::Response ApiResponse::codeOnly(ResponseCode code, bool asJson)
{
    const int status = response_code::httpStatus(code);
    const std::string text = response_code::codeText(code);
    // As JSON the code becomes a quoted string; otherwise it is the bare text with the plain
    // content type. The status is the same either way.
    if (asJson)
        return jsonResponse(status, json::write(Json(text)));
    return http::Response::text(status, text, response_text::kPlainContentType);
}

http::Response ApiResponse::codeError(ResponseCode code, const std::string& message,
                                      const std::optional<std::string>& property, const RequestId& requestId)
{
    // Without a property the entry carries an empty property name.
    const ErrorResponse body(message, {FieldError::forCode(code, property.value_or(std::string()))});
    return toResponse(body, response_code::httpStatus(code), requestId);
}

http::Response ApiResponse::error(const std::vector<FieldError>& entries, const std::string& message,
                                  const RequestId& requestId, int status)
{
    // Entries and message are used exactly as passed; merging and removal of duplicates belong to
    // validationError.
    return toResponse(ErrorResponse(message, entries), status, requestId);
}

http::Response ApiResponse::validationError(const std::vector<FieldError>& entries, const std::string& message,
                                            const RequestId& requestId)
{
    // Both the message and the entries are cleared of duplicates first, as several checks may
    // report the same fault.
    return toResponse(ErrorResponse(dedupeMessage(message), groupFieldErrors(entries)), 422, requestId);
}

http::Response ApiResponse::validationFailure(const ValidationException& error, const RequestId& requestId)
{
    std::vector<FieldError> entries = fieldErrorsOf(error.modelState());
    // An exception without field details still yields one entry, with an empty property and its
    // message, so the client never gets an empty list.
    if (entries.empty())
        entries.push_back({std::string(), {error.message()}});
    return validationError(entries, error.message(), requestId);
}

http::Response ApiResponse::notFound(const std::string& message)
{
    const ErrorResponse body(message, {FieldError{std::string(), {response_text::kResourceNotFound}}});
    return toResponse(body, 404);
}

http::Response ApiResponse::unexpectedError(std::exception_ptr error, const RequestId& requestId)
{
    // The pointer must not be null, since rethrowing a null exception_ptr is undefined. A known
    // exception keeps its code in the body but is answered with 500, unlike in handleError, where
    // the code's own status applies.
    try {
        std::rethrow_exception(error);
    } catch (const SdcException& e) {
        return toResponse(e, 500, requestId);
    } catch (...) {
    }
    const ErrorResponse body(response_text::kAnErrorOccurred, {fieldErrorFor(error)});
    return toResponse(body, 500, requestId);
}

http::Response ApiResponse::handleError(std::exception_ptr error, std::string_view context, std::string_view category,
                                        const RequestId& requestId)
{
    // Handling comes before the choice of response, so it happens whichever branch answers.
    ErrorHandler::handle(error, category, context);
    // An SdcException is answered with its code's status and a thrown ErrorResponse with 422. The
    // empty catch lets anything else fall through to the 500 below.
    try {
        std::rethrow_exception(error);
    } catch (const SdcException& e) {
        return toResponse(e, std::nullopt, requestId);
    } catch (const ErrorResponse& e) {
        return toResponse(e, 422, requestId);
    } catch (...) {
    }
    return unexpectedError(error, requestId);
}

std::vector<FieldError> ApiResponse::groupFieldErrors(const std::vector<FieldError>& entries)
{
    // Groups keep the order in which properties first appear, and each text is kept once per
    // property. Entries a:[x], b:[y], a:[x, z] become a:[x, z], b:[y].
    std::vector<FieldError> grouped;
    for (const auto& entry : entries) {
        auto it = std::find_if(grouped.begin(), grouped.end(),
                               [&](const FieldError& g) { return g.property == entry.property; });
        // The insertion may reallocate the vector, so the iterator is taken from its result.
        if (it == grouped.end())
            it = grouped.insert(grouped.end(), FieldError{entry.property, {}});
        for (const auto& text : entry.errors)
            if (std::find(it->errors.begin(), it->errors.end(), text) == it->errors.end())
                it->errors.push_back(text);
    }
    return grouped;
}

std::string ApiResponse::dedupeMessage(const std::string& message)
{
    // Splits at the separator and keeps the first occurrence of each part: with "|" standing for
    // the separator, "A|B|A" becomes "A|B". The separator must not be empty, or start would never
    // advance. An empty message gives one empty part and so stays empty.
    const std::string_view separator = response_text::kMessageSeparator;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = message.find(separator, start);
        std::string part = message.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (std::find(parts.begin(), parts.end(), part) == parts.end())
            parts.push_back(std::move(part));
        if (at == std::string::npos)
            break;
        start = at + separator.size();
    }
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i)
        joined += (i ? std::string(separator) : std::string()) + parts[i];
    return joined;
}

FieldError ApiResponse::fieldErrorFor(std::exception_ptr error)
{
    // The order of the catches matters: std::logic_error derives from std::exception and must come
    // first, so that its text is replaced by the general one. Other standard exceptions show their
    // what() without the first exception prefix.
    try {
        std::rethrow_exception(error);
    } catch (const SdcException& e) {
        return toFieldError(e);
    } catch (const std::logic_error&) {
    } catch (const std::exception& e) {
        return {std::string(), {withoutFirst(e.what(), response_text::kExceptionPrefix)}};
    } catch (...) {
    }
    return {std::string(), {response_text::kUnexpectedError}};
}

// --- Legacy API.

http::Response V2Response::ok(const std::optional<Json>& body)
{
    // Unlike the current API, a missing body is written as JSON null, so the answer always has
    // content.
    return jsonResponse(200, json::write(body.value_or(Json(nullptr))));
}

http::Response V2Response::error(const Json& modelState, const std::string& message, int status)
{
    Json body = Json::object();
    body["Message"] = message;
    body["ModelState"] = modelState;
    return jsonResponse(status, json::write(body));
}

http::Response V2Response::fromCode(ResponseCode code)
{
    // The code is mapped before category, text and status are looked up, so the three agree:
    // cardLocked is answered entirely as seLocked.
    const ResponseCode shown = legacyCode(code);
    Json modelState = Json::object();
    modelState[std::string(response_code::category(shown))] = Json::array({response_code::codeText(shown)});
    return error(modelState, response_text::kInvalidRequest, response_code::v2Status(shown));
}

http::Response V2Response::fromException(std::exception_ptr error, std::string_view context, std::string_view category)
{
    // Known exceptions take the status that fromCode or toV2Response gives them. Anything else
    // becomes a 500 that shows its error text under the general key, where the current API would
    // use fieldErrorFor.
    ErrorHandler::handle(error, category, context);
    try {
        std::rethrow_exception(error);
    } catch (const SdcException& e) {
        return fromCode(e.code());
    } catch (const ErrorResponse& e) {
        return toV2Response(e);
    } catch (...) {
    }
    Json modelState = Json::object();
    modelState[response_text::kGeneralErrorKey] = Json::array({errorText(error)});
    return V2Response::error(modelState, response_text::kInvalidRequest, 500);
}

} // namespace orvane
