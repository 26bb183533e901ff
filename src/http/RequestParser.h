#pragma once

#include "http/HttpMessage.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::http {

// Invoices are small; a body above this is refused before it is read.
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

struct ParserLimits {
    std::size_t body = kMaxBodyBytes;
    std::size_t header = kMaxHeaderBytes; // request line and fields
};

// What one feed gave: the requests completed by it, in order, then perhaps an error.
struct ParseOutcome {
    std::vector<Request> requests;
    // 0, or the status that answers the faulty request after these (400, 413, 417, 431, 501, 505).
    int errorStatus = 0;
    // The request in progress has a complete header, asks for "100 Continue" and has not
    // sent its whole body; reported once per request.
    bool continueExpected = false;
};

// HTTP/1.1 request parsing, bytes in and requests out, with no socket. After an error it
// takes no more bytes: the connection is to be answered and closed.
class RequestParser final {
public:
    explicit RequestParser(ParserLimits limits = {});
    ~RequestParser();
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    ParseOutcome feed(std::string_view bytes);

    // Some bytes of a request not yet complete have arrived.
    bool midRequest() const;
    // The request in progress has a complete header (its body is on the way).
    bool headerComplete() const;
    // Bytes received and not yet parsed.
    std::size_t heldBytes() const { return m_pending.size(); }
    int errorStatus() const { return m_error; }

private:
    struct State;
    void restart();
    bool step(ParseOutcome& outcome);
    bool fail(int status, ParseOutcome& outcome);
    int checkHeader();
    void finishRequest(ParseOutcome& outcome);

    ParserLimits m_limits;
    std::unique_ptr<State> m_state;
    std::string m_pending;         // bytes not yet taken by the parser
    std::size_t m_headerBytes = 0; // of the request in progress, taken by the parser
    bool m_headerChecked = false;
    bool m_continueReported = false;
    int m_error = 0;
};

// Whether the connection stays open after answering this request: HTTP/1.1 unless
// "Connection: close", HTTP/1.0 only with "Connection: keep-alive".
bool wantsKeepAlive(const Request& request);

// Whether a comma-separated header value holds the token, compared without regard to case.
bool hasToken(std::string_view value, std::string_view token);

// The percent-decoded form of a path; none for a bad escape or an escaped NUL.
std::optional<std::string> percentDecode(std::string_view text);

} // namespace orvane::http
