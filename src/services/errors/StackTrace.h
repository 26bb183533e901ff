#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// One frame of a call stack: its return address, the file it lies in and, where the
// dynamic symbol table names it, the function (demangled).
struct StackFrame {
    std::uintptr_t address = 0;
    std::string module;
    std::uintptr_t moduleOffset = 0;
    std::string function;
};

// The calling thread's stack, innermost frame first, without this function's own frame;
// at most 64 frames. Inside a catch block of a coroutine that a failed task resumed, it
// runs through the frames of the tasks the error came through.
std::vector<StackFrame> currentStack();

// One line per frame, innermost first: "#N 0xADDRESS FUNCTION (MODULE+0xOFFSET)", the
// function left out when unknown; the offset is what a symboliser reads with the build's
// debug information.
std::string stackText(const std::vector<StackFrame>& frames);

} // namespace orvane
