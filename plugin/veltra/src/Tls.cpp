/*
 * Carries one client TLS session over a non-blocking TCP socket, with connecting, handshake,
 * writing and reading measured against one Deadline. ConnectTcp yields the socket,
 * newClientContext the verifying context, and TlsStream joins a session made by the caller to that
 * socket. expectHost has to come before handshake, since the name check happens during the
 * handshake; writeAll and readReply follow it. Each TlsStream step repeats its OpenSSL call until
 * it finishes, sleeping in poll whenever OpenSSL asks for more socket readiness. Failures put
 * their text in the caller's last_error.
 */
#include "Tls.h"

#include "Debug.h"
#include "HttpReply.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace veltra {

namespace {

// Quotes the whole bound given to the Deadline, not the time this step took: a handshake that
// starts 9 s into a 10000 ms bound still reports 10000 ms.
std::string timedOut(const std::string& what, const Deadline& deadline)
{
    return what + tls_text::kTimedOut + std::to_string(deadline.bound().count()) + " ms";
}

// True means only that poll reported something, which includes an error or hang-up on the socket,
// so the caller has to repeat its own call to learn the outcome. False covers both a passed
// deadline and a failed poll.
bool waitFor(int socket, short events, const Deadline& deadline)
{
    pollfd fd{socket, events, 0};
    for (;;) {
        // Worked out anew on each turn, so that a wait broken by signals uses up the same deadline
        // instead of starting over.
        const int ms = deadline.remainingMs();
        if (ms <= 0)
            return false;
        const int ready = ::poll(&fd, 1, ms);
        if (ready > 0)
            return true;
        if (ready < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// Socket I/O for OpenSSL that sends with MSG_NOSIGNAL: a connection reset by the peer
// gives an error, never SIGPIPE.
int bioWrite(BIO* bio, const char* data, int size)
{
    // A retry flag left from an earlier call would make SSL_get_error report WANT_WRITE for a real
    // failure, and the caller would wait instead of stopping.
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int bioRead(BIO* bio, char* data, int size)
{
    BIO_clear_retry_flags(bio);
    const ssize_t received = ::recv(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size), 0);
    // Only a negative result can be retried. A result of 0 is the peer's end of stream and goes to
    // OpenSSL without a retry flag.
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(received);
}

BIO_METHOD* noSignalSocketMethod()
{
    // Built once from the standard socket method; only the writes and reads differ.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "veltra socket");
        const BIO_METHOD* standard = BIO_s_socket();
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        // The standard control function is what makes BIO_set_fd and BIO_get_fd work on this BIO,
        // and the read and write functions above get their socket through it.
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(standard));
        BIO_meth_set_create(m, BIO_meth_get_create(standard));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(standard));
        return m;
    }();
    return method;
}

int connectOne(const addrinfo* address, const Deadline& deadline, bool& timedOutHere)
{
    // Non-blocking from the start, so that connect returns at once and the deadline governs the
    // wait; close-on-exec keeps the descriptor out of programs this process may start.
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address->ai_protocol);
    if (fd < 0)
        return -1;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0)
        return fd;
    if (errno == EINPROGRESS) {
        if (!waitFor(fd, POLLOUT, deadline)) {
            // Tells a passed deadline from a failed poll: the first ends the whole search in
            // ConnectTcp, the second only gives up this address.
            timedOutHere = deadline.remainingMs() <= 0;
        } else {
            // A socket also becomes writable when its connection attempt fails, so SO_ERROR
            // decides; 0 means connected.
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                return fd;
        }
    }
    ::close(fd);
    return -1;
}

} // namespace

int Deadline::remainingMs() const
{
    // The cast drops fractions: with 0.6 ms left the result is 0, which waitFor takes as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string OpenSslErrorText()
{
    std::string out;
    // ERR_get_error removes the entry it returns, so a second call right after this one gives
    // "Unknown error".
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!out.empty())
            out += " | ";
        out += buffer;
    }
    return out.empty() ? "Unknown error" : out;
}

