/*
 * Builds the one-line what() text from code and message before both are moved into the members.
 */
#include "taxcore/HttpClientException.h"

namespace orvane {

HttpClientException::HttpClientException(std::string code, std::string message, std::optional<int> status)
    : std::runtime_error("HttpClientException: [" + code + "] " + message)
    , m_code(std::move(code))
    , m_message(std::move(message))
    , m_status(status)
{
}

} // namespace orvane
