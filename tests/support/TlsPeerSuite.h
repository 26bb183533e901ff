#pragma once

// A test suite of the card plug-in's TLS client against `openssl s_server`: one folder per
// suite with the server CA "ca", the certificate "server" it issued for 127.0.0.1 and
// localhost, and whatever certificates and reply files the suite adds.
#include "support/TlsPeer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace orvane::test {

class TlsPeerSuite : public ::testing::Test {
protected:
    // Makes the folder `prefix`-pid and its server certificates; a suite's SetUpTestSuite
    // calls it first, then adds to the folder and to s_ready.
    static const std::filesystem::path& makeFolder(const std::string& prefix)
    {
        s_dir = new std::filesystem::path(std::filesystem::temp_directory_path()
                                          / (prefix + "-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*s_dir);
        s_haveOpenssl = tls_peer::run("command -v openssl");
        s_ready = s_haveOpenssl && tls_peer::makeCa(*s_dir, "ca", "Test Server CA")
            && tls_peer::issue(*s_dir, "server", "ca", "IP:127.0.0.1,DNS:localhost");
        return *s_dir;
    }
    static void TearDownTestSuite()
    {
        if (s_dir)
            std::filesystem::remove_all(*s_dir);
        delete s_dir;
        s_dir = nullptr;
    }

    // Skips without openssl, fails without the certificates, and has the client trust "ca".
    // A suite's SetUp calls it first and returns when it skipped or failed.
    void SetUp() override
    {
        if (!s_haveOpenssl)
            GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(s_ready) << "the test certificates could not be made";
        ::setenv("VELTRA_CA_FILE", (*s_dir / "ca.pem").c_str(), 1);
    }
    bool setUpStopped() const { return IsSkipped() || HasFatalFailure(); }

    static const std::filesystem::path& folder() { return *s_dir; }
    // An s_server over the folder with its certificate `name`, asking for a client
    // certificate that chains to `clientCa` unless that is empty.
    static std::unique_ptr<SServer> serve(const std::string& name, const std::filesystem::path& clientCa)
    {
        return std::make_unique<SServer>(*s_dir, *s_dir / (name + ".pem"), *s_dir / (name + ".key"), clientCa);
    }

    static inline std::filesystem::path* s_dir = nullptr;
    static inline bool s_haveOpenssl = false;
    static inline bool s_ready = false;
};

} // namespace orvane::test
