#pragma once

// The program's side of the registrar, header-only: loads a plug-in library with dlopen,
// registers its channels and makes calls with owned C++ values. One call at a time; the
// caller picks the thread (a worker: a call blocks for its card and network work).
#include "veltra/Registrar.h"
#include "veltra/Value.h"

#include <dlfcn.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

namespace veltra {

struct CallResult {
    enum class Kind { success, error, notImplemented, noReply };
    Kind kind = Kind::noReply;
    Value value; // success
    std::string code;
    std::string message;
    Value details;
    int replies = 0; // how many times the plug-in answered (exactly 1 when it keeps its contract)
};

class PluginHost {
public:
    PluginHost() = default;
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;
    ~PluginHost() { unload(); }

    // dlopens `path` and runs its registration; false with the reason in `error`.
    bool load(const std::string& path, std::string* error = nullptr)
    {
        unload();
        m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_library)
            return fail(error, dlerror());
        auto reg = reinterpret_cast<VeltraRegisterFunction>(dlsym(m_library, VELTRA_REGISTER_SYMBOL));
        if (!reg)
            return fail(error, "the library does not export " VELTRA_REGISTER_SYMBOL);
        VeltraRegistrar registrar{VELTRA_REGISTRAR_ABI_VERSION, this, &PluginHost::registerChannel};
        reg(&registrar);
        return true;
    }

    // Runs a registration without a library (a plug-in linked in, as tests do).
    void adopt(const std::function<void(VeltraRegistrar*)>& registration)
    {
        VeltraRegistrar registrar{VELTRA_REGISTRAR_ABI_VERSION, this, &PluginHost::registerChannel};
        registration(&registrar);
    }

    bool hasChannel(const std::string& name) const { return m_channels.count(name) != 0; }

    // Releases every channel's data, then closes the library.
    void unload()
    {
        for (auto& [name, channel] : m_channels)
            if (channel.release)
                channel.release(channel.data);
        m_channels.clear();
        if (m_library)
            dlclose(m_library);
        m_library = nullptr;
    }

    // A call with `arguments` (absent: none); what the plug-in answered.
    CallResult call(const std::string& channel, const std::string& method, const Value* arguments = nullptr)
    {
        CallResult result;
        const auto found = m_channels.find(channel);
        if (found == m_channels.end())
            return result;
        VeltraReply reply{&result, &PluginHost::onSuccess, &PluginHost::onError, &PluginHost::onNotImplemented};
        if (arguments) {
            const ValueView view(*arguments);
            found->second.handler(found->second.data, method.c_str(), view.get(), &reply);
        } else {
            found->second.handler(found->second.data, method.c_str(), nullptr, &reply);
        }
        return result;
    }

private:
    struct Channel {
        VeltraMethodHandler handler = nullptr;
        void* data = nullptr;
        void (*release)(void*) = nullptr;
    };

    static bool fail(std::string* error, const char* text)
    {
        if (error)
            *error = text ? text : "dlopen failed";
        return false;
    }

    static int registerChannel(VeltraRegistrar* registrar, const char* name, VeltraMethodHandler handler, void* data,
                               void (*release)(void*))
    {
        auto* host = static_cast<PluginHost*>(registrar->context);
        if (!name || !handler || host->m_channels.count(name)) {
            if (release)
                release(data);
            return -1;
        }
        host->m_channels[name] = Channel{handler, data, release};
        return 0;
    }

    static CallResult& resultOf(VeltraReply* reply) { return *static_cast<CallResult*>(reply->context); }

    static void onSuccess(VeltraReply* reply, const VeltraValue* value)
    {
        CallResult& result = resultOf(reply);
        if (++result.replies == 1) {
            result.kind = CallResult::Kind::success;
            result.value = copyOf(value);
        }
    }

    static void onError(VeltraReply* reply, const char* code, const char* message, const VeltraValue* details)
    {
        CallResult& result = resultOf(reply);
        if (++result.replies == 1) {
            result.kind = CallResult::Kind::error;
            result.code = code ? code : "";
            result.message = message ? message : "";
            result.details = copyOf(details);
        }
    }

    static void onNotImplemented(VeltraReply* reply)
    {
        CallResult& result = resultOf(reply);
        if (++result.replies == 1)
            result.kind = CallResult::Kind::notImplemented;
    }

    void* m_library = nullptr;
    std::map<std::string, Channel> m_channels;
};

} // namespace veltra
