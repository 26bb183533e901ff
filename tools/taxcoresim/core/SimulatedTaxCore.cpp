/*
 * Plays the TaxCore server in memory: it issues tokens, hands out queued commands, decrypts audit
 * packages and answers proof requests, keeping a record of what it received for tests to read.
 * Each request takes two calls in order: arrive() logs it and picks its script, then answer() gets
 * that Arrival, builds the reply and writes its status into the log entry. Between the two the
 * caller can act on the script's timing. One mutex guards the shared state; the private helpers
 * expect it to be held already, while the release hook and the request listener run without it.
 */
#include "taxcoresim/core/SimulatedTaxCore.h"

#include "cardsim/core/CardCrypto.h"

#include <QByteArray>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvane::test::taxcore {

namespace {

constexpr const char* kUnauthorized = R"({"message":"Authorization has been denied for this request."})";

Answer message(int status, const std::string& text)
{
    return Answer{status, OrderedJson{{"message", text}}.dump()};
}

std::string hex(const Bytes& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string newUuid()
{
    // Sixteen random bytes made into a version 4 UUID: the high half of byte 6 becomes 4 and the
    // top two bits of byte 8 become 10, so 0xAB turns into 0x4B and 0xFF into 0xBF. The 32 hex
    // digits are then split 8-4-4-4-12.
    Bytes bytes = card::randomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    const std::string h = hex(bytes);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::optional<Bytes> base64Decoded(const std::string& text)
{
    // Stops at the first invalid character; Qt's default would skip it and return other bytes than
    // the sender meant.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const QByteArray& bytes = *decoded;
    return Bytes(bytes.begin(), bytes.end());
}

std::string base64(const Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
        .toBase64()
        .toStdString();
}

// Empty only when the text is not JSON. A literal null is valid JSON and gives a value, so callers
// still have to check the type.
std::optional<OrderedJson> parsed(const std::string& text)
{
    OrderedJson value = OrderedJson::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// Points into the object, so the result must not be used after the object is changed or gone. Null
// when the key is missing or its value is not a string.
const std::string* textAt(const OrderedJson& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

} // namespace

// The words used in control lines, which differ from the enumerators in two places: notifyOnline
// is "status" and commandResult is "command".
const char* endpointName(Endpoint endpoint)
{
    switch (endpoint) {
    case Endpoint::token:
        return "token";
    case Endpoint::notifyOnline:
        return "status";
    case Endpoint::commands:
        return "commands";
    case Endpoint::commandResult:
        return "command";
    case Endpoint::audit:
        return "audit";
    case Endpoint::auditProof:
        return "audit-proof";
    }
    return "?";
}

std::optional<Endpoint> endpointNamed(const std::string& name)
{
    // Compares with endpointName so that the words are kept in one place. A new endpoint has to be
    // added to this list too, or it cannot be found by name.
    for (Endpoint e : {Endpoint::token, Endpoint::notifyOnline, Endpoint::commands, Endpoint::commandResult,
                       Endpoint::audit, Endpoint::auditProof})
        if (name == endpointName(e))
            return e;
    return std::nullopt;
}

std::string isoUtc(Clock::time_point time)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Division rounds toward zero, so times before 1970 need one second less. For -1 ms the
    // quotient is 0 and the remainder -1, which gives second -1 and, further down, 999 ms:
    // 1969-12-31T23:59:59.999Z.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(((ms % 1000) + 1000) % 1000));
    return std::string(text) + millis;
}

SimulatedTaxCore::SimulatedTaxCore(PKey taxCoreKey) : m_taxCoreKey(std::move(taxCoreKey))
{
    // Tests the member, because the parameter has been moved from by now.
    if (!m_taxCoreKey)
        throw std::invalid_argument("the simulated TaxCore needs TaxCore's private key");
}

void SimulatedTaxCore::script(Endpoint endpoint, Script script)
{
    const std::lock_guard lock(m_mutex);
    // A new sticky script replaces the endpoint's earlier one, while one-shot scripts line up and
    // are used in the order they were added.
    if (script.sticky)
        m_sticky[endpoint] = std::move(script);
    else
        m_oneShot[endpoint].push_back(std::move(script));
}

void SimulatedTaxCore::clearScripts()
{
    const std::lock_guard lock(m_mutex);
    m_oneShot.clear();
    m_sticky.clear();
}

void SimulatedTaxCore::setTokenLifetime(std::chrono::seconds lifetime)
{
    const std::lock_guard lock(m_mutex);
    m_tokenLifetime = lifetime;
}

void SimulatedTaxCore::queueCommands(const OrderedJson& commands)
{
    const std::lock_guard lock(m_mutex);
    // A single command is wrapped in an array so that one loop serves both forms.
    for (const OrderedJson& command : commands.is_array() ? commands : OrderedJson::array({commands})) {
        // A command without a text uid is filed under the empty key, from which takeCommands
        // serves whichever card asks next.
        const std::string* uid = command.is_object() ? textAt(command, "uid") : nullptr;
        m_queued[uid ? *uid : std::string()].push_back(command);
    }
}

void SimulatedTaxCore::release()
{
    // The hook is copied under the lock and called after it is released, so it may call methods of
    // this object without a deadlock.
    std::function<void()> hook;
    {
        const std::lock_guard lock(m_mutex);
        hook = m_releaseHook;
    }
    if (hook)
        hook();
}

std::vector<LoggedRequest> SimulatedTaxCore::requests() const
{
    const std::lock_guard lock(m_mutex);
    return m_log;
}

bool SimulatedTaxCore::waitForRequests(std::size_t count, std::chrono::milliseconds timeout,
                                       const std::string& path) const
{
    // Counts over the whole log, not just from the time of the call, so requests that came earlier
    // count and the wait may end at once. A request counts from its arrival; its status may not be
    // filled in yet. An empty path counts requests to every path, and the result is false if the
    // timeout passes first.
    std::unique_lock lock(m_mutex);
    return m_logged.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const LoggedRequest& logged : m_log)
            seen += path.empty() || logged.path == path;
        return seen >= count;
    });
}

