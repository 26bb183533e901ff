// The plug-in's TLS client in process, with the simulated card behind the fake PC/SC layer,
// against `openssl s_server` on loopback: the debug lines of a token fetch and of a plain
// request, the split of a reply whose header ends in bare line feeds, a reply delimited by the
// close and one past the size bound, a handshake the card refuses to sign, and a server that
// sends nothing.
#include "Apdu.h"
#include "CardKey.h"
#include "Debug.h"
#include "FakeCardPcsc.h"
#include "SmartCardSslClient.h"
#include "Tls.h"
#include "VeltraPlugin.h"

#include "support/TlsPeer.h"
#include "support/TlsPeerSuite.h"

#include "veltra/Host.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace veltra;
using namespace orvane::test::tls_peer;
namespace fs = std::filesystem;

namespace {

const std::string kToken = R"({"token":"abc.def","expiresAt":"2030-01-01T00:00:00Z"})";
// A token longer than one read, so that its reply comes in over several.
const std::string kLongToken = R"({"token":")" + std::string(20000, 't') + R"(","expiresAt":"2030-01-01T00:00:00Z"})";
// Looked for in the debug lines after a plain request; it must not occur in any of them.
const std::string kSecretHeader = "secret-header-value";

// Collects the plug-in's debug lines while it lives.
class DebugLines {
public:
    DebugLines()
    {
        // The sink captures this object's address, which is why copying is ruled out above. Each
        // line arrives as a view and is stored as a copy, so it can be read after the call that
        // logged it.
        setDebugSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    // Clears the sink instead of putting an earlier one back. After an inner collector ends, an
    // outer one that is still alive gets no further lines.
    ~DebugLines() { setDebugSink({}); }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;

    // The position of the first line at or after `from` that begins with `prefix`, or npos.
    std::size_t find(const std::string& prefix, std::size_t from = 0) const
    {
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0)
                return i;
        return std::string::npos;
    }
    // Looks at any position in a line, unlike find, because it serves the checks that a secret
    // appears nowhere.
    bool anyContains(const std::string& part) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }
    std::vector<std::string> lines;
};

// Turns a DER certificate into the PEM text written to the server's CA file. d2i_X509 moves the
// pointer it is given, hence the separate cursor. BIO_get_mem_data returns a pointer into the
// BIO's own buffer, so the text has to be copied out before BIO_free.
std::string pem(const std::vector<std::uint8_t>& der)
{
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    X509_free(certificate);
    return out;
}

