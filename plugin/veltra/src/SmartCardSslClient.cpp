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
    return "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host
        + "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
}

} // namespace

SmartCardSslClient::SmartCardSslClient(std::shared_ptr<PcscApi> pcsc)
    : reader(std::make_unique<SmartCardReader>(std::move(pcsc)))
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

SmartCardSslClient::~SmartCardSslClient() = default;

bool SmartCardSslClient::openCardSession(const std::string& readerName, std::string_view pin, Bytes& der)
{
    if (!reader->Init()) {
        last_error = "Failed to initialize smart card: " + reader->GetLastError();
        return false;
    }
    std::string name = readerName;
    if (name.empty()) {
        const std::vector<std::string> names = reader->ListReaders();
        if (names.empty()) {
            last_error = "No smart card readers found";
            return false;
        }
        name = names.front();
        fetchLine("Auto-selected reader: " + name);
    }
    if (!reader->Connect(name)) {
        last_error = "Failed to connect to reader: " + reader->GetLastError();
        return false;
    }
    const std::string version = reader->GetSEVersion();
    if (version.empty()) {
        last_error = "Failed to get SE version: " + reader->GetLastError();
        return false;
    }
    fetchLine("SE version: " + version);
    SigningContext& context = signingContext();
    context.se_version = version;
    context.pin.assign(pin);
    if (!reader->SelectPkiApplet(version)) {
        last_error = "Failed to select PKI applet: " + reader->GetLastError();
        return false;
    }
    if (!reader->VerifyPin(pin)) {
        last_error = "PIN verification failed: " + reader->GetLastError();
        return false;
    }
    const Bytes object = reader->ExportCertificate();
    if (object.empty()) {
        last_error = "Failed to export certificate: " + reader->GetLastError();
        return false;
    }
    der = ParseCertificateToDer(object, last_error);
    if (der.empty() && last_error.empty())
        last_error = "Failed to parse certificate to DER format";
    return !der.empty();
}

std::string SmartCardSslClient::FetchToken(const std::string& url, std::string_view pin, const std::string& readerName)
{
    last_error.clear();
    fetchLine("FetchToken started, reader: " + (readerName.empty() ? std::string("(auto)") : readerName));
    const SigningContextGuard guard;
    Bytes der;
    if (!openCardSession(readerName, pin, der)) {
        fetchLine("FetchToken failed: " + last_error);
        reader->Disconnect();
        return {};
    }
    const std::string raw = HttpsGetWithSmartCard(url, der);
    reader->Disconnect();
    if (raw.empty()) {
        if (last_error.empty())
            SetLastError("HTTPS request returned empty response");
        fetchLine("HTTPS request failed: " + last_error);
        return {};
    }
    SplitResult split = splitRawReply(raw);
    if (!split.ok) {
        last_error = split.error;
    } else if (split.reply.statusCode < 200 || split.reply.statusCode > 299) {
        last_error = "Token request failed with HTTP status " + std::to_string(split.reply.statusCode);
    } else if (split.reply.body.empty()) {
        last_error = "HTTPS request returned empty response";
    } else {
        fetchLine("HTTPS request succeeded, response size: " + std::to_string(split.reply.body.size()));
        return std::move(split.reply.body);
    }
    fetchLine("HTTPS request failed: " + last_error);
    return {};
}

std::string SmartCardSslClient::HttpsGetWithSmartCard(const std::string& url, const Bytes& der)
{
    ParsedUrl parsed;
    if (!ParseUrlSimple(url, parsed)) {
        last_error = "Invalid URL format: " + url;
        return {};
    }
    signingContext().g_current_reader = reader.get();
    signingContext().signing_error.clear(); // a reason left by an earlier fetch is not this one's
    std::unique_ptr<SSL_CTX, CtxFree> ctx(newClientContext(currentSettings(), last_error));
    if (!ctx)
        return {};
    SSL_CTX_set1_sigalgs_list(ctx.get(), "RSA+SHA256:RSA+SHA384:RSA+SHA512:RSA+SHA1");
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate) {
        last_error = "Failed to parse certificate: " + OpenSslErrorText();
        return {};
    }
    if (SSL_CTX_use_certificate(ctx.get(), certificate.get()) != 1) {
        last_error = "SSL_CTX_use_certificate failed: " + OpenSslErrorText();
        return {};
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(CreateSmartCardKey(certificate.get(), last_error));
    if (!key)
        return {};
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
        last_error = "SSL_CTX_use_PrivateKey failed: " + OpenSslErrorText();
        return {};
    }
    return exchange(ctx.get(), parsed, tokenRequest(parsed), "[HttpsGetWithSmartCard] ");
}

std::string SmartCardSslClient::exchange(SSL_CTX* ctx, const ParsedUrl& url, const std::string& request,
                                         const char* tag)
{
    const Deadline deadline(currentSettings().timeout);
    const int socket = ConnectTcp(url.host, url.port, deadline, last_error);
    if (socket < 0)
        return {};
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
        last_error = "SSL_new failed";
        ::close(socket);
        return {};
    }
    TlsStream stream(ssl, socket);
    if (!stream.expectHost(url.host)) {
        last_error = "Failed to set the expected host name: " + OpenSslErrorText();
        return {};
    }
    if (!stream.handshake(deadline, last_error)) {
        const std::string& signingError = signingContext().signing_error;
        if (signingContext().g_current_reader && !signingError.empty())
            last_error += " | Signing error: " + signingError;
        debugLine(tag + std::string("TLS handshake failed: ") + last_error);
        return {};
    }
    debugLine(tag + std::string("TLS handshake successful; request line: ") + request.substr(0, request.find('\r')));
    std::string reply;
    if (!stream.writeAll(request, deadline, last_error) || !stream.readReply(reply, deadline, last_error))
        return {};
    debugLine(tag + std::string("Response total size: ") + std::to_string(reply.size()));
    return reply;
}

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

std::string SmartCardSslClient::SimpleHttpsRequest(const std::string& method, const std::string& url,
                                                   const std::map<std::string, std::string>& headers,
                                                   const std::string& body)
{
    last_error.clear();
    ParsedUrl parsed;
    if (!ParseUrlSimple(url, parsed)) {
        last_error = "Invalid URL format: " + url;
        return {};
    }
    std::unique_ptr<SSL_CTX, CtxFree> ctx(newClientContext(currentSettings(), last_error));
    if (!ctx)
        return {};
    return exchange(ctx.get(), parsed, buildPlainRequest(method, parsed, headers, body), "[SimpleHttpsRequest] ");
}

} // namespace veltra