std::vector<IssuedToken> SimulatedTaxCore::tokens() const
{
    const std::lock_guard lock(m_mutex);
    return m_tokenOrder;
}

std::vector<ReceivedPackage> SimulatedTaxCore::packages() const
{
    const std::lock_guard lock(m_mutex);
    return m_packages;
}

std::optional<std::string> SimulatedTaxCore::recordOf(const std::string& invoiceNumber) const
{
    const std::lock_guard lock(m_mutex);
    // Searches from the newest package back and skips those without a readable record, so a later
    // broken package does not hide an earlier good one.
    for (auto it = m_packages.rbegin(); it != m_packages.rend(); ++it)
        if (it->invoiceNumber == invoiceNumber && it->record)
            return it->record;
    return std::nullopt;
}

std::vector<ReceivedProofRequest> SimulatedTaxCore::proofRequests() const
{
    const std::lock_guard lock(m_mutex);
    return m_proofRequests;
}

std::vector<CommandReport> SimulatedTaxCore::commandReports() const
{
    const std::lock_guard lock(m_mutex);
    return m_reports;
}

std::vector<OrderedJson> SimulatedTaxCore::queuedCommands() const
{
    const std::lock_guard lock(m_mutex);
    std::vector<OrderedJson> out;
    // Lists the commands without taking them, grouped by uid and not in the order they were
    // queued.
    for (const auto& [uid, commands] : m_queued)
        out.insert(out.end(), commands.begin(), commands.end());
    return out;
}

void SimulatedTaxCore::setReleaseHook(std::function<void()> hook)
{
    const std::lock_guard lock(m_mutex);
    m_releaseHook = std::move(hook);
}

void SimulatedTaxCore::setRequestListener(std::function<void(const LoggedRequest&)> listener)
{
    const std::lock_guard lock(m_mutex);
    m_listener = std::move(listener);
}

