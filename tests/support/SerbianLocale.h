#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace orvane::test {

// The process locale of a Serbian shop's machine (decimal comma) for the life of the
// object, as Qt sets it from the environment; the earlier locale comes back afterwards.
// scripts/install-deps generates the locale.
class SerbianLocale {
public:
    static constexpr const char* kName = "sr_RS.UTF-8@latin";

    SerbianLocale() : m_previous(std::setlocale(LC_ALL, nullptr))
    {
        m_active = std::setlocale(LC_ALL, kName) != nullptr;
    }
    ~SerbianLocale() { std::setlocale(LC_ALL, m_previous.c_str()); }
    SerbianLocale(const SerbianLocale&) = delete;
    SerbianLocale& operator=(const SerbianLocale&) = delete;

    // The locale is in force and writes a decimal comma (else the check proves nothing).
    ::testing::AssertionResult active() const
    {
        if (!m_active)
            return ::testing::AssertionFailure() << kName << " is not installed (scripts/install-deps generates it)";
        if (std::string(std::localeconv()->decimal_point) != ",")
            return ::testing::AssertionFailure() << kName << " has no decimal comma";
        return ::testing::AssertionSuccess();
    }

private:
    std::string m_previous;
    bool m_active = false;
};

} // namespace orvane::test
