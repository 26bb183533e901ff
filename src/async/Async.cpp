#include "async/Async.h"

#include <QDebug>

namespace orvane {
namespace {

SpawnFailureReporter& reporterSlot()
{
    static SpawnFailureReporter reporter;
    return reporter;
}

Task<> guarded(Task<> task, std::string category, std::string context)
{
    try {
        co_await task;
    } catch (...) {
        reportSpawnFailure(std::current_exception(), category, context);
    }
}

} // namespace

void setSpawnFailureReporter(SpawnFailureReporter reporter)
{
    reporterSlot() = std::move(reporter);
}

void reportSpawnFailure(std::exception_ptr error, const std::string& category, const std::string& context)
{
    if (reporterSlot()) {
        try {
            reporterSlot()(error, category, context);
            return;
        } catch (...) {
            // Falls through to the console: reporting must never throw.
        }
    }
    qCritical().noquote() << QString::fromStdString("[" + context + "] " + errorText(error));
}

void spawn(Task<> task, std::string category, std::string context)
{
    // The guard detaches when its handle goes; it runs to its end on the event loop.
    guarded(std::move(task), std::move(category), std::move(context));
}

std::string errorText(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "Unknown error";
}

} // namespace orvane
