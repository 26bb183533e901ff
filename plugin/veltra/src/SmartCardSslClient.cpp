/*
 * Fetches a token over HTTPS with a client certificate whose private key stays on a smart card,
 * and also makes plain HTTPS requests without the card. FetchToken reads the certificate in a card
 * session, runs the request and checks the reply. The reader, PIN and version reach the
 * handshake's signature through the shared signing context, which is filled before the handshake
 * and emptied when the fetch ends. Both kinds of request share exchange for the network part.
 * Failures return an empty string and leave their reason in last_error.
 */
#include "SmartCardSslClient.h"

#include "CardCertificate.h"
#include "CardKey.h"
#include "HttpReply.h"
#include "Tls.h"

#include <openssl/err.h>

#include <unistd.h>

namespace veltra {

namespace {

void fetchLine(const std::string& text)
{
    debugLine("[SmartCardSslClient] " + text);
}

// Every road out of a fetch leaves the signing context without reader, PIN and version.
struct SigningContextGuard {
    ~SigningContextGuard()
    {
        SigningContext& context = signingContext();
        // The reader belongs to the client, so the pointer is only forgotten. signing_error stays,
        // and the next mutual-TLS request clears it.
        context.g_current_reader = nullptr;
        context.pin.wipe();
        context.se_version.clear();
    }
};

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::string tokenRequest(const ParsedUrl& url)
{
    // The closing blank line ends the request. Connection: close makes the server end the
    // connection, which is the only end mark of a reply without length or chunks.
    return "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host
        + "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
}

} // namespace

SmartCardSslClient::SmartCardSslClient(std::shared_ptr<PcscApi> pcsc, std::chrono::milliseconds cardWait)
    : reader(std::make_unique<SmartCardReader>(std::move(pcsc), cardWait))
{
    // Loads the message texts for libssl and libcrypto errors, so that failures can be reported in
    // words rather than bare codes.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

SmartCardSslClient::~SmartCardSslClient() = default;

// On success der holds the certificate, the card stays connected but no longer held, and the
// signing context has the PIN and version. After a failure the connection may still be open, and
// FetchToken closes it.
bool SmartCardSslClient::openCardSession(const std::string& readerName, std::string_view pin, Bytes& der)
{
    if (!reader->Init()) {
        last_error = "Failed to initialize smart card: " + reader->GetLastError();
        fetchLine("Init failed: " + last_error);
        return false;
    }
    fetchLine("Smart card initialized");
    std::string name = readerName;
    // Without a name the first reader in PC/SC order is taken, after ListReaders has left out the
    // Windows Hello ones.
    if (name.empty()) {
        const std::vector<std::string> names = reader->ListReaders();
        if (names.empty()) {
            last_error = "No smart card readers found";
            fetchLine("No readers found");
            return false;
        }
        name = names.front();
        fetchLine("Auto-selected reader: " + name);
    }
    if (!reader->Connect(name)) {
        last_error = "Failed to connect to reader: " + reader->GetLastError();
        fetchLine("Connect failed: " + last_error);
        return false;
    }
    fetchLine("Connected to reader");
    // Other programs' commands stay out of the card session; the network part runs without
    // the card held, and the handshake's signature holds it again (CardKey.cpp).
    if (!reader->BeginTransaction()) {
        last_error = "Failed to hold the card: " + reader->GetLastError();
        fetchLine("BeginTransaction failed: " + last_error);
        return false;
    }
    // Created only once the transaction is won. It ends the transaction on each return below,
    // including the successful one, so the card is free for others during the network part.
    const TransactionScope held(*reader);
    fetchLine("Card held for the session");
    const std::string version = reader->GetSEVersion();
    if (version.empty()) {
        last_error = "Failed to get SE version: " + reader->GetLastError();
        fetchLine("GetSEVersion failed: " + last_error);
        return false;
    }
    fetchLine("SE version: " + version);
    // The handshake signs later, when this call has returned, so the PIN and version are kept
    // beyond it. If unlocking fails, the guard in FetchToken still wipes them.
    SigningContext& context = signingContext();
    context.se_version = version;
    context.pin.assign(pin);
    return unlockCertificate(version, pin, der);
}

// Runs the applet steps in their fixed order: select, verify the PIN, then export. The caller must
// already hold the card, or another program's command could come in between and change the
// selected applet.
bool SmartCardSslClient::unlockCertificate(const std::string& version, std::string_view pin, Bytes& der)
{
    if (!reader->SelectPkiApplet(version)) {
        last_error = "Failed to select PKI applet: " + reader->GetLastError();
        fetchLine("SelectPkiApplet failed: " + last_error);
        return false;
    }
    fetchLine("PKI applet selected");
    if (!reader->VerifyPin(pin)) {
        last_error = "PIN verification failed: " + reader->GetLastError();
        fetchLine("VerifyPin failed: " + last_error);
        return false;
    }
    fetchLine("PIN verified");
    const Bytes object = reader->ExportCertificate();
    if (object.empty()) {
        last_error = "Failed to export certificate: " + reader->GetLastError();
        fetchLine("ExportCertificate failed: " + last_error);
        return false;
    }
    fetchLine("Certificate exported, size: " + std::to_string(object.size()));
    der = ParseCertificateToDer(object, last_error);
    // The parser may have written its own reason; the general text fills in only when it left
    // none.
    if (der.empty()) {
        if (last_error.empty())
            last_error = "Failed to parse certificate to DER format";
        fetchLine("ParseCertificateToDer failed: " + last_error);
        return false;
    }
    fetchLine("Certificate DER parsed, size: " + std::to_string(der.size()));
    return true;
}

std::string SmartCardSslClient::FetchToken(const std::string& url, std::string_view pin, const std::string& readerName)
{
    // Cleared first, because the fallbacks further down use an empty last_error as the sign that
    // no step gave a reason.
    last_error.clear();
    fetchLine("FetchToken started");
    fetchLine("URL: " + url);
    fetchLine("Reader: " + (readerName.empty() ? std::string("(auto)") : readerName));
    // Stands before the card session, so that each later return wipes the PIN, even when the
    // session fails halfway.
    const SigningContextGuard guard;
    Bytes der;
    if (!openCardSession(readerName, pin, der)) {
        reader->Disconnect();
        return {};
    }
    fetchLine("Starting HTTPS request with mTLS");
    const std::string raw = HttpsGetWithSmartCard(url, der);
    // The card must stay connected through the handshake, which has it sign. Once the raw reply is
    // here it is no longer needed, whether the request succeeded or not.
    reader->Disconnect();
    if (raw.empty()) {
        if (last_error.empty())
            SetLastError("HTTPS request returned empty response");
        fetchLine("HTTPS request failed: " + last_error);
        return {};
    }
    // A server that ends its header with bare line feeds is read as well.
    SplitResult split = splitRawReply(raw, HeaderEnd::crLfOrBareLf);
    // The checks go from framing to status to body. Status 0, from an unreadable status line,
    // falls below 200 and is refused, and so is a 204 without a body, because a token is expected.
    if (!split.ok) {
        last_error = split.error;
    } else if (split.reply.statusCode < 200 || split.reply.statusCode > 299) {
        last_error = "Token request failed with HTTP status " + std::to_string(split.reply.statusCode);
    } else if (split.reply.body.empty()) {
        last_error = "HTTPS request returned empty response";
    } else {
        fetchLine("HTTPS request succeeded, response size: " + std::to_string(split.reply.body.size()));
        // The body is a member of a local, which a plain return would copy; the move hands over
        // its buffer.
        return std::move(split.reply.body);
    }
    fetchLine("HTTPS request failed: " + last_error);
    return {};
}

// Builds the TLS context in the order OpenSSL needs, certificate before key, then sends the token
// request. It returns the whole raw reply with its header, or an empty string after a failure.
std::string SmartCardSslClient::HttpsGetWithSmartCard(const std::string& url, const Bytes& der)
{
    const Tag tag{"[HttpsGetWithSmartCard] "};
    tag.line("Starting");
    ParsedUrl parsed;
    if (!parseUrl(url, parsed, tag))
        return {};
    // Must be set before the handshake, where the key's signature looks for the reader. The guard
    // in FetchToken takes it away again.
    signingContext().g_current_reader = reader.get();
    signingContext().signing_error.clear(); // a reason left by an earlier fetch is not this one's
    std::unique_ptr<SSL_CTX, CtxFree> ctx(newClientContext(currentSettings(), last_error));
    if (!ctx) {
        tag.line(last_error);
        return {};
    }
    tag.line("SSL_CTX created (TLS 1.2 forced)");
    // Limits the handshake to RSA signatures with PKCS #1 v1.5 padding, SHA-256 first and SHA-1
    // last; RSA-PSS is not offered.
    SSL_CTX_set1_sigalgs_list(ctx.get(), "RSA+SHA256:RSA+SHA384:RSA+SHA512:RSA+SHA1");
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate cursor.
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate) {
        last_error = "Failed to parse certificate: " + OpenSslErrorText();
        tag.line("d2i_X509 failed: " + last_error);
        return {};
    }
    tag.line("X509 certificate loaded");
    // The context takes its own reference, so the unique_ptr still frees ours. The same holds for
    // the key below.
    if (SSL_CTX_use_certificate(ctx.get(), certificate.get()) != 1) {
        last_error = "SSL_CTX_use_certificate failed: " + OpenSslErrorText();
        tag.line("SSL_CTX_use_certificate failed: " + last_error);
        return {};
    }
    tag.line("Certificate set in SSL_CTX");
    std::unique_ptr<EVP_PKEY, KeyFree> key(CreateSmartCardKey(certificate.get(), last_error));
    if (!key) {
        tag.line("CreateSmartCardKey failed: " + last_error);
        return {};
    }
    tag.line("Smart card key created");
    // OpenSSL compares the key with the certificate already set and refuses a pair that does not
    // match.
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
        last_error = "SSL_CTX_use_PrivateKey failed: " + OpenSslErrorText();
        tag.line("SSL_CTX_use_PrivateKey failed: " + last_error);
        return {};
    }
    tag.line("Private key set in SSL_CTX");
    tag.line("Connecting to " + parsed.host + ":" + std::to_string(parsed.port));
    return exchange(ctx.get(), parsed, tokenRequest(parsed), tag, true);
}