// The reply files are written once for the suite, while card, fake and client are new for each
// test, so hooks set on the fake and PIN tries do not carry over. Members are destroyed in reverse
// order: the client goes first, then its reference to the fake, then the card to which the fake
// points.
class ClientOverTlsTest : public orvane::test::TlsPeerSuite {
protected:
    static void SetUpTestSuite()
    {
        const fs::path& d = makeFolder("veltra-client");
        writeFile(d / "card-ca.pem", pem(orvane::test::cardKeys().identity.caCertificateDer));
        // Each file holds a whole reply, status line and header included, and a test picks one by
        // the last part of its URL. This is how replies with odd framing, or with nothing in them,
        // can be served.
        writeFile(d / "token", jsonReply(kToken));
        writeFile(d / "bare", "HTTP/1.1 200 OK\nContent-Type: application/json\n\n" + kToken);
        writeFile(d / "empty", "");
        // Replies whose body ends only with the close.
        writeFile(d / "unframed", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + kLongToken);
        writeFile(d / "identity",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Type: application/json\r\n\r\n"
                      + kLongToken);
        // The body alone is exactly kMaxReplyBytes long, so it is the 19 bytes of status line and
        // blank line that take the reply over the bound. The bound therefore applies to header and
        // body together.
        writeFile(d / "endless", "HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxReplyBytes, 'x'));
    }

    void SetUp() override
    {
        // A return or skip inside the base class's SetUp does not leave this one, so its outcome
        // has to be asked for before the card and the client are built.
        TlsPeerSuite::SetUp();
        if (setUpStopped())
            return;
        ::setenv("VELTRA_TIMEOUT_MS", "10000", 1);
        card = std::make_unique<orvane::test::ApduCard>(orvane::test::simulatedCardConfig());
        pcsc = std::make_shared<test::FakeCardPcsc>(card.get());
        client = std::make_unique<SmartCardSslClient>(pcsc);
    }

    // With mutual set, the server is given the CA that issued the card's certificate, as the token
    // fetches need. Plain requests use a server started without it.
    std::unique_ptr<SServer> server(bool mutual)
    {
        return serve("server", mutual ? folder() / "card-ca.pem" : fs::path());
    }

    std::unique_ptr<orvane::test::ApduCard> card;
    std::shared_ptr<test::FakeCardPcsc> pcsc;
    std::unique_ptr<SmartCardSslClient> client;
};

TEST_F(ClientOverTlsTest, TokenFetchWritesEachStepInItsOrderAndNoSecret)
{
    const auto tls = server(true);
    const std::string url = tls->url("127.0.0.1", "token");
    DebugLines debug;
    // The empty reader name asks the client to choose one, which shows up below as the (auto) line
    // and the auto-selected reader.
    ASSERT_EQ(client->FetchToken(url, "1234", ""), kToken) << client->GetLastError();

    const std::string port = url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1);
    const std::string request
        = "GET /token HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    // The request comes to 85 bytes. The SSL_write line is expected to show this number twice, so
    // the request must have gone out in a single write.
    const std::string size = std::to_string(request.size());
    // The lines that matter, in the order they come; others (APDUs, the hook's) fall between.
    const std::vector<std::string> expected = {
        "[SmartCardSslClient] FetchToken started",
        "[SmartCardSslClient] URL: " + url,
        "[SmartCardSslClient] Reader: (auto)",
        "[SmartCardSslClient] Smart card initialized",
        "[SmartCardSslClient] Auto-selected reader: Virtual Reader 0",
        "[SmartCardSslClient] Connected to reader",
        "[SmartCardSslClient] Card held for the session",
        "[SmartCardSslClient] SE version: ",
        "[SmartCardSslClient] PKI applet selected",
        "[SmartCardSslClient] PIN verified",
        "[SmartCardSslClient] Certificate exported, size: ",
        "[SmartCardSslClient] Certificate DER parsed, size: ",
        "[SmartCardSslClient] Starting HTTPS request with mTLS",
        "[HttpsGetWithSmartCard] Starting",
        "[HttpsGetWithSmartCard] Host: 127.0.0.1, Port: " + port + ", Path: /token",
        "[HttpsGetWithSmartCard] SSL_CTX created (TLS 1.2 forced)",
        "[HttpsGetWithSmartCard] X509 certificate loaded",
        "[HttpsGetWithSmartCard] Certificate set in SSL_CTX",
        "[HttpsGetWithSmartCard] Smart card key created",
        "[HttpsGetWithSmartCard] Private key set in SSL_CTX",
        "[HttpsGetWithSmartCard] Connecting to 127.0.0.1:" + port,
        "[HttpsGetWithSmartCard] TCP connection established",
        "[HttpsGetWithSmartCard] Starting TLS handshake...",
        "[smartcard_rsa_sign] Called with type(NID)=",
        "[smartcard_rsa_sign] Hash bytes: ",
        "[smartcard_rsa_sign] Re-selecting PKI applet...",
        "[smartcard_rsa_sign] Re-verifying PIN...",
        "[smartcard_rsa_sign] DigestInfo to sign (",
        "[smartcard_rsa_sign] Calling SignData with use_padding=false (Raw RSA, algorithm 0x57)...",
        "[SmartCardReader::SignData] Called with data_size=",
        "[SmartCardReader::SignData] Signing successful",
        "[smartcard_rsa_sign] Signature received, size=",
        "[smartcard_rsa_sign] Signature bytes: ",
        "[HttpsGetWithSmartCard] TLS handshake successful",
        "[HttpsGetWithSmartCard] Sending HTTP request:",
        request,
        "[HttpsGetWithSmartCard] SSL_write returned: " + size + " (request size: " + size + ")",
        "[HttpsGetWithSmartCard] HTTP request sent, reading response",
        "[HttpsGetWithSmartCard] SSL_read #",
        "[HttpsGetWithSmartCard] Response total size: ",
        "[SmartCardSslClient] HTTPS request succeeded, response size: " + std::to_string(kToken.size()),
    };
    std::size_t at = 0;
    // Each search starts just after the previous hit, so the loop proves the order as well as the
    // presence of the lines, and one logged line cannot satisfy two entries. Lines in between are
    // skipped.
    for (const std::string& line : expected) {
        const std::size_t found = debug.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after line " << at << ": " << line;
        at = found + 1;
    }
    // Hex in the hook's lines: two lower-case digits and a blank per byte, "..." past the cap.
    const std::string& hash = debug.lines[debug.find("[smartcard_rsa_sign] Hash bytes: ")];
    // The hash is a SHA-256 value of 32 bytes, so the prefix is followed by 96 characters,
    // counting the blank after the last byte. A shorter line would mean the hash had been cut.
    EXPECT_EQ(hash.size(), std::string("[smartcard_rsa_sign] Hash bytes: ").size() + 3 * 32);
    const std::string& signature = debug.lines[debug.find("[smartcard_rsa_sign] Signature bytes: ")];
    EXPECT_EQ(signature.substr(signature.size() - 4), " ...");
    // The VERIFY of the fetch and of the hook show their header only; the PIN is nowhere.
    EXPECT_FALSE(debug.anyContains("31 32 33 34"));
    // The PIN is looked for as text here and as the hex of its ASCII digits, 31 32 33 34, above,
    // since APDU lines are logged in hex. The third check covers the token from the reply.
    EXPECT_FALSE(debug.anyContains("1234"));
    EXPECT_FALSE(debug.anyContains("abc.def"));
}