std::optional<SimulatedTaxCore::Route> SimulatedTaxCore::route(const HttpRequest& request, bool& wrongMethod) const
{
    // One row for each fixed path. The version is the one a token must have been issued for to be
    // accepted there; it is empty for the token endpoint, which needs no token.
    struct Entry {
        const char* path;
        const char* method;
        Endpoint endpoint;
        const char* version;
    };
    static const Entry table[] = {
        {"/api/v3/sdc/token", "GET", Endpoint::token, ""},
        {"/api/v4/sdc/token", "GET", Endpoint::token, ""},
        {"/api/v3/sdc/status", "PUT", Endpoint::notifyOnline, "v3"},
        {"/api/v3/sdc/commands", "GET", Endpoint::commands, "v3"},
        {"/api/v3/sdc/audit", "POST", Endpoint::audit, "v3"},
        {"/api/v4/sdc/audit", "POST", Endpoint::audit, "v4"},
        {"/api/v3/sdc/audit-proof", "POST", Endpoint::auditProof, "v3"},
    };
    // Lets the caller tell the two empty results apart: true means a known path with another
    // method (405), false an unknown path (404).
    wrongMethod = false;
    const std::string commandPrefix = "/api/v3/sdc/commands/";
    // The command id is the last part of the path, so it cannot be a table row.
    // "/api/v3/sdc/commands/abc" matches; an empty id or a further slash does not and falls
    // through to the table.
    if (request.path.starts_with(commandPrefix) && request.path.size() > commandPrefix.size()
        && request.path.find('/', commandPrefix.size()) == std::string::npos) {
        wrongMethod = request.method != "PUT";
        return wrongMethod ? std::nullopt : std::optional<Route>(Route{Endpoint::commandResult, "v3"});
    }
    for (const Entry& entry : table) {
        if (request.path != entry.path)
            continue;
        // The first row with the path decides, which works because no path is listed twice. A
        // second method for a path would need this loop to go on searching.
        if (request.method != entry.method) {
            wrongMethod = true;
            return std::nullopt;
        }
        return Route{entry.endpoint, entry.version};
    }
    return std::nullopt;
}

// The caller must hold the mutex, since the result points into m_tokens. The token's version is
// not checked here; handle() compares it with the route's.
const IssuedToken* SimulatedTaxCore::validToken(const HttpRequest& request) const
{
    const std::string* text = request.header(kTokenHeader);
    if (!text)
        return nullptr;
    const auto found = m_tokens.find(*text);
    // A token is refused from the very moment of expiry, so a lifetime of zero gives one that
    // never works.
    if (found == m_tokens.end() || Clock::now() >= found->second.expiresAt)
        return nullptr;
    return &found->second;
}

// Must come before answer() for the same request. Logging and taking the script happen under one
// lock, so requests that arrive together each get their own one-shot script.
SimulatedTaxCore::Arrival SimulatedTaxCore::arrive(const HttpRequest& request, const ClientCertificate& client)
{
    Arrival arrival;
    LoggedRequest logged;
    std::function<void(const LoggedRequest&)> listener;
    {
        const std::lock_guard lock(m_mutex);
        logged.time = Clock::now();
        logged.method = request.method;
        logged.path = request.path;
        logged.headers = request.headers;
        logged.body = request.body;
        bool wrongMethod = false;
        const std::optional<Route> found = route(request, wrongMethod);
        // The token endpoint knows the card by its certificate, the others by the token. A request
        // with neither is logged without a card.
        if (found && found->endpoint == Endpoint::token) {
            if (client.trusted)
                logged.card = client.uid;
        } else if (const IssuedToken* token = validToken(request)) {
            logged.tokenVersion = token->version;
            logged.card = token->uid;
        }
        // Requests that match no route use up no script.
        if (found) {
            auto& queue = m_oneShot[found->endpoint];
            // A one-shot script goes before the sticky one and is removed; the sticky one stays
            // and applies again once the queue is empty.
            if (!queue.empty()) {
                arrival.script = queue.front();
                queue.pop_front();
            } else if (const auto sticky = m_sticky.find(found->endpoint); sticky != m_sticky.end()) {
                arrival.script = sticky->second;
            }
        }
        // Taken before the entry is added, so it is the index of this very entry, where answer()
        // later writes the status.
        arrival.logIndex = m_log.size();
        m_log.push_back(logged);
        listener = m_listener;
    }
    // Done after the lock is released, so a woken waiter can take it at once.
    m_logged.notify_all();
    // The listener gets the local copy outside the lock, so it may call back into this object. The
    // answer's status is not known at this point.
    if (listener)
        listener(logged);
    return arrival;
}

