#pragma once

#include <chrono>
#include <functional>

namespace orvane::test {

// Processes Qt events (worker results, deliveries, sockets on this loop) until the condition
// holds or the real-time limit passes; false then. Once it holds, the events already queued
// are delivered too, so that what the awaited step posted has run. Moves no virtual time.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The same wait, returning as soon as the condition holds, before any queued event: for a
// test that acts between the awaited step and the next, such as a client that ends its
// sending side before the server reads what it sent.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Checks the condition every pause, without an event loop, until it holds or the real-time
// limit passes, and once more at the limit: for a test that watches another process. It
// stops early, on what the condition says then, once `hopeless` holds (a watched program
// that has ended).
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit, std::chrono::milliseconds pause,
               const std::function<bool()>& hopeless = {});

} // namespace orvane::test