// Another program that selects the fiscal applet wherever it reaches the card: the card
// session and the handshake's signature each keep it out, and it comes in between them and
// after them, where the fetch selects the PKI applet again.
TEST_F(ClientOverTlsTest, AnotherProgramsCommandsWaitForTheFetchsTransactions)
{
    const auto tls = server(true);
    const std::string url = tls->url("127.0.0.1", "token");
    // This is a SELECT by name: the 0x10 announces 16 bytes of applet identifier, which kAid
    // supplies, and the closing zero asks for an answer of any length.
    Bytes selectFiscal = {0x00, 0xA4, 0x04, 0x00, 0x10};
    selectFiscal.insert(selectFiscal.end(), orvane::test::ApduCard::kAid.begin(), orvane::test::ApduCard::kAid.end());
    selectFiscal.push_back(0x00);
    int reached = 0;
    // The fake runs this after a transaction ends and before any command sent outside one. It
    // talks to the card directly and not through the fake, so its SELECT is not recorded among the
    // client's commands.
    pcsc->otherProgram = [&] {
        card->transmit(selectFiscal);
        ++reached;
    };
    ASSERT_EQ(client->FetchToken(url, "1234", ""), kToken) << client->GetLastError();
    // Guards the next check, which an empty list of commands would also pass.
    EXPECT_GT(pcsc->commands.size(), 8u);
    EXPECT_EQ(std::count(pcsc->sentInTransaction.begin(), pcsc->sentInTransaction.end(), false), 0);
    // As no command was sent outside a transaction, both visits come from a transaction's end:
    // once after the card session and once after the signature in the handshake.
    EXPECT_EQ(reached, 2) << "the other program came in only after each transaction";
    EXPECT_TRUE(card->state().selected);

    // Held by the other program past the wait: the fetch ends before any network exchange,
    // and once the other program lets go, the next fetch goes through.
    SmartCardSslClient bounded(pcsc, std::chrono::milliseconds(200));
    // From here the fake's connect blocks with no time limit of its own, so the 200 ms must be
    // enforced by the client. The call left waiting in the fake can go on only after
    // releaseElsewhere.
    pcsc->holdElsewhere();
    EXPECT_EQ(bounded.FetchToken(url, "1234", ""), "");
    EXPECT_EQ(bounded.GetLastError(),
              "Failed to connect to reader: The card is held by another program for more than 200 ms");
    pcsc->releaseElsewhere();
    EXPECT_EQ(bounded.FetchToken(url, "1234", ""), kToken) << bounded.GetLastError();
}

