/*
 * Carries diagnostic lines to the installed sink or to standard error, and turns bytes into hex
 * for them. The sink is the one piece of shared mutable state: setDebugSink swaps it and debugLine
 * reads it, with no lock.
 */
#include "Debug.h"

#include <cstdio>
#include <cstdlib>

namespace veltra {

namespace {

DebugSink& sink()
{
    // Built on first use, so a line logged during another file's static initialisation finds it
    // ready.
    static DebugSink current;
    return current;
}

} // namespace

void debugLine(std::string_view line)
{
    // The environment is read once, at the first line; later changes to VELTRA_DEBUG have no
    // effect.
    static const bool enabled = [] {
        const char* value = std::getenv("VELTRA_DEBUG");
        return value && *value;
    }();
    if (sink())
        sink()(line);
    else if (enabled)
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

DebugSink setDebugSink(DebugSink next)
{
    DebugSink previous = std::move(sink());
    sink() = std::move(next);
    return previous;
}

std::string HexDump(const Bytes& bytes, std::size_t cap)
{
    static const char digits[] = "0123456789abcdef";
    // A cap of 0 means no limit. Three bytes 0a 1b 2c with cap 2 give "0a 1b ... (3 bytes total)".
    const std::size_t shown = cap != 0 && bytes.size() > cap ? cap : bytes.size();
    std::string out;
    for (std::size_t i = 0; i < shown; ++i) {
        if (i)
            out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    if (shown < bytes.size())
        out += " ... (" + std::to_string(bytes.size()) + " bytes total)";
    return out;
}

std::string HexPrefix(const unsigned char* bytes, std::size_t size, std::size_t cap)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Here a cap of 0 shows no byte, unlike in HexDump.
    for (std::size_t i = 0; i < size && i < cap; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
        out += ' ';
    }
    if (size > cap)
        out += "...";
    return out;
}

} // namespace veltra