Answer SimulatedTaxCore::answer(const HttpRequest& request, const ClientCertificate& client, const Arrival& arrival)
{
    // Held for the whole answer, so the helpers called from here must not lock the mutex again.
    const std::lock_guard lock(m_mutex);
    Answer result;
    bool wrongMethod = false;
    // Worked out again from the request, as the Arrival carries only the script and the log index.
    const std::optional<Route> found = route(request, wrongMethod);
    if (!found)
        result = wrongMethod ? message(405, "The requested resource does not support this method.")
                             : message(404, "No resource was found at this address.");
    else if (arrival.script.httpStatus)
        result = Answer{*arrival.script.httpStatus, arrival.script.body.value_or(std::string())};
    else
        result = handle(request, client, *found, arrival.script);
    if (arrival.logIndex < m_log.size())
        m_log[arrival.logIndex].status = result.status;
    return result;
}

Answer SimulatedTaxCore::handle(const HttpRequest& request, const ClientCertificate& client, const Route& route,
                                const Script& script)
{
    // Has to come before the token check, since a client asking for its first token has none yet.
    if (route.endpoint == Endpoint::token)
        return issueToken(client, request.path.starts_with("/api/v4/") ? "v4" : "v3");
    const IssuedToken* token = validToken(request);
    // A valid token of the wrong version is refused like a missing one: one issued under /api/v4/
    // works for the v4 audit path but not for the v3 commands.
    if (!token || token->version != route.version)
        return Answer{401, kUnauthorized};
    const std::string uid = token->uid;
    switch (route.endpoint) {
    case Endpoint::notifyOnline: {
        const auto body = parsed(request.body);
        // Expects the JSON string with its quotes; the bare boolean true is refused. Command
        // results below are the other way round and take only a boolean.
        if (!body || *body != OrderedJson("true"))
            return message(400, "The body must be the JSON string \"true\".");
        return Answer{200, takeCommands(uid).dump()};
    }
    case Endpoint::commands:
        return Answer{200, takeCommands(uid).dump()};
    case Endpoint::commandResult: {
        const auto body = parsed(request.body);
        if (!body || !body->is_boolean())
            return message(400, "The body must be a JSON boolean.");
        const std::string prefix = "/api/v3/sdc/commands/";
        // route() has made sure that the path goes on after the prefix, so the id is not empty.
        m_reports.push_back(CommandReport{request.path.substr(prefix.size()), body->get<bool>(), uid});
        return Answer{200, {}};
    }
    case Endpoint::audit:
        return receivePackage(request, uid, script);
    case Endpoint::auditProof:
        return receiveProofRequest(request, uid);
    case Endpoint::token:
        break;
    }
    return message(500, "unrouted");
}

Answer SimulatedTaxCore::issueToken(const ClientCertificate& client, const std::string& version)
{
    // A certificate that was presented but not verified gets the same answer as none at all.
    if (!client.trusted)
        return Answer{401, kUnauthorized};
    IssuedToken token;
    token.token = hex(card::randomBytes(32));
    token.version = version;
    token.uid = client.uid;
    token.serial = client.serial;
    token.subject = client.subject;
    // The lifetime is applied when the token is issued, so changing it later leaves earlier tokens
    // as they are.
    token.expiresAt = Clock::now() + m_tokenLifetime;
    // Kept twice: by its text for the lookup in validToken, and in a list that tells tests the
    // order of issue.
    m_tokens[token.token] = token;
    m_tokenOrder.push_back(token);
    return Answer{200, OrderedJson{{"token", token.token}, {"expiresAt", isoUtc(token.expiresAt)}}.dump()};
}

