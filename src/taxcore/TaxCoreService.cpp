/*
 * Talks to the TaxCore API through one shared HTTP client: reports the device online, fetches
 * commands, sends audits and proofs of audit, and manages the tokens these calls need. The client
 * is ready once it has both a base address and a token header; configureWithToken and
 * restoreFromCachedToken supply both, while _ensureConfigured can fill in just the address.
 * Commands found in the status answer, the command list or an audit answer go on to
 * processCommands. Card, environment and storage are looked up through callbacks at the time of
 * use. The v4 token stays outside the client's default headers, tied to its owner, until
 * forgetCard drops it.
 */
#include "taxcore/TaxCoreService.h"

#include "base/Errors.h"
#include "card/SecureElementService.h"
#include "secure_element/Records.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorHandler.h"
#include "services/errors/ErrorLogService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/storage/SecureStorageService.h"
#include "taxcore/HttpClientException.h"

#include <QByteArray>
#include <QDebug>
#include <QString>

namespace orvane {
namespace {

using namespace taxcore_text;

void info(const std::string& line)
{
    // noquote keeps Qt from putting the text in quotation marks and escaping it, so JSON bodies
    // stay readable in the log.
    qInfo().noquote() << QString::fromStdString(line);
}

void warning(const std::string& line)
{
    qWarning().noquote() << QString::fromStdString(line);
}

void error(const std::string& line)
{
    qCritical().noquote() << QString::fromStdString(line);
}

// Rethrowing is the way to reach the text behind an exception_ptr. The pointer must not be null,
// since std::rethrow_exception has no defined behaviour for that.
std::string failureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The body of a 200 answer read as a command list.
std::vector<TaxCoreCommand> commandsOf(const std::string& body)
{
    return readCommandList(json::parse(body));
}

} // namespace

TaxCoreService::TaxCoreService(std::shared_ptr<PlatformHttpClient> client, Collaborators collaborators)
    : m_client(std::move(client)), m_deps(std::move(collaborators))
{
}

std::shared_ptr<SecureElementService> TaxCoreService::secureElement() const
{
    // An unset callback gives null, so callers handle one case for a missing service, whatever the
    // cause.
    return m_deps.secureElement ? m_deps.secureElement() : nullptr;
}

std::shared_ptr<EnvService> TaxCoreService::env() const
{
    return m_deps.env ? m_deps.env() : nullptr;
}

// --- The API.

bool TaxCoreService::isConfigured() const
{
    // An address without a token header does not count as configured. That state is real:
    // _ensureConfigured can set the address by itself.
    return m_client->baseUrl().has_value() && m_client->hasDefaultHeader(platform_http_text::kAuthHeader);
}

std::string TaxCoreService::_resolveBaseUrl() const
{
    // Each source has its own try block, so a card that cannot be read still leaves the
    // environment parameters to be asked.
    try {
        const auto se = secureElement();
        const auto record = se ? se->secureElement() : nullptr;
        if (record && record->certificateInfo) {
            const std::string address = taxCoreApiUrlFromCertificate(*record->certificateInfo);
            if (!address.empty() && address != kNoApiAddress) {
                info("Using base URL from card cert: " + address);
                return address;
            }
        }
    } catch (const std::exception&) {
        // Falls through to the environment parameters.
    }
    try {
        const auto environment = env();
        // A missing service and an empty address are raised as exceptions to reach the handler
        // below, so the caller gets the single code kNoBaseUrl whatever went wrong.
        if (!environment)
            throw std::runtime_error(env_text::kEnvParametersNotFound);
        const std::string address = environment->getEnvironmentParameters().endpoints.taxCoreApi;
        if (address.empty())
            throw std::runtime_error("no taxCoreApi");
        info("Using base URL from env parameters: " + address);
        return address;
    } catch (const std::exception&) {
        throw HttpClientException(http_client_code::kNoBaseUrl, kNoBaseUrl);
    }
}

void TaxCoreService::_ensureConfigured(const std::string& operation)
{
    if (isConfigured())
        return;
    // An address that is already set is kept; the card and environment are consulted just when
    // there is none.
    if (!m_client->baseUrl()) {
        try {
            m_client->setBaseUrl(_resolveBaseUrl());
            info("Resolved base URL: " + *m_client->baseUrl());
        } catch (const std::exception&) {
            // The caller learns that the client is not configured.
        }
    }
    // Checked again because resolving the address brings no token. With neither address nor token
    // the text reads "TaxCore API not configured, cannot submit audit (baseUrl: null)"; with an
    // address found, that address stands in place of null.
    if (!isConfigured())
        throw HttpClientException(http_client_code::kNotConfigured,
                                  kNotConfigured + operation + kNotConfiguredBase + m_client->baseUrl().value_or("null")
                                      + ")");
}

Task<> TaxCoreService::notifyOnline()
{
    // The coroutine holds its own reference, so the service outlives the suspensions below even if
    // its last outside owner lets go meanwhile.
    auto self = shared_from_this();
    _ensureConfigured("notify online");
    auto putting = m_client->put(kStatusPath, Json("true"));
    const PlatformHttpResponse response = co_await putting;
    info("Notify online response: statusCode=" + std::to_string(response.statusCode));
    // Exactly 200 is required, because the body is then read as a command list; a 204 would raise
    // here too.
    if (response.statusCode != 200) {
        error("Notify online failed: status=" + std::to_string(response.statusCode) + ", body=" + response.body);
        throw std::runtime_error(kFailedToNotifyOnline + std::to_string(response.statusCode) + kCommaBody
                                 + response.body);
    }
    std::vector<TaxCoreCommand> commands = commandsOf(response.body);
    info("Notify online returned " + std::to_string(commands.size()) + " command(s)");
    for (const TaxCoreCommand& command : commands)
        info("Command received: id=" + command.commandId + ", type=" + commandTypeName(command.type));
    if (commands.empty())
        co_return;
    info("Processing " + std::to_string(commands.size()) + " command(s) from notify online");
    auto processing = processCommands(std::move(commands));
    // A false result is logged and nothing more: the online notice itself has succeeded. An
    // exception from the processing does reach the caller.
    const bool result = co_await processing;
    info(std::string("Commands processing completed, result: ") + (result ? "true" : "false"));
}

Task<std::vector<TaxCoreCommand>> TaxCoreService::fetchCommands()
{
    auto self = shared_from_this();
    try {
        auto getting = m_client->get(kCommandsPath);
        const PlatformHttpResponse response = co_await getting;
        // The status travels in the exception as well as in its text, so a caller can tell a
        // refused request from a transport failure.
        if (response.statusCode != 200)
            throw HttpClientException(http_client_code::kInvalidResponse,
                                      kFailedToFetchCommands + std::to_string(response.statusCode),
                                      response.statusCode);
        co_return commandsOf(response.body);
    } catch (const std::exception& e) {
        error(std::string("Error fetching commands: ") + e.what());
        throw;
    }
}

Task<bool> TaxCoreService::processOnStartInitCommands()
{
    auto self = shared_from_this();
    // False has two sources here: processCommands returned it because a report was not
    // acknowledged, or something threw. The error handler is told just about the second.
    try {
        auto fetching = fetchCommands();
        std::vector<TaxCoreCommand> commands = co_await fetching;
        auto processing = processCommands(std::move(commands));
        co_return co_await processing;
    } catch (...) {
        ErrorHandler::handle(std::current_exception(), category::kInitialization, kOnStartContext);
    }
    co_return false;
}

Task<AuditPackageResponse> TaxCoreService::submitAudit(AuditPackage package)
{
    auto self = shared_from_this();
    _ensureConfigured("submit audit");
    const std::string endpoint = package.endpoint();
    // Kept outside the try block because co_await is not allowed inside a catch handler, and
    // writing the failure to the error log has to be awaited.
    std::exception_ptr failure;
    try {
        HttpHeaders extra;
        // A v4 package takes its token as an extra header of this one request; the client's
        // default headers stay as they were configured. Failing to get the token counts as a
        // failed submission and is logged like one.
        if (package.isV4()) {
            auto gettingToken = _getV4Token();
            const AuthToken v4 = co_await gettingToken;
            extra.emplace_back(platform_http_text::kAuthHeader, v4.token);
        }
        auto posting = m_client->post(endpoint, package.toJson(), std::move(extra));
        const PlatformHttpResponse response = co_await posting;
        if (response.statusCode != 200) {
            error("Submit audit failed: status=" + std::to_string(response.statusCode) + ", body=" + response.body);
            throw std::runtime_error(kFailedToSubmitAudit + std::to_string(response.statusCode) + kCommaBody
                                     + response.body);
        }
        AuditPackageResponse answer = AuditPackageResponse::fromJson(json::parse(response.body));
        if (!answer.commands.empty()) {
            // TaxCore has already accepted the audit at this point. Letting a command failure
            // escape would make the caller see an accepted audit as failed, so it ends as a
            // warning.
            try {
                // The commands are passed as a copy, since the answer is returned to the caller
                // with its list intact.
                auto processing = processCommands(answer.commands);
                co_await processing;
            } catch (const std::exception& e) {
                warning(std::string("Processing the commands of an audit answer failed: ") + e.what());
            }
        }
        co_return answer;
    } catch (...) {
        failure = std::current_exception();
    }
    const std::string text = failureText(failure);
    error(kErrorSubmittingAudit + text);
    // The package is moved away here, so nothing after this line may use it. The endpoint was
    // copied out of it beforehand.
    auto logging = logAuditFailure(text, std::move(package), endpoint);
    co_await logging;
    // The original exception goes on with its own type, so callers can still tell an
    // HttpClientException from other failures.
    std::rethrow_exception(failure);
}

Task<> TaxCoreService::logAuditFailure(std::string failure, AuditPackage package, std::string endpoint)
{
    // Failures of the error log end here as a warning; otherwise they would replace the submission
    // failure that submitAudit is about to rethrow.
    try {
        if (!ServiceRegistry::instance().isRegistered<ErrorLogService>())
            co_return;
        auto gettingLog = ServiceRegistry::instance().getAsync<ErrorLogService>();
        const std::shared_ptr<ErrorLogService> log = co_await gettingLog;
        Json metadata = Json::object();
        metadata["invoiceNumber"] = package.invoiceNumber;
        metadata["endpoint"] = endpoint;
        auto logging = log->logError(
            category::kTaxCore, kErrorSubmittingAudit + failure,
            ErrorLogDetails().withMetadata(std::move(metadata)).withRequestPayload(package.toText()));
        co_await logging;
    } catch (const std::exception& e) {
        warning(std::string(platform_http_text::kFailedToPersist) + e.what());
    }
}

Task<bool> TaxCoreService::processProofOfAudit(ProofOfAuditRequest request)
{
    auto self = shared_from_this();
    _ensureConfigured("process proof of audit");
    auto posting = m_client->post(kAuditProofPath, request.toJson());
    const PlatformHttpResponse response = co_await posting;
    // The whole 2xx range is accepted, unlike the other calls, which insist on 200. The outcome is
    // true or an exception, so false is not returned.
    if (response.statusCode < 200 || response.statusCode > 299)
        throw std::runtime_error(kFailedToProcessPoa + std::to_string(response.statusCode));
    co_return true;
}

Task<bool> TaxCoreService::_notifyCommandProcessed(CommandResult result)
{
    auto self = shared_from_this();
    try {
        // The id is TaxCore's text: one path segment, whatever it holds.
        const QByteArray segment = QByteArray::fromStdString(result.commandId).toPercentEncoding();
        // An id such as "a/b" is sent as "a%2Fb", so its slash does not add a path segment.
        auto putting = m_client->put(kCommandProcessedPath + segment.toStdString(), Json(result.success));
        const PlatformHttpResponse response = co_await putting;
        co_return response.statusCode == 200;
    } catch (const std::exception& e) {
        // A transport failure becomes the same false as a status other than 200, but it leaves a
        // log line.
        error(kErrorNotifyingProcessed + std::string(e.what()));
    }
    co_return false;
}

// --- Tokens.

std::string TaxCoreService::environmentId() const
{
    const auto se = secureElement();
    const auto record = se ? se->secureElement() : nullptr;
    if (!record || !record->certificateInfo)
        return kDefaultEnvironment;
    return environmentIdFromCertificate(*record->certificateInfo);
}

std::optional<std::string> TaxCoreService::cardUid() const
{
    const auto se = secureElement();
    const auto record = se ? se->secureElement() : nullptr;
    // A certificate without a serial number falls through to the environment's uid, and with no
    // environment service there is no uid.
    if (record && record->certificateInfo && record->certificateInfo->serialNumber)
        return record->certificateInfo->serialNumber;
    const auto environment = env();
    return environment ? environment->uid() : std::nullopt;
}

std::string TaxCoreService::tokenOwner() const
{
    const auto se = secureElement();
    const auto record = se ? se->secureElement() : nullptr;
    // Without a certificate the owner is the bare default name. With one, environment and serial
    // number both count, so two cards of the same environment keep separate tokens.
    if (!record || !record->certificateInfo)
        return kDefaultEnvironment;
    return SecureStorageService::tokenOwner(environmentId(), record->certificateInfo->serialNumber);
}

Task<std::optional<AuthToken>> TaxCoreService::readStoredToken(PosProtocol version)
{
    auto self = shared_from_this();
    // Storage has no fallback, unlike the card and environment lookups: the callback must be set
    // and must return a service.
    auto storage = m_deps.storage();
    auto reading = storage->readToken(tokenOwner(), version);
    co_return co_await reading;
}

Task<AuthToken> TaxCoreService::fetchToken(PosProtocol version)
{
    auto self = shared_from_this();
    const auto se = secureElement();
    const auto record = se ? se->secureElement() : nullptr;
    // The two checks give different codes, so the operator can be asked for a card or for the PIN.
    // The fetched token is neither stored nor applied here; configureWithToken does both.
    if (!record || !record->certificateInfo)
        throw SdcException(ResponseCode::seIsNotPresent);
    if (!record->pin || record->pin->empty())
        throw SdcException(ResponseCode::pinCodeRequired);
    auto fetching = se->fetchToken(taxCoreApiUrlFromCertificate(*record->certificateInfo), *record->pin, version);
    co_return co_await fetching;
}

void TaxCoreService::configureClient(const std::string& baseUrl, const AuthToken& token)
{
    using namespace platform_http_text;
    // Address and headers are set together with no suspension between them, so other code on the
    // event loop does not see one without the other.
    m_client->setBaseUrl(baseUrl);
    m_client->setDefaultHeaders({{kAuthHeader, token.token}, {kContentType, kJsonType}, {kAccept, kJsonType}});
}

Task<> TaxCoreService::configureWithToken(AuthToken token)
{
    auto self = shared_from_this();
    auto storage = m_deps.storage();
    // The save is started but not awaited, so storage does not delay the configuration. It is also
    // under way before the address is resolved: if that throws, the client keeps its former
    // configuration.
    spawn(storage->saveToken(token, tokenOwner()), category::kTaxCore, "TaxCoreService.configureWithToken");
    const std::string base = _resolveBaseUrl();
    configureClient(base, token);
    info("TaxCore API configured with baseUrl: " + base);
    // Nothing in this body awaits, so this co_return is what makes it a coroutine.
    co_return;
}

Task<bool> TaxCoreService::restoreFromCachedToken()
{
    auto self = shared_from_this();
    try {
        if (isConfigured())
            co_return true;
        const auto se = secureElement();
        // Without a card tokenOwner would yield the default name, and the lookup would not be for
        // a card's token.
        if (!se || !se->secureElement())
            co_return false;
        // The v3 token is the one that belongs in the default headers; v4 tokens are added per
        // request by submitAudit.
        auto reading = readStoredToken(PosProtocol::v3);
        const std::optional<AuthToken> token = co_await reading;
        if (!token)
            co_return false;
        // An expired token is skipped but not deleted from storage.
        if (token->isExpired(*m_deps.clock)) {
            warning("Stored TaxCore token has expired; not restored");
            co_return false;
        }
        info("Restoring TaxCore API from cached token (expires: " + token->expiresAt + ")");
        configureClient(_resolveBaseUrl(), *token);
        co_return true;
    } catch (const std::exception& e) {
        error(std::string("Failed to restore TaxCore API from cached token: ") + e.what());
    }
    co_return false;
}

Task<AuthToken> TaxCoreService::_getV4Token()
{
    auto self = shared_from_this();
    const std::string owner = tokenOwner();
    // The owner is compared as well as the expiry, so a token cached for another card is passed
    // over. The search goes from memory to storage to the card, the slowest step last.
    if (m_v4Token && m_v4Token->owner == owner && !m_v4Token->token.isExpired(*m_deps.clock)) {
        AuthToken cached = m_v4Token->token; // a copy: QCoro moves from an lvalue co_returned
        co_return cached;
    }
    auto reading = readStoredToken(PosProtocol::v4);
    const std::optional<AuthToken> stored = co_await reading;
    if (stored && !stored->isExpired(*m_deps.clock)) {
        m_v4Token = CachedToken{owner, *stored};
        co_return *stored;
    }
    const auto se = secureElement();
    const auto record = se ? se->secureElement() : nullptr;
    // Missing card, certificate and PIN share one exception here, while fetchToken tells them
    // apart with response codes.
    if (!record || !record->certificateInfo || !record->pin || record->pin->empty())
        throw HttpClientException(http_client_code::kNotConfigured, kNoV4Token);
    info("Fetching v4 TaxCore token for " + environmentId());
    auto fetching = se->fetchToken(taxCoreApiUrlFromCertificate(*record->certificateInfo), *record->pin,
                                   PosProtocol::v4);
    const AuthToken token = co_await fetching;
    auto storage = m_deps.storage();
    auto saving = storage->saveToken(token, owner, PosProtocol::v4);
    // The save is awaited before the token is cached, so a storage failure reaches the caller and
    // leaves the cache without the new token.
    co_await saving;
    m_v4Token = CachedToken{owner, token};
    co_return token;
}

void TaxCoreService::forgetCard()
{
    // Both places that hold the card's token in memory are emptied together. Stored tokens remain,
    // filed under their owner, so restoreFromCachedToken can use them when the same card returns.
    m_v4Token.reset();
    m_client->clear();
}

} // namespace orvane
