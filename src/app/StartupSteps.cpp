/*
 * Sets up the error paths used around start-up: the crash reporter with its filter, the Qt message
 * hook and the guard round event delivery. The hook and the guard share the root-zone naming, but
 * the hook writes through the message handlers while the guard calls reportRootError.
 */
#include "app/StartupSteps.h"

#include "app/CompositionRoot.h"
#include "async/Async.h"
#include "taxcore/HttpClientException.h"

#include <QByteArrayView>
#include <QDebug>
#include <QString>

#include <cstdio>

namespace orvane {

bool filterCrashEvent(std::exception_ptr error)
{
    if (!error)
        return true;
    try {
        // Rethrowing is the way to learn the type behind an exception_ptr; a null one has been let
        // through above, as it cannot be rethrown.
        std::rethrow_exception(error);
    } catch (const HttpClientException& failure) {
        return failure.hasResponse();
    } catch (...) {
        return true;
    }
}

void initCrashReporting(CrashReporter& reporter, CrashReporter::Options options)
{
    try {
        reporter.setEventFilter(filterCrashEvent);
        const auto off = reporter.initialize(std::move(options));
        if (off)
            qInfo().noquote() << QString::fromStdString(*off);
    } catch (...) {
        qWarning().noquote() << QStringLiteral("Crash reporting could not start: %1")
                                    .arg(QString::fromStdString(errorText(std::current_exception())));
    }
}

namespace {

QtMessageHandler g_previousHandler = nullptr;

void handOn(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (g_previousHandler) {
        g_previousHandler(type, context, text);
        return;
    }
    const QByteArray line = qFormatLogMessage(type, context, text).toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

// The program's own critical lines are its log already; what Qt reports of itself and
// every fatal message are the toolkit's errors.
bool isToolkitError(QtMsgType type, const QMessageLogContext& context)
{
    if (type == QtFatalMsg)
        return true;
    // A critical message of category "qt.qpa.xcb" counts, one of category "default" does not.
    return type == QtCriticalMsg && context.category && QByteArrayView(context.category).startsWith("qt.");
}

void uiErrorHook(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // The marked copy goes out as critical even for a fatal message, and before the original,
    // because Qt ends the program once a fatal message has been handled.
    if (isToolkitError(type, context))
        handOn(QtCriticalMsg, context,
               QString::fromLatin1(startup_text::kMessageHook) + QString::fromLatin1(startup_text::kRootZone) + text);
    handOn(type, context, text);
}

} // namespace

void installUiErrorHandler()
{
    const QtMessageHandler previous = qInstallMessageHandler(uiErrorHook);
    // On a second call Qt returns this hook itself; storing it would make handOn call the hook,
    // and the hook handOn, without end.
    if (previous != uiErrorHook)
        g_previousHandler = previous;
}

bool deliverGuarded(const std::function<bool()>& deliver)
{
    try {
        return deliver();
    } catch (...) {
        reportRootError(std::current_exception(), startup_text::kEventHook);
        return false;
    }
}

} // namespace orvane
