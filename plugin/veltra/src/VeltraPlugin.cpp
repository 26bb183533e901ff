/*
 * Answers the host's channel calls by turning C values into arguments for the card reader and the
 * HTTPS client, and their results back into values. DispatchCall picks a handler by method name
 * and wraps the host's reply object, which the handlers answer through. Handlers check their
 * arguments before starting card or network work, and turn an empty result from the client into an
 * error with its last error text. registerVeltraPlugin creates the plugin and hands it to the
 * registrar together with the function that deletes it.
 */
#include "VeltraPlugin.h"

#include "HttpReply.h"
#include "Secret.h"

#include "veltra/Value.h"

namespace veltra {

namespace {

bool hasForbiddenByte(std::string_view text)
{
    // The length 3 is needed for the NUL to count as one of the characters searched for.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A text argument counts only when its value is text; anything else is the empty text.
std::string_view textArgument(const VeltraValue* arguments, std::string_view key)
{
    return textOf(lookup(arguments, key)).value_or(std::string_view());
}

bool isMap(const VeltraValue* value)
{
    return value && value->type == VELTRA_VALUE_MAP;
}

// The text entries of "headers", or false when one holds CR, LF or NUL.
bool headersOf(const VeltraValue* arguments, std::map<std::string, std::string>& out)
{
    const VeltraValue* headers = lookup(arguments, "headers");
    // Headers are optional: a missing or non-map value leaves out empty and is no error.
    if (!isMap(headers))
        return true;
    for (std::size_t i = 0; i < headers->as.map.count; ++i) {
        const auto name = textOf(&headers->as.map.entries[i].key);
        const auto value = textOf(&headers->as.map.entries[i].value);
        // An entry whose name or value isn't text is passed over, and the rest still count.
        if (!name || !value)
            continue;
        if (hasForbiddenByte(*name) || hasForbiddenByte(*value))
            return false;
        // For a repeated name the last value wins. Names that differ only in case are separate
        // keys.
        out[std::string(*name)] = std::string(*value);
    }
    return true;
}

Value replyMap(const HttpReply& reply)
{
    Map headers;
    for (const auto& [name, value] : reply.headers)
        headers.push_back({Value(name), Value(value)});
    return Value(Map{{Value("statusCode"), Value(static_cast<std::int32_t>(reply.statusCode))},
                     {Value("headers"), Value(std::move(headers))},
                     {Value("body"), Value(reply.body)}});
}

} // namespace

// Sends at most one reply of the call; a second is dropped.
class VeltraPlugin::Reply {
public:
    explicit Reply(VeltraReply* reply) : m_reply(reply) {}
    bool sent() const { return m_sent; }
    void success(const Value& value)
    {
        if (take()) {
            // The view is a local that lives until the callback returns, so the pointer handed to
            // the host is backed for the whole call.
            const ValueView view(value);
            m_reply->success(m_reply, view.get());
        }
    }
    void error(const char* code, const std::string& message)
    {
        if (take())
            m_reply->error(m_reply, code, message.c_str(), nullptr);
    }
    void notImplemented()
    {
        if (take())
            m_reply->notImplemented(m_reply);
    }

private:
    bool take()
    {
        // A null reply pointer is treated like a reply already sent, so the callers of take never
        // dereference it.
        const bool first = !m_sent && m_reply;
        m_sent = true;
        return first;
    }
    VeltraReply* m_reply;
    bool m_sent = false;
};

// The client and the plugin's own reader share one PcscApi, which is why the pointer is copied
// into both and not moved into the first. Listing and testing readers go through the plugin's
// reader, token fetches through the client.
VeltraPlugin::VeltraPlugin(std::shared_ptr<PcscApi> pcsc)
    : client(std::make_unique<SmartCardSslClient>(pcsc)), reader(std::make_unique<SmartCardReader>(pcsc))
{
}

VeltraPlugin::~VeltraPlugin()
{
    reader.reset();
    client.reset();
}

void VeltraPlugin::DispatchCall(const char* method, const VeltraValue* arguments, VeltraReply* reply)
{
    Reply once(reply);
    // A null method becomes the empty name, matches no handler and is answered as not implemented.
    const std::string_view name = method ? method : "";
    // Arguments of another type become null. Fetching a token and sending a request refuse that,
    // while testing a connection makes no such check of its own.
    const VeltraValue* map = isMap(arguments) ? arguments : nullptr;
    try {
        if (name == "fetchToken")
            HandleFetchToken(map, once);
        else if (name == "listReaders")
            HandleListReaders(once);
        else if (name == "testConnection")
            HandleTestConnection(map, once);
        else if (name == "httpRequest")
            HandleHttpRequest(map, once);
        else
            once.notImplemented();
    } catch (const std::exception& e) {
        // Nothing may cross the C boundary but a reply.
        once.error(name == "httpRequest" ? channel_text::kNetworkError : channel_text::kSmartCardError,
                   std::string("Internal error: ") + e.what());
    }
}

void VeltraPlugin::HandleFetchToken(const VeltraValue* arguments, Reply& reply)
{
    using namespace channel_text;
    if (!arguments)
        return reply.error(kInvalidArguments, kNotAMap);
    const std::string url(textArgument(arguments, "url"));
    if (url.empty())
        return reply.error(kInvalidArguments, kUrlRequired);
    // The PIN is read straight from the caller's value into a buffer that is wiped.
    const SecretText pin(textArgument(arguments, "pin"));
    if (pin.empty())
        return reply.error(kInvalidArguments, kPinRequired);
    // May be empty, as the name is optional here; it is passed to the client as it is.
    const std::string readerName(textArgument(arguments, "readerName"));
    const std::string token = client->FetchToken(url, pin.view(), readerName);
    if (!token.empty())
        return reply.success(Value(token));
    // Read right after the failed call, since the client keeps a single error text. The fixed text
    // stands in when there is none.
    const std::string error = client->GetLastError();
    reply.error(kSmartCardError, error.empty() ? kUnknownFetchError : error);
}

void VeltraPlugin::HandleListReaders(Reply& reply)
{
    if (!reader->Init())
        return reply.error(channel_text::kSmartCardError, reader->GetLastError());
    List names;
    // With no reader found the answer is a success with an empty list, whereas the connection test
    // reports that case as an error.
    for (const std::string& name : reader->ListReaders())
        names.emplace_back(name);
    reply.success(Value(std::move(names)));
}

void VeltraPlugin::HandleTestConnection(const VeltraValue* arguments, Reply& reply)
{
    using namespace channel_text;
    if (!reader->Init())
        return reply.error(kSmartCardError, reader->GetLastError());
    std::string name(textArgument(arguments, "readerName"));
    // Without a given name the first listed reader is tested, and the reply carries the name that
    // was used.
    if (name.empty()) {
        const std::vector<std::string> names = reader->ListReaders();
        if (names.empty())
            return reply.error(kSmartCardError, kNoReaders);
        name = names.front();
    }
    if (!reader->Connect(name))
        return reply.error(kSmartCardError, reader->GetLastError());
    const std::string version = reader->GetSEVersion();
    // Comes before the version is checked, so that the connection is ended on the failure path as
    // well.
    reader->Disconnect();
    if (version.empty())
        return reply.error(kSmartCardError, reader->GetLastError());
    reply.success(Value(Map{
        {Value("readerName"), Value(name)}, {Value("seVersion"), Value(version)}, {Value("connected"), Value(true)}}));
}

void VeltraPlugin::HandleHttpRequest(const VeltraValue* arguments, Reply& reply)
{
    using namespace channel_text;
    if (!arguments)
        return reply.error(kInvalidArguments, kNotAMap);
    const auto givenMethod = textOf(lookup(arguments, "method"));
    // GET stands in only when there is no text value for the method, which textArgument could not
    // tell from an empty text.
    const std::string method(givenMethod.value_or("GET"));
    const std::string url(textArgument(arguments, "url"));
    if (url.empty())
        return reply.error(kInvalidArguments, kUrlRequired);
    // A line break in the method or a header could start a new line in the request's header part,
    // so such input is refused. The body is not searched and may hold these bytes.
    if (hasForbiddenByte(method))
        return reply.error(kInvalidArguments, kBadMethod);
    std::map<std::string, std::string> headers;
    if (!headersOf(arguments, headers))
        return reply.error(kInvalidArguments, kBadHeader);
    const std::string body(textArgument(arguments, "body"));
    const std::string raw = client->SimpleHttpsRequest(method, url, headers, body);
    // An empty raw reply is the client's only sign of failure.
    if (raw.empty()) {
        const std::string error = client->GetLastError();
        return reply.error(kNetworkError, error.empty() ? kEmptyResponse : error);
    }
    const SplitResult split = splitRawReply(raw);
    if (!split.ok)
        return reply.error(kNetworkError, split.error);
    // The status code isn't judged here: a reply that was split correctly reaches the caller as a
    // success, with its code in statusCode.
    reply.success(replyMap(split.reply));
}

void registerVeltraPlugin(VeltraRegistrar* registrar, std::shared_ptr<PcscApi> pcsc)
{
    // The version is compared before registerChannel is read, because a registrar of another
    // version may be laid out differently. On a mismatch nothing is registered.
    if (!registrar || registrar->abiVersion != VELTRA_REGISTRAR_ABI_VERSION || !registrar->registerChannel)
        return;
    VeltraPlugin* plugin = nullptr;
    try {
        plugin = new VeltraPlugin(std::move(pcsc));
    } catch (...) {
        // Keeps an exception from the constructor inside; the channel then stays unregistered.
        return;
    }
    // The lambdas capture nothing, so they convert to plain function pointers, and the plugin
    // travels as the data argument.
    auto handle = [](void* data, const char* method, const VeltraValue* arguments, VeltraReply* reply) {
        static_cast<VeltraPlugin*>(data)->DispatchCall(method, arguments, reply);
    };
    auto release = [](void* data) { delete static_cast<VeltraPlugin*>(data); };
    // From here the registrar holds the plugin, and release is what deletes it; this function must
    // not touch it afterwards.
    registrar->registerChannel(registrar, channel_text::kChannel, handle, plugin, release);
}

} // namespace veltra