TEST_F(ClientOverTlsTest, PlainRequestWritesItsRequestLineButNoHeaderValueOrBody)
{
    const auto tls = server(false);
    const std::string url = tls->url("localhost", "token");
    DebugLines debug;
    // A body is passed even with GET, so that the test can show that it is not logged.
    const std::string raw = client->SimpleHttpsRequest("GET", url, {{"X-Secret", kSecretHeader}}, "{\"pin\":\"x\"}");
    ASSERT_FALSE(raw.empty()) << client->GetLastError();
    const std::vector<std::string> expected = {
        "[SimpleHttpsRequest] GET " + url,
        "[SimpleHttpsRequest] Host: localhost, Port: ",
        "[SimpleHttpsRequest] TCP connection established",
        "[SimpleHttpsRequest] Starting TLS handshake...",
        "[SimpleHttpsRequest] TLS handshake successful",
        "[SimpleHttpsRequest] Sending HTTP request:",
        "GET /token HTTP/1.1",
        "[SimpleHttpsRequest] HTTP request sent, reading response",
        "[SimpleHttpsRequest] Response total size: " + std::to_string(raw.size()),
    };
    std::size_t at = 0;
    for (const std::string& line : expected) {
        const std::size_t found = debug.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after line " << at << ": " << line;
        at = found + 1;
    }
    // The search above only compares beginnings; the full comparison shows that the logged line
    // stops after the request line and has no header appended.
    EXPECT_EQ(debug.lines[debug.find("GET /token")], "GET /token HTTP/1.1");
    EXPECT_FALSE(debug.anyContains(kSecretHeader));
    EXPECT_FALSE(debug.anyContains("\"pin\""));
    EXPECT_FALSE(debug.anyContains("SSL_read #")); // a plain request logs read errors only

    // This collector takes over the sink from the one above. The port x is not a number, and
    // comparing the complete list shows that the request ends at the parser, with no attempt to
    // connect.
    DebugLines failing;
    EXPECT_EQ(client->SimpleHttpsRequest("GET", "https://h:x/", {}, ""), "");
    EXPECT_EQ(failing.lines,
              (std::vector<std::string>{"[SimpleHttpsRequest] GET https://h:x/",
                                        "[SimpleHttpsRequest] ParseUrlSimple failed: Invalid URL "
                                        "format: https://h:x/"}));
}

TEST_F(ClientOverTlsTest, TokenReplyWhoseHeaderEndsInBareLineFeedsIsSplitThere)
{
    // The header of this reply ends in two line feeds without carriage returns. A split that knew
    // only CR LF pairs would not give back the bare token text.
    const auto tls = server(true);
    EXPECT_EQ(client->FetchToken(tls->url("127.0.0.1", "bare"), "1234", "Virtual Reader 0"), kToken)
        << client->GetLastError();
}

TEST_F(ClientOverTlsTest, TokenReplyDelimitedByTheCloseIsReadUntilThePeerCloses)
{
    const auto tls = server(true);
    // Neither reply has a Content-Length, and one names the identity transfer encoding. The body
    // is over 20000 bytes, more than the 16384 a TLS record can carry, so stopping after one read
    // would return only a part.
    for (const char* file : {"unframed", "identity"})
        EXPECT_EQ(client->FetchToken(tls->url("127.0.0.1", file), "1234", "Virtual Reader 0"), kLongToken)
            << file << ": " << client->GetLastError();
}

TEST_F(ClientOverTlsTest, ReplyPastTheSizeBoundIsRefused)
{
    // The same bound and the same text hold for both kinds of request, and one client makes both,
    // so a refused reply does not keep it from being used again.
    const std::string tooLarge = "Response larger than " + std::to_string(kMaxReplyBytes) + " bytes";
    const auto tls = server(true);
    EXPECT_EQ(client->FetchToken(tls->url("127.0.0.1", "endless"), "1234", "Virtual Reader 0"), "");
    EXPECT_EQ(client->GetLastError(), tooLarge);
    const auto plain = server(false);
    EXPECT_EQ(client->SimpleHttpsRequest("GET", plain->url("127.0.0.1", "endless"), {}, ""), "");
    EXPECT_EQ(client->GetLastError(), tooLarge);
}

