#include <QCoreApplication>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>

// Every test program runs with a Qt application object, as the product does, and with a
// fixed local time zone so that local-time cases are repeatable.
int main(int argc, char** argv)
{
    // As the program does: no OpenSSL clean-up at exit under a plug-in call still running.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (!std::getenv("ORVANE_TEST_KEEP_TZ"))
        setenv("TZ", "Europe/Belgrade", 1);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
