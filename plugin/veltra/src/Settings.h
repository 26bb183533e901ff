#pragma once

#include <chrono>
#include <string>

namespace veltra {

// The plug-in's settings, read from the environment at every request:
// VELTRA_TIMEOUT_MS: the bound of one request's network part (connect, TLS handshake, every
//   write and read together), in milliseconds; 30000 when unset or not a positive number.
// VELTRA_CA_FILE: a PEM file of CA certificates trusted besides the system trust store;
//   none when unset or empty.
struct Settings {
    std::chrono::milliseconds timeout{30000};
    std::string caFile;
};

Settings currentSettings();

} // namespace veltra
