// The orvane program: it creates the application object, keeps one instance per user,
// routes SIGTERM and SIGINT to an orderly stop, and hands over to start-up.
#include "app/CompositionRoot.h"
#include "app/InstanceLock.h"
#include "app/SignalPipe.h"

#include <QCoreApplication>

#include <openssl/crypto.h>

#include <cstdio>

int main(int argc, char** argv)
{
    // OpenSSL's own clean-up at exit would free what the plug-in's thread may still use for a
    // TaxCore request in flight; the process's end releases it all anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    QCoreApplication app(argc, argv);
    const orvane::StartupOptions options = orvane::parseStartupOptions(app.arguments());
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
    return app.exec();
}
