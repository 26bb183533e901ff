#pragma once

#include "base/Json.h"
#include "services/errors/StackTrace.h"

#include <QString>

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QNetworkAccessManager;

namespace orvane {

// A small client of the Sentry protocol: captured exceptions are sent as events in an
// envelope to the configured service. Off when the address is empty or malformed; sending
// never blocks the caller and never fails towards it.
class CrashReporter final {
public:
    struct Options {
        std::string dsn; // https://<key>@<host>/<project>
        std::string environment;
        std::string release; // "orvane@" + version + "+" + build number
        std::string distribution;
    };
    // Decides whether an error's event is sent: false drops it.
    using EventFilter = std::function<bool(std::exception_ptr)>;

    static CrashReporter& instance();

    // Parses the address; a bad one leaves reporting off and says why in the result.
    std::optional<std::string> initialize(Options options);
    bool isEnabled() const { return m_enabled; }
    void setEventFilter(EventFilter filter) { m_filter = std::move(filter); }
    void setTag(const std::string& key, const std::string& value) { m_tags[key] = value; }
    void setContext(const std::string& key, const std::string& jsonObject) { m_contexts[key] = jsonObject; }

    void captureException(std::exception_ptr error, const std::string& stackTrace = {});
    // With the stack where it was caught: one frame each (address, file and its load
    // address, function where known), the program's own in-app.
    void captureException(std::exception_ptr error, const std::vector<StackFrame>& stack);
    // An event that carries a message instead of an exception.
    void captureMessage(const std::string& message, const std::string& level = "error");
    // Kept (the latest 100) and sent with the next events. Data is a JSON object.
    void addBreadcrumb(const std::string& type, const std::string& category, const Json& data);

    // The envelope text of one event (exposed for tests); `frames` in the service's order,
    // outermost first, may be empty.
    std::string buildEnvelope(const std::string& eventId, const std::string& type, const std::string& message,
                              const Json& frames) const;
    // The envelope of a message event.
    std::string buildMessageEnvelope(const std::string& eventId, const std::string& message,
                                     const std::string& level) const;
    static constexpr std::size_t kMaxBreadcrumbs = 100;
    QString envelopeUrl() const { return m_envelopeUrl; }
    QString authHeader() const;

private:
    CrashReporter() = default;

    Options m_options;
    bool m_enabled = false;
    QString m_envelopeUrl;
    std::string m_publicKey;
    EventFilter m_filter;
    std::map<std::string, std::string> m_tags;
    std::map<std::string, std::string> m_contexts;
    QNetworkAccessManager* m_network = nullptr;
    std::deque<Json> m_breadcrumbs;

    Json baseEvent(const std::string& eventId, const std::string& level) const;
    std::string envelopeOf(const std::string& eventId, const Json& event) const;
    void sendException(std::exception_ptr error, const Json& frames);
    void send(const std::string& envelope);
};

} // namespace orvane
