#pragma once

#include "secure_element/Records.h"
#include "services/state/ProgressService.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

using CertificateInfoPtr = std::shared_ptr<const CertificateInfo>;

// Everything the operator interface shows. A value: every holder has its own copy, and a
// change always builds a new record (AppStateManager merges the changes into one); the
// one shared part, the certificate information, is const.
struct AppScreenState {
    inline static constexpr const char* kDefaultServerStatus = "n/a";
    inline static constexpr int kDefaultPinAttempts = 5;

    bool isInitializing = false;
    std::vector<std::string> messages{};
    std::vector<std::string> readers{};
    std::optional<std::string> selectedReader{};
    bool isCardPresent = false;
    bool isPinEntered = false;
    bool isCardUnsupported = false;
    bool isConfigured = false;
    bool isInitialized = false;
    bool isAuditRequired = false; // the card's signed sum is above 0 (not EnvService's audit flag)
    bool hasPermission = false;
    bool isServerRunning = false;
    std::string serverStatus = kDefaultServerStatus;
    int pinAttemptsCount = kDefaultPinAttempts;
    std::optional<std::string> seVersion{};
    CertificateInfoPtr seCertInfo{}; // compared by identity: CertificateInfo has no value equality
    std::optional<std::string> amount{};
    bool hasError = false;
    std::optional<std::string> errorMessage{};
    std::optional<LoadingOperation> loadingOperation{};
    std::optional<std::string> progressMessage{};
    std::optional<double> progress{};
    bool operationFlag = false;
    std::map<LoadingOperation, std::string> operationErrors{};

    // Every field by value, seCertInfo by pointer.
    bool operator==(const AppScreenState&) const = default;
    std::size_t hashValue() const;

    // The text form for log lines; the progress fields and operationErrors are not in it.
    std::string toString() const;
};

} // namespace orvane

template <>
struct std::hash<orvane::AppScreenState> {
    std::size_t operator()(const orvane::AppScreenState& state) const noexcept { return state.hashValue(); }
};
