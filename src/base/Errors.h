#pragma once

#include "base/Json.h"
#include "base/ResponseCode.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// An argument that a reader or computation cannot accept (an unknown enumeration name).
class ArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A value of the wrong JSON type, a missing required key or a text that does not parse.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An error that names the code its error-log entry is filed under.
class LoggedErrorCode {
public:
    virtual ~LoggedErrorCode() = default;
    virtual std::string errorLogCode() const = 0;
};

// The failure of an operation on the POS road with the one code that a POS is to see.
class SdcException : public std::exception, public LoggedErrorCode {
public:
    explicit SdcException(ResponseCode code) : m_code(code), m_text(response_code::codeText(code)) {}
    ResponseCode code() const { return m_code; }
    // The four-digit code text.
    const char* what() const noexcept override { return m_text.c_str(); }
    std::string errorLogCode() const override { return m_text; }

private:
    ResponseCode m_code;
    std::string m_text;
};

// An SdcException whose answer names its cause instead of the code's general message
// ("Signed invoices cannot be stored, ...").
class SdcRefusal : public SdcException {
public:
    SdcRefusal(ResponseCode code, std::string message) : SdcException(code), m_message(std::move(message)) {}
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

// Property path to code texts, properties in the order they first failed; within one
// property each code at most once, in the order added.
class ModelState {
public:
    using Entry = std::pair<std::string, std::vector<std::string>>;

    void add(const std::string& property, const std::string& code);
    void add(const std::string& property, ResponseCode code) { add(property, response_code::codeText(code)); }

    bool empty() const { return m_entries.empty(); }
    std::size_t size() const { return m_entries.size(); }
    const std::vector<Entry>& entries() const { return m_entries; }
    // The codes of one property; empty when it has none.
    std::vector<std::string> codesOf(const std::string& property) const;
    bool operator==(const ModelState&) const = default;

private:
    std::vector<Entry> m_entries;
};

inline void addModelStateError(ModelState& state, const std::string& property, const std::string& code)
{
    state.add(property, code);
}

// Every field fault of a request, collected.
class ValidationException : public std::exception {
public:
    static constexpr const char* kInvalidRequest = "The request is invalid.";

    explicit ValidationException(ModelState state, std::string message = kInvalidRequest)
        : m_message(std::move(message)), m_state(std::move(state))
    {
    }

    const std::string& message() const { return m_message; }
    const ModelState& modelState() const { return m_state; }
    const char* what() const noexcept override { return m_message.c_str(); }
    // {"message": ..., "modelState": [{"property": ..., "errors": [...]}, ...]}
    Json toJson() const;

private:
    std::string m_message;
    ModelState m_state;
};

// One entry of an error body's model state.
struct FieldError {
    std::string property;
    std::vector<std::string> errors;

    static FieldError forCode(ResponseCode code, std::string property = {})
    {
        return {std::move(property), {response_code::codeText(code)}};
    }
    Json toJson() const;
    bool operator==(const FieldError&) const = default;
};

// The error body of the current API; also thrown by a service that fails with a ready body.
class ErrorResponse : public std::exception {
public:
    ErrorResponse(std::string message, std::vector<FieldError> modelState)
        : m_message(std::move(message)), m_modelState(std::move(modelState))
    {
    }

    const std::string& message() const { return m_message; }
    const std::vector<FieldError>& modelState() const { return m_modelState; }
    const char* what() const noexcept override { return m_message.c_str(); }
    Json toJson() const;

    // The signing guard's three failures.
    static ErrorResponse deviceNotConfigured();
    static ErrorResponse pinCodeRequired();
    static ErrorResponse secureElementNotPresent();

private:
    std::string m_message;
    std::vector<FieldError> m_modelState;
};

// FieldErrors of a validation failure, one per property in model-state order.
std::vector<FieldError> fieldErrorsOf(const ModelState& state);

} // namespace orvane
