#pragma once

#include "async/Async.h"
#include "base/Json.h"
#include "card/SecureElementService.h"
#include "fiscal/StatusInfo.h"
#include "http/Handler.h"
#include "http/HttpMessage.h"
#include "server/Router.h"
#include "server/StatusCollector.h"
#include "services/env/EnvService.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class PinEntry;

namespace status_text {
inline constexpr const char* kCategory = "INITIALIZATION_ERROR";
inline constexpr const char* kVerifyPinContext = "StatusController.verifyPin";
inline constexpr const char* kSendPinContext = "StatusController.sendPin";
inline constexpr const char* kStatusContext = "StatusController.getStatus";
inline constexpr const char* kAttentionContext = "StatusController.getAttention";
inline constexpr const char* kParametersContext = "StatusController.getEnvironmentParameters";
inline constexpr const char* kPinFailedPrefix = "PIN verification failed (";
inline constexpr const char* kInvalidPinFormat = "Invalid PIN format (must be exactly 4 ASCII digits 0-9)";
} // namespace status_text

// The text form of a value in a POS body: a text itself, none for null, anything else its
// JSON text (a PIN sent as the number 4711 is "4711").
std::optional<std::string> valueTextOf(const Json& value);
// Exactly four ASCII digits.
bool isFourDigitPin(const std::string& pin);

// How long a collected status record is answered again while nothing it is made of changed.
inline constexpr std::chrono::milliseconds kKnownStatusFor{1000};

// The PIN, status, attention and environment-parameter routes of the current API.
class StatusController final : public std::enable_shared_from_this<StatusController> {
public:
    struct Collaborators {
        std::function<std::shared_ptr<EnvService>()> env;
        std::function<std::shared_ptr<SecureElementService>()> secureElement;
        std::function<std::shared_ptr<PinEntry>()> pinEntry;
        // InvoiceService::storageFault; empty: none.
        std::function<std::optional<ResponseCode>()> storageFault;
    };

    explicit StatusController(Collaborators collaborators) : m_deps(std::move(collaborators)) {}

    Task<http::Response> verifyPin(const http::Request& request);
    Task<http::Response> getStatus(const http::Request& request);
    Task<http::Response> getAttention(const http::Request& request);
    Task<http::Response> getEnvironmentParameters(const http::Request& request);

    // POST "/pin", GET "/status", "/attention", "/environment-parameters".
    std::shared_ptr<const Router> router();

    // The status record for one POS request; the card is not read for a client that has gone.
    static Task<StatusInfo> collectStatus(const Collaborators& deps, const http::Request& request);

private:
    // What the services' status record is made of, apart from the data files, the free
    // space and the clock; none while the card's last invoice is not known (the record then
    // needs a card read).
    struct AnswerKey {
        const void* env = nullptr;
        const void* secureElement = nullptr;
        StatusCollector::Key state;
        bool pin = false;
        KnownLastInvoice lastInvoice;
        bool operator==(const AnswerKey&) const = default;
    };
    std::optional<AnswerKey> answerKey() const;

    Task<http::Response> answerPin(std::string pin, bool asJson);
    // The status answer's text. The record changes far less often than it is polled, so the
    // text of the last one is kept, split around its time, and only the time is new when
    // nothing else changed. `key` is the state the record was collected from.
    std::string statusText(StatusInfo status, const std::optional<AnswerKey>& key);
    // The kept text with the time of now, while the services' state is the one it was
    // collected from and the collection is younger than kKnownStatusFor (which bounds how
    // long a change of a file, the free space or the tax rates in force goes unseen).
    std::optional<std::string> knownStatusText() const;
    std::string withTime(const std::string& time) const;

    struct RenderedStatus {
        StatusInfo timeless; // the record with an empty sdcDateTime
        std::string head;    // the text up to the time's value
        std::string tail;    // the text after it
        std::optional<AnswerKey> key;
        std::chrono::steady_clock::time_point collectedAt;
    };

    Collaborators m_deps;
    std::optional<RenderedStatus> m_rendered;
};

} // namespace orvane