bool SmartCardSslClient::parseUrl(const std::string& url, ParsedUrl& parsed, const Tag& tag)
{
    if (!ParseUrlSimple(url, parsed)) {
        last_error = "Invalid URL format: " + url;
        tag.line("ParseUrlSimple failed: " + last_error);
        return false;
    }
    tag.line("Host: " + parsed.host + ", Port: " + std::to_string(parsed.port) + ", Path: " + parsed.path);
    return true;
}

// The mutual-TLS request holds no secret and is written whole; of a plain request only the
// request line goes out, never a header value or the body.
std::string SmartCardSslClient::exchange(SSL_CTX* ctx, const ParsedUrl& url, const std::string& request, const Tag& tag,
                                         bool mutualTls)
{
    // One deadline covers connect, handshake, write and read together. With 30000 ms, a connect
    // that takes 10000 leaves 20000 for all the rest.
    const Deadline deadline(currentSettings().timeout);
    const int socket = ConnectTcp(url.host, url.port, deadline, last_error);
    if (socket < 0) {
        tag.line("TCP connection failed: " + last_error);
        return {};
    }
    tag.line("TCP connection established");
    SSL* ssl = SSL_new(ctx);
    // No stream owns the socket yet, so this is the one failure that closes it by hand.
    if (!ssl) {
        last_error = "SSL_new failed";
        tag.line("SSL_new failed");
        ::close(socket);
        return {};
    }
    // From here on the stream holds both the SSL object and the socket, and the returns below
    // close nothing themselves.
    TlsStream stream(ssl, socket);
    // Has to come before the handshake, since the server's certificate is checked against this
    // name while it runs.
    if (!stream.expectHost(url.host)) {
        last_error = "Failed to set the expected host name: " + OpenSslErrorText();
        tag.line(last_error);
        return {};
    }
    tag.line("Starting TLS handshake...");
    if (!stream.handshake(deadline, last_error)) {
        // OpenSSL reports only that the handshake failed; the card's own reason lies in the
        // signing context. It is added for mutual TLS only, because a plain request could find one
        // left by an earlier fetch.
        const std::string& signingError = signingContext().signing_error;
        if (mutualTls && !signingError.empty())
            last_error += " | Signing error: " + signingError;
        tag.line("TLS handshake failed: " + last_error);
        return {};
    }
    tag.line("TLS handshake successful");
    tag.line("Sending HTTP request:");
    // Cut at the first CR, a plain request logs as "POST /items HTTP/1.1" and nothing more.
    debugLine(mutualTls ? request : request.substr(0, request.find('\r')));
    const int written = stream.writeAll(request, deadline, last_error);
    if (mutualTls)
        tag.line("SSL_write returned: " + std::to_string(written) + " (request size: " + std::to_string(request.size())
                 + ")");
    if (written <= 0) {
        tag.line("SSL_write failed: " + last_error);
        return {};
    }
    tag.line("HTTP request sent, reading response");
    std::string reply;
    // The trace is told whether this is mutual TLS, as the two kinds of request are logged
    // differently.
    if (!stream.readReply(reply, deadline, last_error, ReadTrace{tag.text, mutualTls})) {
        tag.line("Reading the response failed: " + last_error);
        return {};
    }
    tag.line("Response total size: " + std::to_string(reply.size()));
    return reply;
}

