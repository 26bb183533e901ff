#pragma once

#include "cardsim/core/TestPki.h"
#include "services/storage/FileService.h"

#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace orvane::test {

// Tells the simulated card of the card fixture to act ("remove", "insert",
// "remove-after N", "chunk-size N|off", ...: the control lines of tools/cardsim), through the
// control fifo that the fixture names.
inline void controlCard(const std::string& line)
{
    const char* path = std::getenv("ORVANE_CARD_CONTROL");
    ASSERT_NE(path, nullptr) << "ORVANE_CARD_CONTROL is not set: run the test through ctest";
    std::ofstream control(path);
    control << line << "\n";
}

// What the fixture's simulated card has counted (ApduCard::State): it writes them into its
// log beside the control fifo when asked.
struct CardReport {
    int totalCounter = 0;
    int interleaved = 0;
    int signedTwice = 0;
    int resets = 0;
    CardReport operator-(const CardReport& before) const
    {
        return {totalCounter - before.totalCounter, interleaved - before.interleaved, signedTwice - before.signedTwice,
                resets - before.resets};
    }
};

// The card's counts now; none when it does not answer within 5 s or outside ctest.
inline std::optional<CardReport> cardReport()
{
    static int asked = 0;
    const char* control = std::getenv("ORVANE_CARD_CONTROL");
    if (!control)
        return std::nullopt;
    const std::string tag = "report " + std::to_string(::getpid()) + "-" + std::to_string(++asked);
    std::ofstream(control) << tag << "\n";
    const std::filesystem::path log = std::filesystem::path(control).parent_path() / "cardsim.log";
    for (int attempt = 0; attempt < 250; ++attempt) {
        std::ifstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            CardReport r;
            if (line.rfind(tag + ":", 0) == 0
                && std::sscanf(line.c_str() + tag.size(),
                               ": total counter %d, interleaved %d, signed twice %d, resets %d", &r.totalCounter,
                               &r.interleaved, &r.signedTwice, &r.resets)
                    == 4)
                return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// The private key of the simulated TaxCore, which the card fixture keeps beside the
// control fifo; none outside ctest.
inline PKey simulatorTaxCoreKey()
{
    const char* control = std::getenv("ORVANE_CARD_CONTROL");
    if (!control)
        return nullptr;
    const std::string path = QFileInfo(QString::fromLocal8Bit(control)).absolutePath().toStdString()
        + "/taxcore-key.pem";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return PKey(key, EVP_PKEY_free);
}

// The environment id of the fixture's card: its certificate's TaxCore address without the
// scheme, "localhost:" and the port the fixture chose for the simulated TaxCore (the card
// simulator's default address outside the fixture).
inline std::string fixtureCardEnvironment()
{
    const char* control = std::getenv("ORVANE_CARD_CONTROL");
    std::string port;
    if (control)
        std::ifstream(std::filesystem::path(control).parent_path() / "taxcore-port") >> port;
    return port.empty() ? std::string("api.sandbox.taxcore.test") : "localhost:" + port;
}

// The folder of that environment under the data folder ("localhost_PORT").
inline std::string fixtureEnvironmentFolder()
{
    return safeNameFrom(fixtureCardEnvironment());
}

// The port of the simulated TaxCore that the fixture's card names; 0 outside the fixture.
inline int fixtureTaxCorePort()
{
    const std::string environment = fixtureCardEnvironment();
    const auto colon = environment.rfind(':');
    return colon == std::string::npos ? 0 : std::stoi(environment.substr(colon + 1));
}

// Runs an action of the card fixture's script on the fixture's state folder
// ("pcscd-stop", "pcscd-start") with its further arguments; its exit code, -1 when the
// test does not run under the fixture.
inline int runCardFixture(const std::string& action, const std::string& arguments = {})
{
    const char* control = std::getenv("ORVANE_CARD_CONTROL");
    if (!control)
        return -1;
    const std::string state = std::filesystem::path(control).parent_path().string();
    const std::string command = std::string("'" ORVANE_CARD_FIXTURE "' ") + action + " '" + state + "' " + arguments;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace orvane::test
