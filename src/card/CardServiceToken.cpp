// CardServiceDesktop's token fetch through the card plug-in's channel.
#include "card/CardServiceDesktop.h"
#include "card/PluginChannel.h"

#include <QDebug>
#include <QString>

namespace orvane {
namespace {

// Writes one critical-level line under the service's prefix; noquote() stops Qt from wrapping the
// text in quotes and escaping it.
void logError(const std::string& line)
{
    qCritical().noquote() << QString::fromStdString("[CardServiceDesktop] " + line);
}

// Kind::error is not tested, so the caller must have dealt with it first. The null test precedes
// the text test to give a null result its own message.
std::string bodyOf(const ChannelReply& reply)
{
    if (reply.kind == ChannelReply::Kind::notImplemented)
        throw std::runtime_error(token_text::kNotImplemented);
    if (reply.value.is_null())
        throw std::runtime_error(token_text::kNullResult);
    if (!reply.value.is_string())
        throw std::runtime_error(token_text::kNotText);
    return reply.value.get<std::string>();
}

} // namespace

Task<std::string> CardServiceDesktop::fetchToken(std::string pin, std::string url)
{
    // Keeps the service alive across the co_await, since the coroutine frame holds only a raw
    // this.
    auto self = shared_from_this();
    // The plug-in works with the card on a connection of its own: no presence tick between.
    m_busy = true;
    const std::uint64_t id = ++m_exchangeId;
    // The failure is stored rather than left to propagate, so the busy flag is settled on both
    // paths.
    std::exception_ptr failure;
    std::string body;
    try {
        Task<std::string> fetching = fetchThroughPlugin(std::move(pin), std::move(url));
        body = co_await fetching;
    } catch (...) {
        failure = std::current_exception();
    }
    // Only the latest exchange may clear the flag: if this one took id 7 and the counter is at 8
    // after the wait, m_busy is left alone.
    if (m_exchangeId == id)
        m_busy = false;
    if (failure)
        std::rethrow_exception(failure);
    co_return body;
}

Task<std::string> CardServiceDesktop::fetchThroughPlugin(std::string pin, std::string url)
{
    try {
        if (!m_plugin)
            throw PluginUnavailableError(plugin_text::kNotLoaded);
        Json arguments = Json::object();
        arguments["url"] = std::move(url);
        arguments["pin"] = std::move(pin);
        // Without a selection the plug-in would take its first reader: never one left out.
        arguments["readerName"] = m_selected ? *m_selected : m_onlyReader.value_or(std::string());
        // The call goes through a local copy, so a change of m_plugin during the wait does not
        // affect it.
        auto plugin = m_plugin;
        Task<ChannelReply> calling = plugin->call(token_text::kMethod, std::move(arguments), pluginReplyBound(),
                                                  *m_scheduler);
        ChannelReply reply = co_await calling;
        // Logged here with its code, then passed through the first handler below, which keeps it
        // from being logged twice.
        if (reply.kind == ChannelReply::Kind::error) {
            logError(token_text::kPluginError + reply.code + " - " + reply.message);
            throw PluginReplyError(reply.code, reply.message);
        }
        co_return bodyOf(reply);
    } catch (const PluginReplyError&) {
        throw;
    } catch (const std::exception& e) {
        logError(token_text::kErrorFetching + std::string(e.what()));
        throw;
    }
}

} // namespace orvane
