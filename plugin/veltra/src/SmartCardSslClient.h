#pragma once

#include "SmartCardReader.h"
#include "Url.h"

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace veltra {

// The network side: the token fetch (a card session on the PKI applet, then one HTTPS GET
// over mutual TLS 1.2 signed by the card) and plain HTTPS requests. A fresh connection per
// request, closed before it returns; the server's chain and host name are checked; the
// network part of a request is bounded by the time-out setting. The card session of a token
// fetch and the handshake's signature each run inside a PC/SC transaction, waited for at most
// `cardWait` while another program holds the card; no transaction lasts over network waits.
// Failures return the empty text and leave the reason in GetLastError.
class SmartCardSslClient {
public:
    explicit SmartCardSslClient(std::shared_ptr<PcscApi> pcsc, std::chrono::milliseconds cardWait = kCardWait);
    ~SmartCardSslClient();
    SmartCardSslClient(const SmartCardSslClient&) = delete;
    SmartCardSslClient& operator=(const SmartCardSslClient&) = delete;

    // The body of a 2xx reply of the token endpoint. The PIN is copied nowhere but into the
    // signing context and the VERIFY commands, and wiped from both before this returns.
    std::string FetchToken(const std::string& url, std::string_view pin, const std::string& readerName);
    // The whole raw reply, status line and headers included.
    std::string SimpleHttpsRequest(const std::string& method, const std::string& url,
                                   const std::map<std::string, std::string>& headers, const std::string& body);
    std::string GetLastError() const { return last_error; }
    void SetLastError(std::string text) { last_error = std::move(text); }

private:
    // The bracketed tag of a request's debug lines.
    struct Tag {
        std::string text;
        void line(const std::string& rest) const { debugLine(text + rest); }
    };

    bool openCardSession(const std::string& readerName, std::string_view pin, Bytes& der);
    bool unlockCertificate(const std::string& version, std::string_view pin, Bytes& der);
    std::string HttpsGetWithSmartCard(const std::string& url, const Bytes& der);
    bool parseUrl(const std::string& url, ParsedUrl& parsed, const Tag& tag);
    std::string exchange(SSL_CTX* ctx, const ParsedUrl& url, const std::string& request, const Tag& tag,
                         bool mutualTls);

    std::unique_ptr<SmartCardReader> reader;
    std::string last_error;
};

// The plain request as it goes out (the caller's headers sorted by name).
std::string buildPlainRequest(const std::string& method, const ParsedUrl& url,
                              const std::map<std::string, std::string>& headers, const std::string& body);

} // namespace veltra
