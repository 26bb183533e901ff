#pragma once

#include <chrono>
#include <functional>

namespace orvane::test {

// Processes Qt events (worker results, deliveries, sockets on this loop) until the condition
// holds or the real-time limit passes; false then. It returns as soon as the condition
// holds, before any event queued meanwhile is delivered. Moves no virtual time.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Checks the condition every pause, without an event loop, until it holds or the real-time
// limit passes, and once more at the limit: for a test that watches another process. It
// stops early, on what the condition says then, once `hopeless` holds (a watched program
// that has ended).
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit, std::chrono::milliseconds pause,
               const std::function<bool()>& hopeless = {});

} // namespace orvane::test
