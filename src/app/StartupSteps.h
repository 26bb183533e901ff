#pragma once

#include "services/errors/CrashReporter.h"

#include <QCoreApplication>

#include <exception>
#include <functional>

class QEvent;
class QObject;

namespace orvane {

namespace startup_text {
inline constexpr const char* kRootZone = ": Caught error in my root zone. ";
inline constexpr const char* kMessageHook = "QtMessageHandler";
inline constexpr const char* kEventHook = "QCoreApplication::notify";
} // namespace startup_text

// The crash-report client's event filter: a failed request of the TaxCore HTTP client that
// carries no HTTP response (no connection, no answer in time) is dropped; any other error,
// the same failure with a response among them, is sent.
bool filterCrashEvent(std::exception_ptr error);

// Starts the crash-report client with the options and filterCrashEvent; an address that
// turns it off is said on the console. Never fails.
void initCrashReporting(CrashReporter& reporter, CrashReporter::Options options);

// The toolkit's error hook: Qt's message handler, chained to the one installed before. A
// fatal message, and a critical one from Qt itself (its "qt." categories), is first written
// as "QtMessageHandler: Caught error in my root zone. " and the text, then handed on as it
// came; every other message goes straight on. Installing it again keeps the first handler
// it replaced.
void installUiErrorHandler();

// Runs the delivery of one event; an exception that escapes the receiver's handler is
// reported as the program's root handler reports (reportRootError, "QCoreApplication::notify")
// and the event counts as not handled, instead of ending the program inside Qt.
bool deliverGuarded(const std::function<bool()>& deliver);

// The application object (QCoreApplication or QApplication) with the guard round every event.
template <typename Base>
class GuardedApplication final : public Base {
public:
    using Base::Base;
    bool notify(QObject* receiver, QEvent* event) override
    {
        return deliverGuarded([&] { return Base::notify(receiver, event); });
    }
};

} // namespace orvane
