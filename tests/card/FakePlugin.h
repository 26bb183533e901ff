#pragma once

// A plug-in linked into the test: its channel "smart_card_ssl" answers through a function
// the test sets, on the channel's worker thread.
#include "card/PluginChannel.h"

#include "veltra/Host.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orvane::test {

struct FakePlugin {
    std::function<void(const std::string& method, const veltra::Value& arguments, VeltraReply* reply)> answer;

    // Blocks the calling (worker) thread until open() is called; counts the calls that entered.
    void waitAtGate()
    {
        std::unique_lock lock(mutex);
        ++entered;
        gateChanged.notify_all();
        gateChanged.wait(lock, [this] { return gateOpen; });
    }
    void open()
    {
        std::lock_guard lock(mutex);
        gateOpen = true;
        gateChanged.notify_all();
    }
    int enteredCalls()
    {
        std::lock_guard lock(mutex);
        return entered;
    }

    std::mutex mutex;
    std::condition_variable gateChanged;
    bool gateOpen = false;
    int entered = 0;
};

inline void replySuccess(VeltraReply* reply, const veltra::Value& value)
{
    const veltra::ValueView view(value);
    reply->success(reply, value.isNull() ? nullptr : view.get());
}

inline void replyError(VeltraReply* reply, const char* code, const std::string& message)
{
    reply->error(reply, code, message.c_str(), nullptr);
}

inline std::shared_ptr<PluginChannel> channelOver(const std::shared_ptr<FakePlugin>& fake)
{
    using Data = std::shared_ptr<FakePlugin>;
    return PluginChannel::adopt([fake](VeltraRegistrar* registrar) {
        const VeltraMethodHandler handler =
            [](void* data, const char* method, const VeltraValue* arguments, VeltraReply* reply) {
            (*static_cast<Data*>(data))->answer(method, veltra::copyOf(arguments), reply);
        };
        registrar->registerChannel(registrar, plugin_text::kChannel, handler, new Data(fake),
                                   [](void* data) { delete static_cast<Data*>(data); });
    });
}

} // namespace orvane::test
