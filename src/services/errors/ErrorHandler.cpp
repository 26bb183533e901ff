/*
 * Turns a failure, given as an exception pointer, an exception or a plain text, into a critical
 * console line at once and, when an application object and a registered log service exist, into an
 * error log entry later. The handle() overloads reduce their input to a text and an optional code,
 * and report() does the rest: it prints, then starts the persist() coroutine, which waits for the
 * next loop turn before it fetches the service and writes.
 */
#include "services/errors/ErrorHandler.h"

#include "async/Stream.h"
#include "base/Errors.h"
#include "services/errors/ErrorLogService.h"
#include "services/registry/ServiceRegistry.h"

#include <QCoreApplication>
#include <QDebug>

#include <coroutine>

namespace orvane {
namespace {

// Resumes the coroutine on the event loop after the current task, so that the caller of
// handle() has returned before anything is persisted.
struct NextLoopTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        detail::postToLoop([handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

// Fire-and-forget hand-over to the error log. It catches every failure itself (it is not
// spawned: spawn's failures come back here, and a failing log must not feed itself).
Task<> persist(std::string category, std::string message, std::optional<std::string> errorCode,
               std::optional<std::string> stackTrace)
{
    // The parameters are taken by value because the coroutine outlives report(): its frame keeps
    // the texts until the loop resumes it.
    try {
        NextLoopTurn turn;
        co_await turn;
        const auto service = co_await ServiceRegistry::instance().getAsync<ErrorLogService>();
        ErrorLogDetails details;
        details.errorCode = std::move(errorCode);
        details.stackTrace = std::move(stackTrace);
        co_await service->logError(std::move(category), std::move(message), std::move(details));
    } catch (...) {
        // Building the warning text can throw as well; a second failure is dropped, as no caller
        // is left to take it.
        try {
            qWarning().noquote() << QString::fromStdString(error_handler::kPersistFailed
                                                           + errorText(std::current_exception()));
        } catch (...) {
        }
    }
}

void report(const std::string& errorText, std::optional<std::string> errorCode, std::string_view category,
            std::string_view context, std::optional<std::string> stackTrace) noexcept
{
    try {
        // The context "sync" and the text "timeout" give "[sync] timeout". The stack trace joins
        // the console line only; the log entry gets it as a separate field.
        const std::string message = "[" + std::string(context) + "] " + errorText;
        QString line = QString::fromStdString(message);
        if (stackTrace)
            line += QStringLiteral("\n") + QString::fromStdString(*stackTrace);
        qCritical().noquote() << line;
        // persist() needs an event loop to resume it and a service to write to; without either,
        // the console line is the only record.
        if (!QCoreApplication::instance() || !ServiceRegistry::instance().isRegistered<ErrorLogService>())
            return;
        // Dropping the task leaves it running to its end on the loop.
        persist(std::string(category), message, std::move(errorCode), std::move(stackTrace));
    } catch (...) {
        // handle() never fails its caller.
    }
}

std::string textOf(const std::exception& error) noexcept
{
    try {
        return error.what();
    } catch (...) {
        return "Unknown error";
    }
}

} // namespace

void ErrorHandler::handle(std::exception_ptr error, std::string_view category, std::string_view context,
                          std::optional<std::string> stackTrace) noexcept
{
    std::string text;
    // If this fails, the text stays empty and the failure is still reported with its context and
    // code.
    try {
        text = errorText(error);
    } catch (...) {
    }
    report(text, errorCodeOf(error), category, context, std::move(stackTrace));
}

void ErrorHandler::handle(const std::exception& error, std::string_view category, std::string_view context,
                          std::optional<std::string> stackTrace) noexcept
{
    std::optional<std::string> code;
    try {
        // The cast looks at the error's dynamic type, so LoggedErrorCode need not derive from
        // std::exception to be found.
        if (const auto* logged = dynamic_cast<const LoggedErrorCode*>(&error))
            code = logged->errorLogCode();
    } catch (...) {
        code.reset();
    }
    report(textOf(error), std::move(code), category, context, std::move(stackTrace));
}

void ErrorHandler::handle(std::string_view message, std::string_view category, std::string_view context,
                          std::optional<std::string> stackTrace) noexcept
{
    std::string text;
    try {
        text = std::string(message);
    } catch (...) {
    }
    report(text, std::nullopt, category, context, std::move(stackTrace));
}

std::optional<std::string> ErrorHandler::errorCodeOf(std::exception_ptr error) noexcept
{
    // Rethrowing a null pointer is undefined, so it is answered before the rethrow that lets the
    // catch clauses see the type.
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const LoggedErrorCode& logged) {
        // A catch clause does not cover its siblings: without this inner try, a throw from
        // errorLogCode() would leave a noexcept function and end the program.
        try {
            return logged.errorLogCode();
        } catch (...) {
            return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
}

void installErrorHandlerAsSpawnReporter()
{
    setSpawnFailureReporter([](std::exception_ptr error, const std::string& category, const std::string& context) {
        ErrorHandler::handle(error, category, context);
    });
}

} // namespace orvane
