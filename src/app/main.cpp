// The orvane program: it creates the application object (a widget one for the window),
// keeps one instance per user, routes SIGTERM and SIGINT to an orderly stop, and hands
// over to start-up.
#include "app/CompositionRoot.h"
#include "app/InstanceLock.h"
#include "app/SignalPipe.h"
#include "app/StartupSteps.h"

#include "ui/shell/WindowManager.h"

#include <QApplication>
#include <QCoreApplication>

#include <openssl/crypto.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    // OpenSSL's own clean-up at exit would free what the plug-in's thread may still use for a
    // TaxCore request in flight; the process's end releases it all anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // A widget application only for the window: headless needs no display.
    const orvane::StartupOptions options = orvane::programOptions(argc, argv);
    // An exception that an event handler lets escape is reported, not the program's end.
    std::unique_ptr<QCoreApplication> app = options.withWindow
        ? std::unique_ptr<QCoreApplication>(std::make_unique<orvane::GuardedApplication<QApplication>>(argc, argv))
        : std::make_unique<orvane::GuardedApplication<QCoreApplication>>(argc, argv);
    if (options.showHelp) {
        std::fputs(orvane::kUsageText, stdout);
        return 0;
    }

    orvane::Application application(options);
    orvane::InstanceLock lock;
    const auto lockError = lock.acquire();
    if (lockError) {
        std::fprintf(stderr, "%s\n", lockError->c_str());
        return 1;
    }

    orvane::SignalPipe signalPipe;
    if (!signalPipe.install([&application] { application.requestStop(); })) {
        std::fputs("Cannot install the signal handlers\n", stderr);
        return 1;
    }

    application.start();
    const int code = app->exec();
    // The window's widgets go while the application object still exists.
    if (options.withWindow)
        orvane::ui::WidgetWindowManager::instance().release();
    return orvane::finishProgram(code);
}
