#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace orvane {

// SIGTERM and SIGINT reach the event loop through a socket pair: the handler only writes
// a byte, and a notifier on the loop reads it and calls the stop request.
class SignalPipe final {
public:
    // False when the pair or the handlers cannot be installed.
    bool install(std::function<void()> onStopRequested);

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::function<void()> m_onStopRequested;
};

} // namespace orvane
