#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTP/1.1 of the simulated TaxCore: requests read from a byte stream (bodies by
// Content-Length only, as TaxCore's clients send them) and answers written whole.
namespace orvane::test::taxcore {

struct HttpRequest {
    std::string method;
    std::string path; // the request target without its query
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // as received, in order
    std::string body;

    // The first header of that name (any case); null when there is none.
    const std::string* header(std::string_view name) const;
    // HTTP/1.1 without "Connection: close".
    bool keepAlive() const;
};

inline constexpr std::size_t kMaxHeadSize = 64 * 1024;
inline constexpr std::size_t kMaxBodySize = 16 * 1024 * 1024;

class RequestReader {
public:
    enum class Result { incomplete, request, error };

    void feed(const char* data, std::size_t size);
    // The next whole request, or the status to refuse the stream with (400, 413, 431, 501);
    // after an error the reader stays failed.
    Result next(HttpRequest& request, int& errorStatus);

private:
    std::string m_buffer;
    bool m_failed = false;
};

const char* reasonPhrase(int status);
// Status line, Content-Type application/json when there is a body, Content-Length,
// Connection keep-alive or close, then the body.
std::string serializeResponse(int status, const std::string& body, bool keepAlive);

} // namespace orvane::test::taxcore
