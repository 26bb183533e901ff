/*
 * Carries calls from the event loop to the plug-in library and turns its replies into the
 * program's values. A channel comes from trying library paths in order or from adopting a
 * registration; if neither gives a host, the channel still exists, keeps the reason, and its calls
 * fail with it. Each call converts its arguments, runs on the channel's single worker thread and
 * is awaited with a bound. The host is shared with each job, so one that outlasts its bound still
 * has what it uses.
 */
#include "card/PluginChannel.h"

#include "async/Timeout.h"
#include "card/ChannelValue.h"

#include "veltra/Host.h"

#include <QDebug>
#include <QString>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace orvane {
namespace {

ChannelReply replyOf(const std::string& method, veltra::CallResult result)
{
    // The count is checked before the kind: with no reply at all, the kind and value of the result
    // mean nothing.
    if (result.replies == 0 || result.kind == veltra::CallResult::Kind::noReply)
        throw std::runtime_error(plugin_text::kNoReply + method);
    if (result.replies > 1)
        qWarning().noquote() << QString::fromStdString(plugin_text::kRepliedMore + method + "; the first reply counts");
    ChannelReply reply;
    switch (result.kind) {
    case veltra::CallResult::Kind::success:
        reply.value = fromChannelValue(result.value);
        break;
    case veltra::CallResult::Kind::error:
        reply.kind = ChannelReply::Kind::error;
        reply.code = std::move(result.code);
        reply.message = std::move(result.message);
        break;
    default:
        reply.kind = ChannelReply::Kind::notImplemented;
    }
    return reply;
}

// The separator goes in front of a part once there is text before it: "a" and "b" give "a; b", a
// single part stays as it is.
std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
}

} // namespace

std::chrono::milliseconds pluginReplyBound()
{
    std::chrono::milliseconds timeout = plugin_timing::kPluginTimeout;
    if (const char* setting = std::getenv(plugin_text::kPluginTimeoutVariable)) {
        long long ms = 0;
        const char* end = setting + std::strlen(setting);
        const auto [next, error] = std::from_chars(setting, end, ms);
        // The whole text must be one positive number, else the default stays: "10000" gives 10000
        // + 5000 = 15000 ms, while "10s", "0" or a number too large for long long gives 30000 +
        // 5000 = 35000 ms.
        if (error == std::errc() && next == end && ms > 0)
            timeout = std::chrono::milliseconds(ms);
    }
    return timeout + plugin_timing::kReplyMargin;
}

std::vector<std::string> pluginSearchPaths(const std::optional<std::string>& override, const std::string& programFolder,
                                           const std::string& libraryFolder)
{
    if (override)
        return {*override};
    std::vector<std::string> paths;
    // An empty folder is skipped, as it would otherwise name a file in the root directory.
    for (const std::string& folder : {programFolder, libraryFolder})
        if (!folder.empty())
            paths.push_back(folder + "/" + plugin_text::kLibraryName);
    return paths;
}

bool PluginChannel::waitUntilIdle(std::chrono::milliseconds bound)
{
    // Qt takes an int of milliseconds and reads -1 as no limit, so the bound must be non-negative
    // and fit an int.
    return m_worker->waitForDone(static_cast<int>(bound.count()));
}

PluginChannel::PluginChannel() : m_worker(std::make_unique<QThreadPool>())
{
    // One thread that never expires: every call runs on it, after the calls asked before.
    m_worker->setMaxThreadCount(1);
    m_worker->setExpiryTimeout(-1);
}

PluginChannel::~PluginChannel()
{
    // The wait has no bound. The thread goes before the channel's reference to the host, so no job
    // is left when that is dropped.
    m_worker->waitForDone();
    m_worker.reset();
    m_host.reset();
}

std::shared_ptr<PluginChannel> PluginChannel::load(const std::vector<std::string>& paths)
{
    std::shared_ptr<PluginChannel> channel(new PluginChannel());
    std::vector<std::string> failures;
    for (const std::string& path : paths) {
        // A new host for each path, so that a library that failed leaves nothing behind in the
        // next attempt.
        auto host = std::make_shared<veltra::PluginHost>();
        std::string error;
        if (!host->load(path, &error)) {
            failures.push_back(error);
        } else if (!host->hasChannel(plugin_text::kChannel)) {
            failures.push_back(path + plugin_text::kNoChannel);
        } else {
            channel->m_host = std::move(host);
            channel->m_path = path;
            return channel;
        }
    }
    channel->m_loadError = failures.empty() ? plugin_text::kNoPath : joined(failures);
    return channel;
}

std::shared_ptr<PluginChannel> PluginChannel::adopt(const Registration& registration)
{
    std::shared_ptr<PluginChannel> channel(new PluginChannel());
    auto host = std::make_shared<veltra::PluginHost>();
    host->adopt(registration);
    if (host->hasChannel(plugin_text::kChannel))
        channel->m_host = std::move(host);
    else
        channel->m_loadError = std::string("the registration") + plugin_text::kNoChannel;
    return channel;
}

Task<ChannelReply> PluginChannel::call(std::string method, Json arguments, std::chrono::milliseconds bound,
                                       Scheduler& scheduler)
{
    if (!m_host)
        throw PluginUnavailableError(std::string(plugin_text::kNotLoaded) + " (" + m_loadError + ")");
    // Copied here, on the loop; the worker owns its copy for as long as the call runs.
    auto value = std::make_shared<const veltra::Value>(toChannelValue(arguments));
    // The method is copied, not moved, because the messages below still need it.
    auto job = [host = m_host, method, value] { return host->call(plugin_text::kChannel, method, value.get()); };
    Task<veltra::CallResult> running = runOnWorker(m_worker.get(), std::move(job));
    auto bounded = within(std::move(running), bound, scheduler);
    std::optional<veltra::CallResult> result = co_await bounded;
    // Time spent queued behind earlier calls counts against the bound too. Running out does not
    // stop the job: later calls wait behind it.
    if (!result)
        throw PluginTimeoutError(plugin_text::kTimedOut + std::to_string(bound.count()) + " ms (" + method + ")");
    co_return replyOf(method, std::move(*result));
}

} // namespace orvane
