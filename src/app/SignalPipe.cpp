/*
 * Turns SIGTERM and SIGINT into a callback on the event loop. The handler sends the signal number
 * through a socket pair, and a notifier at the other end reads one byte per activation and calls
 * the callback.
 */
#include "app/SignalPipe.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane {

namespace {

int g_signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: the loop reads the pipe.
void onSignal(int signal)
{
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const auto written = ::write(g_signalPipe[0], &byte, 1);
}

} // namespace

bool SignalPipe::install(std::function<void()> onStopRequested)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The socket pair exists by now, so a signal that comes before the notifier is made leaves its
    // byte waiting there.
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0)
        return false;
    m_onStopRequested = std::move(onStopRequested);
    m_notifier = std::make_unique<QSocketNotifier>(g_signalPipe[1], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(g_signalPipe[1], &byte, 1);
        m_onStopRequested();
    });
    return true;
}

} // namespace orvane