OrderedJson SimulatedTaxCore::takeCommands(const std::string& uid)
{
    OrderedJson out = OrderedJson::array();
    // The card's own commands come first, then those filed without a uid, which go to the first
    // card that asks. The entries are erased afterwards, so a command is handed out only once.
    for (const std::string& key : {uid, std::string()}) {
        const auto found = m_queued.find(key);
        if (found == m_queued.end())
            continue;
        for (OrderedJson& command : found->second)
            out.push_back(std::move(command));
        m_queued.erase(found);
        // For an empty uid both keys are the same, so one round is enough.
        if (uid.empty())
            break;
    }
    return out;
}

// A package that cannot be used is still stored and answered with HTTP 200; the failure shows in
// its problem text and in status 0. Tests can so see what arrived and why it was turned down.
Answer SimulatedTaxCore::receivePackage(const HttpRequest& request, const std::string& uid, const Script& script)
{
    ReceivedPackage package;
    package.path = request.path;
    package.card = uid;
    const auto body = parsed(request.body);
    // Makes sure that the four texts exist, so the code below may dereference textAt for them
    // without checking again. protocolVersion is optional.
    const bool shaped = body && body->is_object() && textAt(*body, "iv") && textAt(*body, "key")
        && textAt(*body, "payload") && textAt(*body, "invoiceNumber");
    if (!shaped) {
        package.problem = "not an audit package";
    } else {
        package.invoiceNumber = *textAt(*body, "invoiceNumber");
        if (const std::string* version = textAt(*body, "protocolVersion"))
            package.protocolVersion = *version;
        try {
            const auto key = base64Decoded(*textAt(*body, "key"));
            const auto iv = base64Decoded(*textAt(*body, "iv"));
            const auto payload = base64Decoded(*textAt(*body, "payload"));
            // Caught below together with decryption errors, which makes the problem text "does not
            // decrypt: not Base64".
            if (!key || !iv || !payload)
                throw std::runtime_error("not Base64");
            // Hybrid encryption: the AES key and the IV are each encrypted with RSA for TaxCore's
            // key, and the payload is encrypted with AES-256-CBC under them.
            const Bytes plain = card::aes256CbcDecrypt(card::rsaDecrypt(m_taxCoreKey, *key),
                                                       card::rsaDecrypt(m_taxCoreKey, *iv), *payload);
            const std::string text(plain.begin(), plain.end());
            const auto record = parsed(text);
            // contains() has to come first, because reading a missing key of a const JSON object
            // is undefined.
            const OrderedJson* result = record && record->is_object() && record->contains("result")
                ? &(*record)["result"]
                : nullptr;
            const std::string* number = result && result->is_object() ? textAt(*result, "invoiceNumber") : nullptr;
            if (!number)
                package.problem = "the audit data is not a signed-invoice record";
            else if (*number != package.invoiceNumber)
                package.problem = "the record's invoice number is " + *number;
            else
                package.record = text;
        } catch (const std::exception& error) {
            package.problem = std::string("does not decrypt: ") + error.what();
        }
    }
    package.status = package.record ? script.auditStatus.value_or(4) : 0;
    // Copied out because the package is moved into the list next. A readable record has the
    // scripted status or 4; one with a problem has 0, whatever the script says.
    const int status = package.status;
    m_packages.push_back(std::move(package));
    // This answer also hands out the card's waiting commands and so removes them from the queue,
    // even when the package was not usable.
    return Answer{200, OrderedJson{{"commands", takeCommands(uid)}, {"status", status}}.dump()};
}