int ConnectTcp(const std::string& host, int port, const Deadline& deadline, std::string& last_error)
{
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted; the loop below tries them in the order the resolver
    // returns them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* addresses = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
    if (resolved != 0) {
        last_error = "getaddrinfo failed: " + std::to_string(resolved);
        return -1;
    }
    int fd = -1;
    bool timedOutHere = false;
    // All addresses share one deadline. A refused address moves on to the next, while a time-out
    // stops the loop, as no time is left for the others.
    for (const addrinfo* a = addresses; a && fd < 0 && !timedOutHere; a = a->ai_next)
        fd = connectOne(a, deadline, timedOutHere);
    ::freeaddrinfo(addresses);
    if (fd < 0)
        last_error = timedOutHere ? timedOut("Connecting to " + host + ":" + std::to_string(port), deadline)
                                  : "Failed to connect to " + host + ":" + std::to_string(port);
    return fd;
}

// The caller owns the returned context and releases it with SSL_CTX_free.
SSL_CTX* newClientContext(const Settings& settings, std::string& last_error)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        last_error = "SSL_CTX_new failed";
        return nullptr;
    }
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // OpenSSL checks nothing of the server unless told: the chain against the system store
    // (and the operator's CA file), and the host name per session (TlsStream::expectHost).
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    // A CA file that is set but can't be loaded fails the request instead of going on with the
    // system store alone. When it loads, its certificates add to that store.
    if (!settings.caFile.empty() && SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr) != 1) {
        last_error = "Failed to load the CA file " + settings.caFile + ": " + OpenSslErrorText();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

TlsStream::TlsStream(SSL* ssl, int socket) : m_ssl(ssl), m_socket(socket)
{
    BIO* bio = BIO_new(noSignalSocketMethod());
    // BIO_NOCLOSE leaves the descriptor to the destructor; otherwise SSL_free would close it and
    // the destructor would close the same number again.
    BIO_set_fd(bio, socket, BIO_NOCLOSE);
    // One BIO serves both directions. The session takes over the single reference, so SSL_free
    // releases it too.
    SSL_set_bio(m_ssl, bio, bio);
}

TlsStream::~TlsStream()
{
    if (m_handshakeDone)
        SSL_shutdown(m_ssl); // one close notification, not waited for
    SSL_free(m_ssl);
    ::close(m_socket);
}

bool TlsStream::expectHost(const std::string& host)
{
    SSL_set_tlsext_host_name(m_ssl, host.c_str());
    in6_addr address6{};
    in_addr address4{};
    const bool isIp = ::inet_pton(AF_INET, host.c_str(), &address4) == 1
        || ::inet_pton(AF_INET6, host.c_str(), &address6) == 1;
    // An address is compared with the certificate's IP address entries, not with its DNS names, so
    // it needs this call instead of SSL_set1_host.
    if (isIp)
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host.c_str()) == 1;
    // A wildcard must fill a whole label: *.example.com can match, w*.example.com can't.
    SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(m_ssl, host.c_str()) == 1;
}

// The direction comes from OpenSSL, not from the operation: a write may have to wait for incoming
// data and a read for room to send. Other codes can't be waited for and give false.
bool TlsStream::wait(int sslError, const Deadline& deadline)
{
    if (sslError == SSL_ERROR_WANT_READ)
        return waitFor(m_socket, POLLIN, deadline);
    if (sslError == SSL_ERROR_WANT_WRITE)
        return waitFor(m_socket, POLLOUT, deadline);
    return false;
}

bool TlsStream::handshake(const Deadline& deadline, std::string& last_error)
{
    for (;;) {
        // Calling SSL_connect again resumes the handshake where it stopped.
        const int result = SSL_connect(m_ssl);
        if (result == 1) {
            m_handshakeDone = true;
            return true;
        }
        const int code = SSL_get_error(m_ssl, result);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            if (wait(code, deadline))
                continue;
            last_error = timedOut("TLS handshake", deadline);
            return false;
        }
        last_error = "SSL_connect failed: " + std::to_string(code) + " - " + OpenSslErrorText();
        // The verify result names the cause when the chain or the host name was refused; it stays
        // X509_V_OK for failures of another kind, and then nothing is added.
        const long verified = SSL_get_verify_result(m_ssl);
        if (verified != X509_V_OK)
            last_error += std::string(" | Certificate check: ") + X509_verify_cert_error_string(verified);
        return false;
    }
}

