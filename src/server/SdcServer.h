#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "http/Handler.h"
#include "http/Server.h"

#include <functional>
#include <memory>
#include <string>

namespace orvane {

namespace sdc_server_text {
inline constexpr const char* kNotStarted = "Server not started";
inline constexpr const char* kUnknownAddress = "Unknown";
inline constexpr const char* kAddressError = "Error";
} // namespace sdc_server_text

// The local POS server: every IPv4 interface, the build setting's port, shared binding,
// plain HTTP. Main event loop only.
class SdcServer final {
public:
    // The handler is made at each start (the middlewares around the root router).
    using HandlerFactory = std::function<http::Handler()>;

    SdcServer(HandlerFactory handlers, std::shared_ptr<Scheduler> scheduler, std::string portText,
              http::ServerOptions options = {});
    SdcServer(const SdcServer&) = delete;
    SdcServer& operator=(const SdcServer&) = delete;

    // Whether the server could bind now: a socket bound to the same address and port with
    // the same options, closed at once; it never listens, so no POS connection lands on it.
    // Never fails.
    bool isPortAvailable() const;
    // Starts when not running. FormatError for a port text that is no port, runtime_error
    // when the bind fails.
    void start();
    void stop();
    // Takes no new connections: those the kernel has completed are taken first; the open
    // ones answer what they have received (and a first request on its way), then close.
    void stopListening();
    // Requests received and not yet answered; 0 while not running.
    std::size_t answersOwed() const;
    bool isRunning() const { return m_server != nullptr; }
    quint16 port() const;
    const std::string& portText() const { return m_portText; }

    // "http://" + the first IPv4 address + ":" + port; runtime_error when not started.
    std::string getServerUrl() const;
    static std::string getLocalIpAddress();

private:
    quint16 configuredPort() const;

    HandlerFactory m_handlers;
    std::shared_ptr<Scheduler> m_scheduler;
    std::string m_portText;
    http::ServerOptions m_options;
    std::unique_ptr<http::Server> m_server;
};

} // namespace orvane
