/*
 * Reads the environment afresh on each call, keeping the defaults for what is unset or unusable.
 */
#include "Settings.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace veltra {

Settings currentSettings()
{
    Settings settings;
    if (const char* timeout = std::getenv("VELTRA_TIMEOUT_MS")) {
        long long ms = 0;
        const char* end = timeout + std::strlen(timeout);
        const auto [next, error] = std::from_chars(timeout, end, ms);
        // The whole text must be a positive number: "5000" counts, while "5000ms", "0" and an
        // overflowing value leave 30000.
        if (error == std::errc() && next == end && ms > 0)
            settings.timeout = std::chrono::milliseconds(ms);
    }
    if (const char* caFile = std::getenv("VELTRA_CA_FILE"))
        settings.caFile = caFile;
    return settings;
}

} // namespace veltra