TEST_F(ClientOverTlsTest, HandshakeTheCardRefusesToSignCarriesTheCardsReason)
{
    const auto tls = server(true);
    // The card answers the signature command with 69 82 (security status not satisfied).
    pcsc->rewrite = [](const Bytes& command, Bytes answer) {
        // Only the signature command, 2A with 9E as its first parameter, gets the false answer;
        // the length check keeps shorter commands from being read past their end. The card has
        // already carried out the command by then, as the fake rewrites just the answer.
        if (command.size() > 3 && command[1] == 0x2A && command[2] == 0x9E)
            return Bytes{0x69, 0x82};
        return answer;
    };
    DebugLines debug;
    EXPECT_EQ(client->FetchToken(tls->url("127.0.0.1", "token"), "1234", ""), "");
    const std::string error = client->GetLastError();
    // Only the beginning and the end of the text are fixed. What stands between them is OpenSSL's
    // own description and may vary.
    EXPECT_EQ(error.rfind("SSL_connect failed: ", 0), 0u) << error;
    const std::string reason = " | Signing error: Smart card signing failed: Signing failed with SW=6982";
    // Without this check a shorter error would make the subtraction below wrap round, as sizes are
    // unsigned.
    ASSERT_GE(error.size(), reason.size());
    EXPECT_EQ(error.substr(error.size() - reason.size()), reason) << error;
    EXPECT_NE(debug.find("[smartcard_rsa_sign] ERROR: Smart card signing failed: Signing failed with SW=6982"),
              std::string::npos);
    EXPECT_NE(debug.find("[HttpsGetWithSmartCard] TLS handshake failed: " + error), std::string::npos);
    EXPECT_NE(debug.find("[SmartCardSslClient] HTTPS request failed: " + error), std::string::npos);
    EXPECT_TRUE(signingContext().pin.empty());
}

TEST_F(ClientOverTlsTest, ServerThatSendsNothingGivesTheEmptyResponseTexts)
{
    const auto tls = server(true);
    EXPECT_EQ(client->FetchToken(tls->url("127.0.0.1", "empty"), "1234", ""), "");
    EXPECT_EQ(client->GetLastError(), "HTTPS request returned empty response");
    const auto plain = server(false);
    EXPECT_EQ(client->SimpleHttpsRequest("GET", plain->url("127.0.0.1", "empty"), {}, ""), "");
    // The same client still had the fetch's error text, so the empty string also shows that a
    // plain request clears what an earlier call left.
    EXPECT_EQ(client->GetLastError(), "");

    // Over the channel the plain request's fall-back text is the handler's own.
    PluginHost host;
    host.adopt([this](VeltraRegistrar* registrar) { registerVeltraPlugin(registrar, pcsc); });
    const Value arguments(Map{{"url", plain->url("127.0.0.1", "empty")}});
    const CallResult result = host.call("smart_card_ssl", "httpRequest", &arguments);
    EXPECT_EQ(result.code, "NETWORK_ERROR");
    EXPECT_EQ(result.message, "HTTP request failed with empty response");
}

// Calls the signing hook through OpenSSL's EVP interface, with no TLS and no fixture, to see what
// a handshake would meet if no reader were set.
TEST(CardKeyTest, HookWithoutAReaderSignsNothingAndSaysWhy)
{
    const auto& der = orvane::test::cardKeys().identity.certificateDer;
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(certificate, nullptr);
    std::string error;
    EVP_PKEY* key = CreateSmartCardKey(certificate, error);
    ASSERT_NE(key, nullptr) << error;
    // The signing context is shared by the whole test program, so the pointer is set to null here
    // instead of relying on what earlier tests left.
    signingContext().g_current_reader = nullptr;

    DebugLines debug;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(context), 1);
    EVP_PKEY_CTX_set_signature_md(context, EVP_sha256());
    // Only the first byte is given and the rest are zero, which explains the ab 00 00 expected in
    // the log below.
    const unsigned char hash[32] = {0xab};
    unsigned char signature[512];
    std::size_t length = sizeof signature;
    // EVP_PKEY_sign reports failure as zero or a negative value, so the check accepts both.
    EXPECT_LE(EVP_PKEY_sign(context, signature, &length, hash, sizeof hash), 0);
    EXPECT_EQ(signingContext().signing_error, "Smart card reader not available for signing");
    EXPECT_NE(debug.find("[smartcard_rsa_sign] ERROR: g_current_reader is null"), std::string::npos);
    EXPECT_NE(debug.find("[smartcard_rsa_sign] Hash bytes: ab 00 00"), std::string::npos);
    // The hash is logged before the reader is looked at, but the hook must stop ahead of its first
    // card command.
    EXPECT_EQ(debug.find("[smartcard_rsa_sign] Re-selecting"), std::string::npos);
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    X509_free(certificate);
}

} // namespace
