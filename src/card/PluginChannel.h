#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "base/Errors.h"
#include "base/Json.h"

#include "veltra/Registrar.h"

#include <QThreadPool>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltra {
class PluginHost;
}

namespace orvane {

namespace plugin_text {
inline constexpr const char* kChannel = "smart_card_ssl";
inline constexpr const char* kLibraryName = "libveltra.so";
// The environment variable that names the library file; when set, nothing else is tried.
inline constexpr const char* kPathVariable = "ORVANE_PLUGIN_PATH";
// The plug-in's own network time-out, which the program's wait for a reply follows.
inline constexpr const char* kPluginTimeoutVariable = "VELTRA_TIMEOUT_MS";
inline constexpr const char* kNotLoaded = "TaxCore cannot be reached: the plug-in libveltra.so is not loaded";
inline constexpr const char* kNoPath = "no path to look in";
inline constexpr const char* kNoChannel = ": the library registered no channel smart_card_ssl";
inline constexpr const char* kLoadedFrom = "Plug-in loaded from ";
inline constexpr const char* kNoReply = "The plug-in sent no reply to ";
inline constexpr const char* kRepliedMore = "The plug-in replied more than once to ";
inline constexpr const char* kTimedOut = "The plug-in did not answer within ";
} // namespace plugin_text

namespace plugin_timing {
inline constexpr std::chrono::milliseconds kPluginTimeout{30000};
// What the plug-in's card work adds to its network time-out, and some slack.
inline constexpr std::chrono::milliseconds kReplyMargin{5000};
} // namespace plugin_timing

// How long the program waits for a reply: the plug-in's time-out (read from the environment
// as the plug-in reads it, at every call) and the margin.
std::chrono::milliseconds pluginReplyBound();

// Where the library is looked for, in order: the override alone when given, else beside the
// program, then the library folder.
std::vector<std::string> pluginSearchPaths(const std::optional<std::string>& override, const std::string& programFolder,
                                           const std::string& libraryFolder);

// What the plug-in answered to one call, copied into the program's values.
struct ChannelReply {
    enum class Kind { success, error, notImplemented };
    Kind kind = Kind::success;
    Json value;          // success; null is the null value
    std::string code;    // error
    std::string message; // error
};

// No plug-in is loaded: what was tried and why it failed.
class PluginUnavailableError : public std::runtime_error, public LoggedErrorCode {
public:
    using std::runtime_error::runtime_error;
    std::string errorLogCode() const override { return "PluginUnavailableError"; }
};

// The plug-in did not answer within the program's bound; its late reply is dropped.
class PluginTimeoutError : public std::runtime_error, public LoggedErrorCode {
public:
    using std::runtime_error::runtime_error;
    std::string errorLogCode() const override { return "PluginTimeoutError"; }
};

// The program's host of the plug-in channel "smart_card_ssl". Calls are served one at a
// time, in the order asked, on one worker thread of the channel's own, because a call
// blocks for its card and network work; the caller awaits the reply on the event loop.
// Arguments and replies are copied both ways. A call that outlives its bound fails the
// caller with PluginTimeoutError; its reply, when it comes, lands in state the worker
// shares and is dropped. Hold it in a shared_ptr; call it from the main event loop.
class PluginChannel final {
public:
    using Registration = std::function<void(VeltraRegistrar*)>;

    // The first of the paths that loads and registers the channel; none loaded, the reasons.
    static std::shared_ptr<PluginChannel> load(const std::vector<std::string>& paths);
    // A registration without a library (a plug-in linked in, as tests do).
    static std::shared_ptr<PluginChannel> adopt(const Registration& registration);
    // Waits for the call in flight, then releases the plug-in.
    ~PluginChannel();
    PluginChannel(const PluginChannel&) = delete;
    PluginChannel& operator=(const PluginChannel&) = delete;

    bool isLoaded() const { return m_host != nullptr; }
    // Why no plug-in is loaded; empty when one is.
    const std::string& loadError() const { return m_loadError; }
    // The library file loaded; empty for an adopted registration or none.
    const std::string& path() const { return m_path; }

    // One call of `method` with `arguments`. Fails with PluginUnavailableError without a
    // plug-in, PluginTimeoutError past `bound`, ChannelValueError for a value with no form
    // on the other side, std::runtime_error when the plug-in sent no reply.
    Task<ChannelReply> call(std::string method, Json arguments, std::chrono::milliseconds bound, Scheduler& scheduler);

    // Blocks until the plug-in runs no call, at most `bound`; true when it runs none. The
    // program's stop waits so, because the process's exit must not tear down what a call in
    // flight still uses.
    bool waitUntilIdle(std::chrono::milliseconds bound);

private:
    PluginChannel();

    std::shared_ptr<veltra::PluginHost> m_host; // shared with the call in flight
    std::unique_ptr<QThreadPool> m_worker;
    std::string m_loadError;
    std::string m_path;
};

} // namespace orvane