int TlsStream::writeAll(std::string_view data, const Deadline& deadline, std::string& last_error)
{
    for (;;) {
        // In OpenSSL's default mode a positive result means that all the data went out. A retry
        // has to repeat the same buffer and length, which holds here because data doesn't change
        // inside the loop.
        const int result = SSL_write(m_ssl, data.data(), static_cast<int>(data.size()));
        if (result > 0)
            return result;
        const int code = SSL_get_error(m_ssl, result);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            if (wait(code, deadline))
                continue;
            last_error = timedOut("Sending the request", deadline);
            return -1;
        }
        last_error = "SSL_write failed: " + OpenSslErrorText();
        return result;
    }
}

// Appends to reply without clearing it first, so the size limit and the framing check count
// whatever the caller left there. A time-out keeps the partial text, while an oversized reply is
// cleared.
bool TlsStream::readReply(std::string& reply, const Deadline& deadline, std::string& last_error, const ReadTrace& trace)
{
    char buffer[4096];
    // The count also rises on turns that only waited: a read, a wait and a read are traced as #1
    // and #3.
    for (int count = 1;; ++count) {
        const int n = SSL_read(m_ssl, buffer, sizeof buffer - 1);
        if (n > 0) {
            if (trace.eachRead)
                debugLine(trace.tag + "SSL_read #" + std::to_string(count) + ": " + std::to_string(n) + " bytes");
            reply.append(buffer, static_cast<std::size_t>(n));
            // Checked after appending, so the text can pass the 16777216-byte limit by at most one
            // read, 4095 bytes, before it is dropped.
            if (reply.size() > kMaxReplyBytes) {
                last_error = tls_text::kTooLarge + std::to_string(kMaxReplyBytes) + " bytes";
                reply.clear();
                return false;
            }
            // Stops at the end of the framed reply; a peer that keeps the connection open would
            // otherwise hold the loop until the deadline.
            if (replyProgress(reply) == ReplyProgress::complete)
                return true;
            continue;
        }
        const int code = SSL_get_error(m_ssl, n);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            if (trace.eachRead)
                debugLine(trace.tag + "SSL_read: WANT_READ/WRITE, ssl_error=" + std::to_string(code));
            if (wait(code, deadline))
                continue;
            last_error = timedOut("Reading the response", deadline);
            return false;
        }
        // Must come before the queue is cleared, because traceEnd may print the error stack from
        // it. Clearing then keeps old entries from confusing a later SSL_get_error on this thread.
        traceEnd(n, code, trace);
        ERR_clear_error();
        return true; // closed, or a read error: what was read is the reply
    }
}

void TlsStream::traceEnd(int result, int code, const ReadTrace& trace) const
{
    if (code == SSL_ERROR_ZERO_RETURN) {
        if (trace.eachRead)
            debugLine(trace.tag + "SSL_read: close_notify received");
    } else if (result == 0 && code == SSL_ERROR_SYSCALL) {
        if (trace.eachRead)
            debugLine(trace.tag + "SSL_read: connection closed (0)");
    } else if (!trace.eachRead) {
        // The short form for callers without eachRead; for them the two kinds of close above write
        // nothing.
        debugLine(trace.tag + "SSL_read error: " + std::to_string(code));
    } else {
        debugLine(trace.tag + "SSL_read error: ssl_error=" + std::to_string(code));
        debugLine(trace.tag + "OpenSSL error stack: " + OpenSslErrorText());
        if (const long verified = SSL_get_verify_result(m_ssl); verified != X509_V_OK)
            debugLine(trace.tag + "SSL verify result: " + std::to_string(verified));
    }
}

} // namespace veltra
