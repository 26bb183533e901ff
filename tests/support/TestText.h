#pragma once

#include "secure_element/Records.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace orvane::test {

// Bytes from blank-separated hexadecimal pairs ("88 13 04 00").
inline Bytes hex(const std::string& text)
{
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte)
        out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// The text of what a call throws, "(no error)" when it returns.
template <typename F>
std::string errorText(F&& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The call fails with an error of that type and exactly that message.
template <typename E, typename Fn>
void expectFailure(Fn call, const char* message)
{
    try {
        call();
        ADD_FAILURE() << "no failure, expected: " << message;
    } catch (const E& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

} // namespace orvane::test
