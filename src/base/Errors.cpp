/*
 * Collects error codes by property and renders them, with a message, as a JSON body.
 * ValidationException first flattens its ModelState through fieldErrorsOf, while ErrorResponse
 * already holds the flat list; both then share errorBody, so their bodies have the same shape.
 */
#include "base/Errors.h"

#include <algorithm>

namespace orvane {

// Properties keep the order in which they were first added, and a code repeated for the same
// property is stored once.
void ModelState::add(const std::string& property, const std::string& code)
{
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.first == property; });
    if (it == m_entries.end()) {
        m_entries.emplace_back(property, std::vector<std::string>{code});
        return;
    }
    if (std::find(it->second.begin(), it->second.end(), code) == it->second.end())
        it->second.push_back(code);
}

// Gives an empty list for a property without an entry.
std::vector<std::string> ModelState::codesOf(const std::string& property) const
{
    for (const auto& [p, codes] : m_entries)
        if (p == property)
            return codes;
    return {};
}

std::vector<FieldError> fieldErrorsOf(const ModelState& state)
{
    std::vector<FieldError> out;
    for (const auto& [property, codes] : state.entries())
        out.push_back({property, codes});
    return out;
}

Json FieldError::toJson() const
{
    Json j = Json::object();
    j["property"] = property;
    j["errors"] = errors;
    return j;
}

namespace {
Json errorBody(const std::string& message, const std::vector<FieldError>& entries)
{
    // Starts as an array, so that no errors give an empty list instead of null.
    Json list = Json::array();
    for (const auto& e : entries)
        list.push_back(e.toJson());
    Json j = Json::object();
    j["message"] = message;
    j["modelState"] = std::move(list);
    return j;
}
} // namespace

Json ValidationException::toJson() const
{
    return errorBody(m_message, fieldErrorsOf(m_state));
}

Json ErrorResponse::toJson() const
{
    return errorBody(m_message, m_modelState);
}

// Like the two factories below, pairs a fixed message with a single entry made from a response
// code.
ErrorResponse ErrorResponse::deviceNotConfigured()
{
    return {"Device not configured", {FieldError::forCode(ResponseCode::deviceNotConfigured)}};
}

ErrorResponse ErrorResponse::pinCodeRequired()
{
    return {"PIN code required", {FieldError::forCode(ResponseCode::pinCodeRequired)}};
}

ErrorResponse ErrorResponse::secureElementNotPresent()
{
    return {"Secure element not present", {FieldError::forCode(ResponseCode::seIsNotPresent)}};
}

} // namespace orvane
