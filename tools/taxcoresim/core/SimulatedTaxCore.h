#pragma once

#include "cardsim/core/CardAudit.h"
#include "cardsim/core/TestPki.h"
#include "taxcoresim/core/SimHttp.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What the simulated TaxCore knows and decides, apart from the sockets: the tokens it
// handed out and the card each belongs to, the commands queued per card, the packages and
// audit requests it received, the scripts of the tests and the log of requests. Every call
// is thread-safe: the server runs on a thread of its own while a test scripts and reads.
namespace orvane::test::taxcore {

using OrderedJson = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

inline constexpr const char* kTokenHeader = "TaxCoreAuthenticationToken";

// The endpoints a script can name (control-line names in brackets).
enum class Endpoint {
    token,         // [token] GET /api/v3/sdc/token and /api/v4/sdc/token
    notifyOnline,  // [status] PUT /api/v3/sdc/status
    commands,      // [commands] GET /api/v3/sdc/commands
    commandResult, // [command] PUT /api/v3/sdc/commands/{commandId}
    audit,         // [audit] POST /api/v3/sdc/audit and /api/v4/sdc/audit
    auditProof,    // [audit-proof] POST /api/v3/sdc/audit-proof
};
const char* endpointName(Endpoint endpoint);
std::optional<Endpoint> endpointNamed(const std::string& name);

// How the next request at an endpoint is answered. One-shot scripts apply to the next
// requests in the order given, one each; a sticky one applies when none is left.
struct Script {
    std::optional<int> httpStatus{};   // answer this status (and `body`) instead
    std::optional<std::string> body{}; // with httpStatus: the body, else none
    std::optional<int> auditStatus{};  // audit: TaxCore's status in the answer, package kept
    std::chrono::milliseconds delay{0};
    bool hang = false;  // no answer until release()
    bool close = false; // the connection is closed at once, nothing answered or kept
    bool sticky = false;
};

// The client certificate of a connection, checked against the card CA.
struct ClientCertificate {
    bool presented = false;
    bool trusted = false;
    std::string uid;    // the subject's serial number (the card uid)
    std::string serial; // the certificate's serial number, hexadecimal
    std::string subject;
};

struct LoggedRequest {
    Clock::time_point time;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string tokenVersion; // "v3" or "v4" for a valid token in the header, else empty
    std::string card;         // the uid of the token's card, or of a trusted client certificate
    int status = 0;           // the HTTP status answered; 0 while none (hung, closed)
};

struct IssuedToken {
    std::string token;
    std::string version; // "v3" or "v4"
    std::string uid;
    std::string serial;
    std::string subject;
    Clock::time_point expiresAt;
};

struct ReceivedPackage {
    std::string path;
    std::string card;
    std::string invoiceNumber;         // as the package names it
    std::string protocolVersion;       // empty when absent
    std::optional<std::string> record; // the decrypted audit data; none when it did not open
    std::string problem;               // why it was answered status 0
    int status = 0;                    // TaxCore's status answered
};

struct ReceivedProofRequest {
    std::string card;
    std::optional<card::AuditRequest> request; // what the ARP holds; none when it did not open
    OrderedJson limit;
    OrderedJson sum;
    std::string commandId; // of the queued forwardProofOfAudit; empty when none was queued
};

struct CommandReport {
    std::string commandId;
    bool success = false;
    std::string card;
};

struct Answer {
    int status = 200;
    std::string body;
};

class SimulatedTaxCore {
public:
    explicit SimulatedTaxCore(PKey taxCoreKey);

    // Scripting.
    void script(Endpoint endpoint, Script script);
    void clearScripts();
    // New tokens expire this long after they are handed out (default 3600 s).
    void setTokenLifetime(std::chrono::seconds lifetime);
    // Queues one command object, or each command of an array, as given: delivered with
    // the next notify online, command fetch or audit answer of the card named by its
    // "uid" (any card when it has none).
    void queueCommands(const OrderedJson& commands);
    // Answers every request hung now (see Script::hang), as it would have been answered.
    void release();

    // TaxCore's answer to an audit exported to removable media: the export folder
    // ({chosen}/{uid}) holds the card's audit request as {uid}.arp; it is opened with
    // TaxCore's key and answered with the command file TaxCore gives back, an array of one
    // forwardProofOfAudit for that card whose proof the card's End Audit accepts. The
    // request is recorded as a proof request. std::runtime_error saying why when the
    // folder holds no audit request or it does not open.
    OrderedJson answerExport(const std::string& folder);

    // Observation.
    std::vector<LoggedRequest> requests() const;
    // Waits until the log holds at least `count` requests at `path` (any, when empty).
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout, const std::string& path = {}) const;
    std::vector<IssuedToken> tokens() const;
    std::vector<ReceivedPackage> packages() const;
    std::optional<std::string> recordOf(const std::string& invoiceNumber) const;
    std::vector<ReceivedProofRequest> proofRequests() const;
    std::vector<CommandReport> commandReports() const;
    std::vector<OrderedJson> queuedCommands() const;

    // The server's side: the request is logged and its script taken on arrival, and it is
    // answered (later, for a delayed or hung one) by answer().
    struct Arrival {
        std::size_t logIndex = 0;
        Script script;
    };
    Arrival arrive(const HttpRequest& request, const ClientCertificate& client);
    Answer answer(const HttpRequest& request, const ClientCertificate& client, const Arrival& arrival);
    void setReleaseHook(std::function<void()> hook);
    // Called with each request as it arrives, on the server's thread, outside the lock.
    void setRequestListener(std::function<void(const LoggedRequest&)> listener);

private:
    struct Route {
        Endpoint endpoint;
        std::string version; // the token version required ("v3", "v4"); empty: none
    };
    std::optional<Route> route(const HttpRequest& request, bool& wrongMethod) const;
    const IssuedToken* validToken(const HttpRequest& request) const;
    Answer handle(const HttpRequest& request, const ClientCertificate& client, const Route& route,
                  const Script& script);
    Answer issueToken(const ClientCertificate& client, const std::string& version);
    OrderedJson takeCommands(const std::string& uid);
    Answer receivePackage(const HttpRequest& request, const std::string& uid, const Script& script);
    Answer receiveProofRequest(const HttpRequest& request, const std::string& uid);

    PKey m_taxCoreKey;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_logged;
    std::map<Endpoint, std::deque<Script>> m_oneShot;
    std::map<Endpoint, Script> m_sticky;
    std::chrono::seconds m_tokenLifetime{3600};
    std::map<std::string, IssuedToken> m_tokens;
    std::vector<IssuedToken> m_tokenOrder;
    std::map<std::string, std::vector<OrderedJson>> m_queued; // by card uid; "" any card
    std::vector<LoggedRequest> m_log;
    std::vector<ReceivedPackage> m_packages;
    std::vector<ReceivedProofRequest> m_proofRequests;
    std::vector<CommandReport> m_reports;
    std::function<void()> m_releaseHook;
    std::function<void(const LoggedRequest&)> m_listener;
};

// Milliseconds since the epoch as ISO-8601 UTC with milliseconds and "Z".
std::string isoUtc(Clock::time_point time);

} // namespace orvane::test::taxcore
