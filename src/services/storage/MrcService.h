#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "base/DateTime.h"
#include "secure_element/Records.h"
#include "services/storage/SecureStorage.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class SecureStorageService;

// Registry prefixes (two digits, "-", four digits) and the functions of the MRC.
namespace mrc {
// For a card without environment code and for every code not listed below; it also
// begins every generated device serial.
inline constexpr const char* defaultMrcPrefix = "01-0001";
inline constexpr const char* environmentCode2MrcPrefix = "02-0001";
inline constexpr const char* sharedEnvironmentMrcPrefix = "03-0001";
// The MRC written into signed results.
inline constexpr const char* invoiceResultMrc = "04-0001";

inline constexpr const char* kDefaultMrcPrefix = defaultMrcPrefix;
inline constexpr const char* kInvoiceResultMrcPrefix = invoiceResultMrc;

struct EnvironmentPrefix {
    const char* code;
    const char* prefix;
};
// The environment codes with a prefix of their own, compared as exact texts.
inline constexpr std::array<EnvironmentPrefix, 5> mrcPrefixByEnvironmentCode{{
    {"2", environmentCode2MrcPrefix},
    {"6", sharedEnvironmentMrcPrefix},
    {"7", sharedEnvironmentMrcPrefix},
    {"11", sharedEnvironmentMrcPrefix},
    {"12", sharedEnvironmentMrcPrefix},
}};

inline constexpr const char* kSerialAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr std::size_t kSerialSuffixLength = 13;
inline constexpr const char* kSerialContext = "MrcService.deviceSerial";
inline constexpr const char* kSerialInMemoryOnly
    = "The device serial could not be kept in the secure store; it holds for this run only and the MRC "
      "will change at the next start: ";

// The second component of the first extension's OID after the TaxCore arc is removed
// (for ...49952.4.2.6 the code is "2"). Throws FormatError when the certificate has no
// extension or that OID has fewer than two components.
std::string environmentCodeFromCertificate(const CertificateInfo& certificate);
std::string mrcPrefixForEnvironment(const std::optional<std::string>& code);
// True when the text split at "-" gives three or more parts.
bool hasThreeMrcParts(const std::string& text);
// The serial itself when it already has three parts, else prefix + "-" + serial.
std::string mrcFromSerial(const std::string& serial, const std::string& prefix);
// 13 characters drawn uniformly from kSerialAlphabet with the secure random source;
// throws when the source fails.
std::string randomDeviceSuffix();
// defaultMrcPrefix + "-" + the clock's milliseconds since the epoch.
std::string fallbackDeviceSerial(const Clock& clock);
} // namespace mrc

// The installation's MRC: a registry prefix and the device serial, generated once and
// kept in the secure store under "device_serial_number".
class MrcService final {
public:
    // Gives the secure-storage façade; by default the one of the service registry.
    using StorageLookup = std::function<std::shared_ptr<SecureStorageService>()>;

    explicit MrcService(std::shared_ptr<Scheduler> scheduler, StorageLookup storage = registryStorage(),
                        FailureReporter report = errorHandlerReporter());

    static StorageLookup registryStorage();

    // The device serial; never fails. The first load is single-flight: calls made while
    // it runs wait for it, so only one serial is ever generated and saved. When the store
    // cannot keep a serial, a fallback is kept in memory for this service's life and the
    // failure is reported.
    Task<std::string> deviceSerial();
    // The MRC for the card's environment code (none without a configured card).
    Task<std::string> getMrc(std::optional<std::string> environmentCode);

private:
    struct State;
    static Task<std::string> loadSerial(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace orvane
