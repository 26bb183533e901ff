/*
 * Keeps the running operations in a list keyed by id and turns each accepted start, step and end
 * into one published ProgressUpdate. An operation enters the list in startOperation, is changed in
 * place by updateProgress and leaves it in completeOperation, after which its id can be started
 * again. A start with a running id, or a step or end with an unknown one, is logged and publishes
 * nothing.
 */
#include "services/state/ProgressService.h"

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

Q_LOGGING_CATEGORY(lcProgress, progress_text::kLogName)

void logInfo(const std::string& line)
{
    qCInfo(lcProgress).noquote() << QString::fromStdString(line);
}

// A NaN would survive std::clamp and reach the operator interface as a broken bar.
double clampFraction(double fraction)
{
    if (std::isnan(fraction))
        return 0.0;
    // For example, 1.7 becomes 1.0 and -0.2 becomes 0.0.
    return std::clamp(fraction, 0.0, 1.0);
}

std::string notFound(const std::string& id)
{
    return "Operation " + id + " not found";
}

} // namespace

std::string_view loadingOperationName(LoadingOperation kind)
{
    switch (kind) {
    case LoadingOperation::cardInitialization:
        return "cardInitialization";
    case LoadingOperation::pinVerification:
        return "pinVerification";
    case LoadingOperation::invoiceSigning:
        return "invoiceSigning";
    case LoadingOperation::auditExport:
        return "auditExport";
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer.
    return "unknown";
}

std::string toString(LoadingOperation kind)
{
    return "LoadingOperation." + std::string(loadingOperationName(kind));
}

ProgressOperation* ProgressService::find(const std::string& id)
{
    const auto it = std::find_if(m_operations.begin(), m_operations.end(),
                                 [&](const ProgressOperation& op) { return op.id == id; });
    // The pointer leads into the vector's own storage, so it is valid only until the next
    // push_back or erase and must not be kept.
    return it == m_operations.end() ? nullptr : &*it;
}

void ProgressService::startOperation(const std::string& id, LoadingOperation kind, const std::string& message,
                                     bool operationFlag)
{
    // A second start leaves the running entry's kind, message and fraction as they are.
    if (find(id)) {
        logInfo("Operation " + id + " already exists");
        return;
    }
    m_operations.push_back(ProgressOperation{id, kind, message, std::nullopt, operationFlag});
    m_updates.publish(ProgressUpdate{.operationId = id,
                                     .kind = kind,
                                     .fraction = std::nullopt,
                                     .message = message,
                                     .isActive = true,
                                     .operationFlag = operationFlag,
                                     .success = true,
                                     .error = std::nullopt});
    logInfo("Started operation " + id + ": " + std::string(loadingOperationName(kind)));
}

void ProgressService::updateProgress(const std::string& id, const std::string& message, double fraction)
{
    ProgressOperation* op = find(id);
    if (!op) {
        logInfo(notFound(id));
        return;
    }
    // The clamped value is stored first and published from the entry, so list and event agree.
    // Nothing compares it with the previous step, so progress may also go back.
    op->fraction = clampFraction(fraction);
    op->message = message;
    m_updates.publish(ProgressUpdate{.operationId = id,
                                     .kind = op->kind,
                                     .fraction = op->fraction,
                                     .message = message,
                                     .isActive = true,
                                     .operationFlag = op->operationFlag,
                                     .success = true,
                                     .error = std::nullopt});
}

void ProgressService::completeOperation(const std::string& id, bool success, std::optional<std::string> message)
{
    ProgressOperation* op = find(id);
    if (!op) {
        logInfo(notFound(id));
        return;
    }
    // Copied now because the erase below destroys the entry op points to.
    const LoadingOperation kind = op->kind;
    // A failure with the message "Card removed" carries that text as both message and error. A
    // failure without one reads "Failed" and leaves error empty, so listeners must tell failure by
    // success, not by error.
    std::optional<std::string> error = success ? std::nullopt : message;
    std::string text = message.value_or(success ? progress_text::kCompleted : progress_text::kFailed);
    std::erase_if(m_operations, [&](const ProgressOperation& o) { return o.id == id; });
    // The final event reports 1.0 after a failure too, and clears operationFlag whatever the start
    // had set.
    m_updates.publish(ProgressUpdate{.operationId = id,
                                     .kind = kind,
                                     .fraction = 1.0,
                                     .message = std::move(text),
                                     .isActive = false,
                                     .operationFlag = false,
                                     .success = success,
                                     .error = std::move(error)});
    logInfo("Completed operation " + id + ": " + std::string(loadingOperationName(kind))
            + " (success: " + (success ? "true" : "false") + ")");
}

void ProgressService::dispose()
{
    m_updates.close();
    m_operations.clear();
}

} // namespace orvane
