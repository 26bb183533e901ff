/*
 * Captures the calling thread's stack as data and turns it into text in a separate step. The first
 * step resolves addresses through the dynamic loader, so the text step works from the stored
 * frames alone.
 */
#include "services/errors/StackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace orvane {
namespace {

std::string demangled(const char* name)
{
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that is not a mangled C++ one, such as main, fails to demangle and is kept as it
    // stands.
    std::string text = status == 0 && readable ? readable : name;
    // The demangler allocates its result with malloc, so it must be freed; a null result is
    // harmless here.
    std::free(readable);
    return text;
}

std::string hex(std::uintptr_t value)
{
    // Room for "0x", two digits per byte and the terminating zero: 2 + 16 + 1 = 19 characters for
    // an 8-byte address.
    std::array<char, 2 + 2 * sizeof(value) + 1> text{};
    std::snprintf(text.data(), text.size(), "0x%zx", static_cast<std::size_t>(value));
    return text.data();
}

} // namespace

std::vector<StackFrame> currentStack()
{
    // One slot more than the 64 frames returned, because the loop starts at 1 to drop this
    // function's own frame.
    std::array<void*, 65> addresses{};
    const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    std::vector<StackFrame> frames;
    for (int i = 1; i < count; ++i) {
        StackFrame frame;
        frame.address = reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
        Dl_info info{};
        if (::dladdr(addresses[static_cast<std::size_t>(i)], &info) != 0) {
            if (info.dli_fname)
                frame.module = info.dli_fname;
            // Subtracting the load base makes the offset independent of where the module was
            // mapped: 0x7f0000001234 with base 0x7f0000000000 gives 0x1234.
            frame.moduleOffset = frame.address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            if (info.dli_sname)
                frame.function = demangled(info.dli_sname);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::string stackText(const std::vector<StackFrame>& frames)
{
    std::string text;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const StackFrame& frame = frames[i];
        text += "#" + std::to_string(i) + " " + hex(frame.address);
        if (!frame.function.empty())
            text += " " + frame.function;
        if (!frame.module.empty())
            text += " (" + frame.module + "+" + hex(frame.moduleOffset) + ")";
        text += "\n";
    }
    return text;
}

} // namespace orvane
