#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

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

} // namespace orvane::test
