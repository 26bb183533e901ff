// TaxCoreService's command processing: apply, forward, record and report.
#include "taxcore/TaxCoreService.h"

#include "base/Base64.h"
#include "base/Errors.h"
#include "card/SecureElementService.h"
#include "secure_element/Apdu.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorHandler.h"
#include "services/state/AppStateManager.h"

#include <QDebug>
#include <QString>

#include <stdexcept>

namespace orvane {
namespace {

using namespace taxcore_text;

void warning(const std::string& line)
{
    qWarning().noquote() << QString::fromStdString(line);
}

std::string contextOf(const TaxCoreCommand& command)
{
    return kProcessCommandsContext + std::string(commandTypeName(command.type)) + ")";
}

const char* categoryOf(const TaxCoreCommand& command)
{
    return command.type == CommandType::forwardProofOfAudit ? category::kAudit : category::kInitialization;
}

Json resultsJson(const std::vector<CommandResult>& results)
{
    Json list = Json::array();
    for (const CommandResult& result : results)
        list.push_back(result.toJson());
    return list;
}

// A command TaxCore's failure path reports; the card answers none of them.
void reportRefused(const TaxCoreCommand& command, const std::string& reason)
{
    ErrorHandler::handle(std::string_view(reason), categoryOf(command), contextOf(command));
}

} // namespace

// Returns nothing when the command may run, otherwise the reason. A command with no uid, or an
// empty one, fits any card; one with a uid needs an exact match, so it is also refused when no
// card uid can be read.
std::optional<std::string> TaxCoreService::refusalOf(const TaxCoreCommand& command) const
{
    if (!command.uid || command.uid->empty())
        return std::nullopt;
    const auto uid = cardUid();
    if (uid && *uid == *command.uid)
        return std::nullopt;
    return kOtherCardCommand + *command.uid;
}

// True means that the report of each result went through, not that the commands succeeded: a
// failed command that was reported still counts.
Task<bool> TaxCoreService::processCommands(std::vector<TaxCoreCommand> commands, bool localAudit)
{
    auto self = shared_from_this();
    auto processing = processCommandBatch(std::move(commands), localAudit);
    const CommandBatchOutcome outcome = co_await processing;
    co_return outcome.reported;
}

// Applies the ordinary commands first and the card directives after them, so results can come back
// in another order than the commands: directive D1, rates R1, directive D2 yield R1, D1, D2. A
// batch without an environment throws in _applyCommands, before anything is forwarded, saved or
// reported.
Task<TaxCoreService::CommandBatchOutcome> TaxCoreService::processCommandBatch(std::vector<TaxCoreCommand> commands,
                                                                              bool localAudit)
{
    auto self = shared_from_this();
    std::vector<TaxCoreCommand> others;
    std::vector<TaxCoreCommand> directives;
    for (TaxCoreCommand& command : commands)
        (command.isSecureElementDirective() ? directives : others).push_back(std::move(command));

    auto applying = _applyCommands(std::move(others), localAudit);
    std::vector<CommandResult> results = co_await applying;

    // Directives meant for this card go to it in one call; the others are refused here.
    std::vector<TaxCoreCommand> forwarded;
    // One slot per directive, in order: a refused one has its result at once, a forwarded one
    // stays empty until the card's results are in. The empty slots therefore number the same as
    // the forwarded list.
    std::vector<std::optional<CommandResult>> directiveResults;
    for (TaxCoreCommand& directive : directives) {
        if (const auto refusal = refusalOf(directive)) {
            reportRefused(directive, *refusal);
            directiveResults.push_back(CommandResult{directive.commandId, false, m_deps.clock->nowUtc()});
        } else {
            directiveResults.push_back(std::nullopt);
            forwarded.push_back(std::move(directive));
        }
    }
    std::vector<CommandResult> cardResults;
    if (!forwarded.empty()) {
        const auto se = secureElement();
        if (se) {
            auto forwarding = se->forwardCommands(forwarded);
            cardResults = co_await forwarding;
        }
        // Fills up missing answers as failures, all of them when there is no card service. With
        // three forwarded and one answer, i runs over 1 and 2, which keeps cardResults[next++]
        // below within range.
        for (std::size_t i = cardResults.size(); i < forwarded.size(); ++i)
            cardResults.push_back(CommandResult{forwarded[i].commandId, false, m_deps.clock->nowUtc()});
    }
    std::size_t next = 0;
    for (auto& result : directiveResults)
        results.push_back(result ? std::move(*result) : cardResults[next++]);

    // Results are saved before they are reported, so the record is there even if TaxCore cannot be
    // reached.
    if (const auto environment = env())
        environment->saveCommandResults(resultsJson(results));
    CommandBatchOutcome outcome;
    outcome.results = results;
    auto notifying = _notifyCommandResults(std::move(results));
    outcome.reported = co_await notifying;
    co_return outcome;
}

// Runs the commands one by one; a failure becomes that command's result with success false, and
// the next one still runs. The list is written to the data file before the first is applied.
Task<std::vector<CommandResult>> TaxCoreService::_applyCommands(std::vector<TaxCoreCommand> commands, bool localAudit)
{
    auto self = shared_from_this();
    const auto environment = env();
    if (!environment)
        throw std::runtime_error(env_text::kConfigFileNotFound);
    environment->writeDataFile(ConfigFileType::commands, commandListToJson(commands));

    std::vector<CommandResult> results;
    // Collected over the loop so that the environment is reloaded once for the batch, not after
    // each command.
    bool contextChanged = false;
    for (const TaxCoreCommand& command : commands) {
        CommandResult result{command.commandId, true, m_deps.clock->nowUtc()};
        std::exception_ptr failure;
        try {
            if (const auto refusal = refusalOf(command))
                throw std::runtime_error(*refusal);
            auto applying = applyOne(command, localAudit);
            // The await has to stand left of the ||: on the right it would be skipped once
            // contextChanged is true, and a failure of the command would be missed.
            contextChanged = co_await applying || contextChanged;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            result.success = false;
            ErrorHandler::handle(failure, categoryOf(command), contextOf(command));
        }
        results.push_back(std::move(result));
    }
    // Signings from now on take the new rates, parameters and address.
    if (contextChanged)
        env()->reloadEnvironmentData();
    co_return results;
}

// Tells whether the environment data changed and needs a reload; a failure leaves as an exception,
// which _applyCommands turns into a failed result.
Task<bool> TaxCoreService::applyOne(const TaxCoreCommand& command, bool localAudit)
{
    switch (command.type) {
    case CommandType::setTaxRates:
        env()->saveTaxRates(json::parse(command.payload));
        co_return true;
    case CommandType::setTimeServerUrl:
        co_return false;
    case CommandType::setVerificationUrl:
        env()->setVerificationUrl(command.payload);
        co_return true;
    case CommandType::forwardProofOfAudit: {
        auto applying = applyProofOfAudit(command, localAudit);
        co_await applying;
        co_return false;
    }
    case CommandType::setTaxCoreEnv:
        env()->saveEnvironmentParameters(json::parse(command.payload));
        co_return true;
    case CommandType::forwardSecureElementDirective: {
        const auto se = secureElement();
        if (!se)
            throw SdcException(ResponseCode::seIsNotPresent);
        auto forwarding = se->forwardCommands({command});
        co_await forwarding;
        co_return false;
    }
    }
    co_return false;
}

Task<> TaxCoreService::applyProofOfAudit(const TaxCoreCommand& command, bool localAudit)
{
    // Only a proof of the card's size reaches the card; anything else is refused untouched.
    // Either refusal ends the audit no better than the card's own, so both ask for a new
    // audit request.
    const auto proof = base64Decode(command.payload);
    const auto environment = env();
    // Kept in a pointer because C++ allows no co_await inside a catch handler, and the request for
    // a new audit has to be awaited.
    std::exception_ptr refused;
    if (!proof || proof->size() != orvane::kProofOfAuditLength) {
        refused = std::make_exception_ptr(std::runtime_error(
            kBadProofOfAudit + (proof ? std::to_string(proof->size()) + " bytes" : std::string("not Base64"))));
    } else {
        // The proof is stored as Base64 text before the card sees it, so it stays on record
        // whatever the card answers.
        environment->saveProofOfAudit(command.payload);
        const auto se = secureElement();
        // A missing card service leaves here directly: it is no refusal of the proof, so no new
        // audit request is asked for.
        if (!se)
            throw SdcException(ResponseCode::seIsNotPresent);
        try {
            auto ending = se->endAudit(*proof);
            co_await ending;
        } catch (...) {
            refused = std::current_exception();
        }
    }
    // The refusal is rethrown in both cases, so the command is recorded as failed; a local audit
    // just skips the request for a new one.
    if (refused) {
        if (!localAudit) {
            auto requesting = _requestArpResubmission();
            co_await requesting;
        }
        std::rethrow_exception(refused);
    }
    // Reached only once the card has accepted the proof; on a refusal this method changes neither
    // the audit flag nor the limit reset time.
    environment->setAuditRequired(false);
    Json changes = Json::object();
    changes[kLastLimitResetKey] = m_deps.clock->nowLocal().toIsoString();
    environment->updateConfigData(std::move(changes));
    auto refreshing = _refreshAmountStatusAfterEndAudit();
    co_await refreshing;
    if (localAudit)
        _trashAuditedPackages();
}

Task<bool> TaxCoreService::_notifyCommandResults(std::vector<CommandResult> results)
{
    auto self = shared_from_this();
    try {
        // All reports start at once, then each is awaited.
        std::vector<Task<bool>> reports;
        reports.reserve(results.size());
        for (const CommandResult& result : results)
            reports.push_back(_notifyCommandProcessed(result));
        bool all = true;
        // co_await comes first so that a report is still awaited after another has answered false;
        // answers false, true end as false, and an empty list as true. A report that throws ends
        // the loop and makes the whole answer false.
        for (Task<bool>& report : reports)
            all = co_await report && all;
        co_return all;
    } catch (const std::exception& e) {
        qCritical().noquote() << QString::fromStdString(std::string("Failed to report command results: ") + e.what());
    }
    co_return false;
}

Task<> TaxCoreService::_requestArpResubmission()
{
    auto self = shared_from_this();
    warning("End Audit refused: asking the audit cycle for a new audit request");
    try {
        // An unset callback takes the same path as a failed request: a warning only, so
        // applyProofOfAudit can still rethrow the refusal itself.
        if (!m_arpResubmission)
            throw std::runtime_error(kNoArpResubmission);
        auto requesting = m_arpResubmission();
        co_await requesting;
    } catch (const std::exception& e) {
        warning(kArpResubmissionFailed + std::string(e.what()));
    }
}

// The card has already ended the audit by now, so a failed reading is only logged and nothing is
// published; thrown further, it would turn an accepted proof into a failed command.
Task<> TaxCoreService::_refreshAmountStatusAfterEndAudit()
{
    auto self = shared_from_this();
    AmountStatus status;
    try {
        const auto se = secureElement();
        if (!se)
            throw SdcException(ResponseCode::seIsNotPresent);
        auto reading = se->getAmountStatus();
        status = co_await reading;
    } catch (const std::exception& e) {
        warning(kAmountRefreshFailed + std::string(e.what()));
        co_return;
    }
    try {
        if (const auto state = m_deps.appState ? m_deps.appState() : nullptr)
            state->publishAmountStatus(status);
    } catch (...) {
        // The state shows the amount at its next update.
    }
}

void TaxCoreService::_trashAuditedPackages()
{
    try {
        const auto environment = env();
        const auto local = environment->localAudit().read();
        if (!local) {
            warning(kNoAuditBoundary);
            return;
        }
        // The boundary is deleted after the packages are trashed, so if trashing throws it is
        // still there.
        environment->trashPackagesUpToBoundary(local->boundary, local->exported);
        environment->deleteAuditBoundary();
    } catch (const std::exception& e) {
        warning(kTrashAfterLocalAuditFailed + std::string(e.what()));
    }
}

} // namespace orvane