// Writes the caller's headers first and adds the JSON defaults only where the caller set none. A
// body "{}" gets Content-Length: 2, counted in bytes; an empty body gets neither a length nor a
// default content type.
std::string buildPlainRequest(const std::string& method, const ParsedUrl& url,
                              const std::map<std::string, std::string>& headers, const std::string& body)
{
    std::string out = method + " " + url.path + " HTTP/1.1\r\nHost: " + url.host + "\r\n";
    for (const auto& [name, value] : headers)
        out += name + ": " + value + "\r\n";
    if (!body.empty() && !headers.count("Content-Type"))
        out += "Content-Type: application/json\r\n";
    if (!headers.count("Accept"))
        out += "Accept: application/json\r\n";
    if (!body.empty())
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

// Needs no card and leaves the signing context untouched. Unlike FetchToken it returns the raw
// reply, status line and headers included, so the caller must split it and judge the status.
std::string SmartCardSslClient::SimpleHttpsRequest(const std::string& method, const std::string& url,
                                                   const std::map<std::string, std::string>& headers,
                                                   const std::string& body)
{
    const Tag tag{"[SimpleHttpsRequest] "};
    tag.line(method + " " + url);
    last_error.clear();
    ParsedUrl parsed;
    if (!parseUrl(url, parsed, tag))
        return {};
    std::unique_ptr<SSL_CTX, CtxFree> ctx(newClientContext(currentSettings(), last_error));
    if (!ctx) {
        tag.line(last_error);
        return {};
    }
    // The false marks a request without a client certificate, which keeps its headers and body out
    // of the request log.
    return exchange(ctx.get(), parsed, buildPlainRequest(method, parsed, headers, body), tag, false);
}

} // namespace veltra
