#pragma once

#include "Settings.h"
#include "Url.h"

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// The TLS 1.2 client road shared by both requests: a TCP connection, a context that checks
// the server's chain and host name, one session; every wait bounded by one deadline.
namespace veltra {

class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds bound) : m_bound(bound), m_end(std::chrono::steady_clock::now() + bound)
    {
    }
    // Milliseconds left for poll(), 0 once passed.
    int remainingMs() const;
    std::chrono::milliseconds bound() const { return m_bound; }

private:
    std::chrono::milliseconds m_bound;
    std::chrono::steady_clock::time_point m_end;
};

// Every entry of this thread's OpenSSL error queue, oldest first, joined with " | ";
// "Unknown error" when empty. The queue is empty afterwards.
std::string OpenSslErrorText();

// A connected non-blocking TCP socket, or -1 with the reason in `last_error`.
int ConnectTcp(const std::string& host, int port, const Deadline& deadline, std::string& last_error);

// A TLS 1.2-only client context that verifies the server against the system trust store and
// the settings' CA file. Null with the reason in `last_error`.
SSL_CTX* newClientContext(const Settings& settings, std::string& last_error);

// What the read loop writes to the debug output: every read and how it ended ("[Tag] SSL_read
// #i: n bytes", "... connection closed (0)", "... close_notify received", "... WANT_READ/WRITE,
// ssl_error=", "... SSL_read error: ssl_error=" with the error stack), or, without eachRead,
// only "[Tag] SSL_read error: " + code.
struct ReadTrace {
    std::string tag;
    bool eachRead = false;
};

// One TLS session over a connected socket; owns both. Shuts down with a close notification
// after a completed handshake, then frees the session and closes the socket.
class TlsStream {
public:
    TlsStream(SSL* ssl, int socket);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Server name indication and the host-name (or IP address) check of the certificate.
    bool expectHost(const std::string& host);
    // False with "SSL_connect failed: " + code + " - " + OpenSSL text, or a time-out text.
    bool handshake(const Deadline& deadline, std::string& last_error);
    // The result of the one SSL_write that sent the data (its byte count), or 0 or less on
    // failure (-1 when the deadline passed), with the reason in `last_error`.
    int writeAll(std::string_view data, const Deadline& deadline, std::string& last_error);
    // Reads until the reply is whole (by its framing), the peer closes, or a read error
    // (what was read is kept). False when the deadline passed first or the reply grew past
    // kMaxReplyBytes.
    bool readReply(std::string& reply, const Deadline& deadline, std::string& last_error, const ReadTrace& trace);
    SSL* ssl() const { return m_ssl; }

private:
    bool wait(int sslError, const Deadline& deadline);
    void traceEnd(int result, int code, const ReadTrace& trace) const;

    SSL* m_ssl;
    int m_socket;
    bool m_handshakeDone = false;
};

// The most a reply may hold, header included: far above any TaxCore answer, it keeps a peer
// that sends without end from filling the memory before the deadline passes.
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

namespace tls_text {
inline constexpr const char* kTimedOut = " timed out after ";
inline constexpr const char* kTooLarge = "Response larger than ";
} // namespace tls_text

} // namespace veltra
