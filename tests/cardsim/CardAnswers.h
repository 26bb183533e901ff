#pragma once

#include "base/Bytes.h"

#include <cstdint>

// Small helpers of the simulated card's tests: commands joined from parts, the status word
// and data of an answer.
namespace orvane::test {

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::uint16_t statusOf(const Bytes& answer)
{
    return static_cast<std::uint16_t>(answer.at(answer.size() - 2) << 8 | answer.back());
}

inline Bytes dataOf(const Bytes& answer)
{
    return Bytes(answer.begin(), answer.end() - 2);
}

} // namespace orvane::test
