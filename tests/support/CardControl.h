#pragma once

#include "cardsim/core/TestPki.h"
#include "services/storage/FileService.h"

#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>

namespace orvane::test {

// Tells the simulated card of the card fixture to act ("remove", "insert",
// "remove-after N"), through the control fifo that the fixture names.
inline void controlCard(const std::string& line)
{
    const char* path = std::getenv("ORVANE_CARD_CONTROL");
    ASSERT_NE(path, nullptr) << "ORVANE_CARD_CONTROL is not set: run the test through ctest";
    std::ofstream control(path);
    control << line << "\n";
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
