/*
 * Builds an MRC from an environment's prefix and the device serial. getMrc picks the prefix from
 * the environment code and takes the serial from deviceSerial, which loads it once and then
 * answers from State. loadSerial reads secure storage, or generates and saves a serial when none
 * is stored; if storage fails, it falls back to a time-based serial held only in memory and
 * reports the failure.
 */
#include "services/storage/MrcService.h"

#include "base/Random.h"

#include "base/Errors.h"
#include "services/errors/ErrorHandler.h"
#include "services/registry/ServiceRegistry.h"
#include "services/storage/SecureStorageService.h"

#include <QDebug>

#include <algorithm>
#include <string_view>
#include <vector>

namespace orvane {

using namespace mrc;

// ---- functions of the MRC ------------------------------------------------------------

std::string mrc::environmentCodeFromCertificate(const CertificateInfo& certificate)
{
    if (certificate.extensions.empty())
        throw FormatError("The certificate has no TaxCore extension");
    std::string rest = certificate.extensions.front().oid;
    const std::string arc = std::string(kTaxCoreArc) + ".";
    // The search resumes at the same position because the erase moves the remaining text there.
    // With the arc written as A, "A.7.3.5" leaves "7.3.5", whose second part, "3", is the code.
    for (auto at = rest.find(arc); at != std::string::npos; at = rest.find(arc, at))
        rest.erase(at, arc.size());
    std::vector<std::string_view> parts;
    // The parts are views into rest, which must stay unchanged from here on; the result is copied
    // out.
    std::string_view view(rest);
    for (auto dot = view.find('.'); dot != std::string_view::npos; dot = view.find('.')) {
        parts.push_back(view.substr(0, dot));
        view.remove_prefix(dot + 1);
    }
    parts.push_back(view);
    if (parts.size() < 2)
        throw FormatError("The certificate's OID " + certificate.extensions.front().oid + " names no environment");
    return std::string(parts[1]);
}

std::string mrc::mrcPrefixForEnvironment(const std::optional<std::string>& code)
{
    if (code)
        for (const auto& entry : mrcPrefixByEnvironmentCode)
            if (*code == entry.code)
                return entry.prefix;
    // An absent code and an unlisted one both get the default prefix.
    return defaultMrcPrefix;
}

bool mrc::hasThreeMrcParts(const std::string& text)
{
    return std::count(text.begin(), text.end(), '-') >= 2;
}

std::string mrc::mrcFromSerial(const std::string& serial, const std::string& prefix)
{
    // With the prefix "A-B", the serial "C" becomes "A-B-C"; a serial "X-Y-Z" already has two
    // hyphens and keeps its own prefix.
    return hasThreeMrcParts(serial) ? serial : prefix + "-" + serial;
}

std::string mrc::randomDeviceSuffix()
{
    return secureRandomText(kSerialAlphabet, kSerialSuffixLength);
}

std::string mrc::fallbackDeviceSerial(const Clock& clock)
{
    // Division truncates toward zero, so a negative remainder takes off one more: -1500 micros
    // give -1 - 1 = -2 millis.
    const std::int64_t micros = clock.nowUtc().epochMicros();
    // Rounded down, also before 1970.
    const std::int64_t millis = micros / 1000 - (micros % 1000 < 0 ? 1 : 0);
    return std::string(defaultMrcPrefix) + "-" + std::to_string(millis);
}

// ---- MrcService ------------------------------------------------------------------------------

struct MrcService::State {
    std::shared_ptr<Scheduler> scheduler;
    StorageLookup storage;
    FailureReporter report;
    // Empty means not loaded yet.
    std::string cached;
    SingleFlight flight;
};

MrcService::MrcService(std::shared_ptr<Scheduler> scheduler, StorageLookup storage, FailureReporter report)
    : m_state(std::make_shared<State>())
{
    m_state->scheduler = std::move(scheduler);
    m_state->storage = std::move(storage);
    m_state->report = std::move(report);
}

MrcService::StorageLookup MrcService::registryStorage()
{
    // The lookup runs when a serial is loaded, not at construction, so the storage service may be
    // registered later than this one is created.
    return [] { return ServiceRegistry::instance().get<SecureStorageService>(); };
}

// co_return of a member copies explicitly: QCoro moves from a non-const lvalue.
Task<std::string> MrcService::deviceSerial()
{
    // The copy keeps State alive across the suspensions below, even if the service is destroyed
    // meanwhile.
    const auto state = m_state;
    // Rechecked after each wake-up, since a load may have ended without a serial or another waiter
    // may have begun the next one.
    while (state->cached.empty() && state->flight.running())
        co_await state->flight.wait();
    if (!state->cached.empty())
        co_return std::string(state->cached);
    // Nothing suspends between the check above and begin, so callers on one event loop cannot both
    // start a load.
    const auto guard = state->flight.begin();
    co_return co_await loadSerial(state);
}

Task<std::string> MrcService::loadSerial(std::shared_ptr<State> state)
{
    std::optional<std::string> failure;
    try {
        const auto service = state->storage();
        if (!service)
            throw std::runtime_error("no secure storage service");
        const auto stored = co_await service->loadDeviceSerial();
        // An empty stored text counts as none; caching it would look like "not loaded".
        if (stored && !stored->empty()) {
            state->cached = *stored;
            co_return std::string(state->cached);
        }
        const std::string serial = std::string(defaultMrcPrefix) + "-" + randomDeviceSuffix();
        co_await service->saveDeviceSerial(serial);
        // Cached only after the save succeeded, so a generated serial is never handed out unsaved.
        state->cached = serial;
        co_return std::string(state->cached);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    // A generated serial whose save failed is dropped; the fallback then holds until the
    // service is created again.
    if (state->cached.empty()) {
        // Set before reporting, so a reporter that throws cannot cost the caller the serial.
        // failure always holds a text here, because both successful paths have returned.
        state->cached = fallbackDeviceSerial(state->scheduler->clock());
        try {
            state->report(kSerialInMemoryOnly + *failure, category::kInternal, kSerialContext);
        } catch (...) {
            qCritical().noquote() << QString::fromStdString(kSerialInMemoryOnly + *failure);
        }
    }
    co_return std::string(state->cached);
}

Task<std::string> MrcService::getMrc(std::optional<std::string> environmentCode)
{
    const std::string prefix = mrcPrefixForEnvironment(environmentCode);
    const std::string serial = co_await deviceSerial();
    co_return mrcFromSerial(serial, prefix);
}

} // namespace orvane
