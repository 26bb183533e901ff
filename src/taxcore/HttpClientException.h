#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace orvane {

namespace http_client_code {
inline constexpr const char* kNullResponse = "NULL_RESPONSE";
inline constexpr const char* kUnknownError = "UNKNOWN_ERROR";
inline constexpr const char* kNotConfigured = "NOT_CONFIGURED";
inline constexpr const char* kNoBaseUrl = "NO_BASE_URL";
inline constexpr const char* kInvalidResponse = "INVALID_RESPONSE";
} // namespace http_client_code

// A failed TaxCore request: a code (the channel's, or one of http_client_code) and a message,
// and the HTTP status when TaxCore answered (none for a transport failure: no connection,
// no answer in time). what() is the one-line form "HttpClientException: [code] message".
class HttpClientException : public std::runtime_error {
public:
    HttpClientException(std::string code, std::string message, std::optional<int> status = std::nullopt);

    const std::string& code() const { return m_code; }
    const std::string& message() const { return m_message; }
    std::optional<int> status() const { return m_status; }
    bool hasResponse() const { return m_status.has_value(); }

private:
    std::string m_code;
    std::string m_message;
    std::optional<int> m_status;
};

} // namespace orvane
