#pragma once

#include "SmartCardSslClient.h"

#include "veltra/Registrar.h"

#include <memory>

namespace veltra {

// The channel's exact texts.
namespace channel_text {
inline constexpr const char* kChannel = "smart_card_ssl";
inline constexpr const char* kInvalidArguments = "INVALID_ARGUMENTS";
inline constexpr const char* kSmartCardError = "SMART_CARD_ERROR";
inline constexpr const char* kNetworkError = "NETWORK_ERROR";
inline constexpr const char* kNotAMap = "Arguments must be a map";
inline constexpr const char* kUrlRequired = "URL is required";
inline constexpr const char* kPinRequired = "PIN is required";
inline constexpr const char* kBadMethod = "Method must not contain CR, LF or NUL";
inline constexpr const char* kBadHeader = "Header names and values must not contain CR, LF or NUL";
inline constexpr const char* kUnknownFetchError = "Unknown error occurred during token fetch";
inline constexpr const char* kEmptyResponse = "HTTP request failed with empty response";
inline constexpr const char* kNoReaders = "No readers available";
} // namespace channel_text

// The plug-in object behind the channel "smart_card_ssl": every call is answered exactly
// once, synchronously, before DispatchCall returns.
class VeltraPlugin {
public:
    explicit VeltraPlugin(std::shared_ptr<PcscApi> pcsc = systemPcsc());
    ~VeltraPlugin();
    VeltraPlugin(const VeltraPlugin&) = delete;
    VeltraPlugin& operator=(const VeltraPlugin&) = delete;

    void DispatchCall(const char* method, const VeltraValue* arguments, VeltraReply* reply);

private:
    class Reply;
    void HandleFetchToken(const VeltraValue* arguments, Reply& reply);
    void HandleListReaders(Reply& reply);
    void HandleTestConnection(const VeltraValue* arguments, Reply& reply);
    void HandleHttpRequest(const VeltraValue* arguments, Reply& reply);

    // Destroyed in reverse: the reader first, then the client.
    std::unique_ptr<SmartCardSslClient> client;
    std::unique_ptr<SmartCardReader> reader;
};

// Registers a new plug-in over `pcsc` on `registrar` (the export passes pcsc-lite).
void registerVeltraPlugin(VeltraRegistrar* registrar, std::shared_ptr<PcscApi> pcsc);

} // namespace veltra
