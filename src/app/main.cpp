// The composition root of the orvane program: it creates the application object, picks
// the headless or windowed form, keeps one instance per user, and hands over to start-up.
#include "services/lifecycle/Startup.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: the loop reads the pipe.
void onSignal(int signal)
{
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const auto written = ::write(g_signalPipe[0], &byte, 1);
}

bool installSignalPipe()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const orvane::StartupOptions options = orvane::parseStartupOptions(app.arguments());
    if (options.showHelp) {
        std::fputs(orvane::kUsageText, stdout);
        return 0;
    }

    orvane::Application application(options);
    const auto lockError = application.acquireInstanceLock();
    if (lockError) {
        std::fprintf(stderr, "%s\n", lockError->c_str());
        return 1;
    }

    if (!installSignalPipe()) {
        std::fputs("Cannot install the signal handlers\n", stderr);
        return 1;
    }
    QSocketNotifier notifier(g_signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(g_signalPipe[1], &byte, 1);
        application.requestStop();
    });

    application.start();
    return app.exec();
}