Answer SimulatedTaxCore::receiveProofRequest(const HttpRequest& request, const std::string& uid)
{
    const auto body = parsed(request.body);
    const std::string* payload = body && body->is_object() ? textAt(*body, "auditRequestPayload") : nullptr;
    // Only the presence of limit and sum is checked; their values are stored as sent, whatever
    // their JSON type.
    if (!payload || !body->contains("limit") || !body->contains("sum"))
        return message(400, "The body must be {\"auditRequestPayload\", \"limit\", \"sum\"}.");
    ReceivedProofRequest received;
    received.card = uid;
    received.limit = (*body)["limit"];
    received.sum = (*body)["sum"];
    const auto arp = base64Decoded(*payload);
    // A payload that is not Base64 leaves the request empty and so ends in the same refusal as one
    // that does not open.
    if (arp)
        received.request = card::openAuditRequest(*arp, m_taxCoreKey);
    if (!received.request) {
        // Failed requests are recorded as well, without a command id, so tests can see that the
        // attempt was made.
        m_proofRequests.push_back(std::move(received));
        return message(400, "The audit request payload does not open.");
    }
    received.commandId = newUuid();
    OrderedJson command{{"commandId", received.commandId},
                        {"type", 5},
                        {"payload", base64(card::makeProofOfAudit(*arp, m_taxCoreKey))},
                        {"uid", uid}};
    // The proof is not part of this answer. It waits in the card's queue and goes out with the
    // next status, commands or audit answer that takes commands.
    m_queued[uid].push_back(std::move(command));
    m_proofRequests.push_back(std::move(received));
    return Answer{200, {}};
}

// The proof exchange by files instead of HTTP: reads the request a card exported to the folder and
// returns the command array that answers it. The commands are returned to the caller and not
// queued, so no later HTTP answer repeats them.
OrderedJson SimulatedTaxCore::answerExport(const std::string& folder)
{
    const std::filesystem::path directory(folder);
    // The folder's name is the card's uid. A trailing slash leaves the last path part empty, so
    // the parent is asked: "/x/AB12" and "/x/AB12/" both give AB12, and the file is AB12/AB12.arp.
    const std::string uid = directory.filename().empty() ? directory.parent_path().filename().string()
                                                         : directory.filename().string();
    const std::filesystem::path arpFile = directory / (uid + ".arp");
    std::ifstream in(arpFile, std::ios::binary);
    if (!in)
        throw std::runtime_error("no audit request " + arpFile.string());
    std::ostringstream content;
    content << in.rdbuf();
    const auto body = parsed(content.str());
    const std::string* payload = body && body->is_object() ? textAt(*body, "auditRequestPayload") : nullptr;
    // The file holds the same JSON body as the HTTP request, but errors are thrown here because
    // there is no response to carry them.
    if (!payload || !body->contains("limit") || !body->contains("sum"))
        throw std::runtime_error(arpFile.string() + " is not {\"auditRequestPayload\", \"limit\", \"sum\"}");
    const auto arp = base64Decoded(*payload);
    ReceivedProofRequest received;
    received.card = uid;
    received.limit = (*body)["limit"];
    received.sum = (*body)["sum"];
    if (arp)
        received.request = card::openAuditRequest(*arp, m_taxCoreKey);
    // Locked only now, so that reading the file and opening the request do not hold up HTTP
    // requests.
    std::lock_guard lock(m_mutex);
    if (!received.request) {
        // Stored before the throw, so a request that does not open is still listed by
        // proofRequests().
        m_proofRequests.push_back(std::move(received));
        throw std::runtime_error("the audit request of " + arpFile.string() + " does not open");
    }
    received.commandId = newUuid();
    // The uid comes from the opened request and not from the folder name. The command must be
    // built before received is moved into the list, as it reads from it.
    OrderedJson command{{"commandId", received.commandId},
                        {"type", 5},
                        {"payload", base64(card::makeProofOfAudit(*arp, m_taxCoreKey))},
                        {"uid", received.request->uid}};
    m_proofRequests.push_back(std::move(received));
    return OrderedJson::array({std::move(command)});
}

} // namespace orvane::test::taxcore
