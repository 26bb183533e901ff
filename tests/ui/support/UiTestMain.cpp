#include <QApplication>
#include <QFont>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>

// The window's tests run offscreen with a widget application, a fixed local time zone and
// the font the program ships with, so that grabs and text widths are repeatable.
int main(int argc, char** argv)
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (!std::getenv("ORVANE_TEST_KEEP_TZ"))
        setenv("TZ", "Europe/Belgrade", 1);
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
