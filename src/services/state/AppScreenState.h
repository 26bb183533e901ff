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

struct AppScreenStateChanges;

// Everything the operator interface shows. A value: every holder has its own copy, and a
// change always builds a new record (copyWith); the one shared part, the certificate
// information, is const.
struct AppScreenState {
    inline static constexpr const char* kDefaultServerStatus = "n/a";
    inline static constexpr int kDefaultPinAttempts = 5;

    bool isInitializing = false;
    std::vector<std::string> messages {};
    std::vector<std::string> readers {};
    std::optional<std::string> selectedReader {};
    bool isCardPresent = false;
    bool isPinEntered = false;
    bool isCardUnsupported = false;
    bool isConfigured = false;
    bool isInitialized = false;
    bool isAuditRequired = false;
    bool hasPermission = false;
    bool isServerRunning = false;
    std::string serverStatus = kDefaultServerStatus;
    int pinAttemptsCount = kDefaultPinAttempts;
    std::optional<std::string> seVersion {};
    CertificateInfoPtr seCertInfo {}; // compared by identity: CertificateInfo has no value equality
    std::optional<std::string> amount {};
    bool hasError = false;
    std::optional<std::string> errorMessage {};
    std::optional<LoadingOperation> loadingOperation {};
    std::optional<std::string> progressMessage {};
    std::optional<double> progress {};
    bool operationFlag = false;
    std::map<LoadingOperation, std::string> operationErrors {};

    // Every field by value, seCertInfo by pointer.
    bool operator==(const AppScreenState&) const = default;
    std::size_t hashValue() const;

    // The text form for log lines; the progress fields and operationErrors are not in it.
    std::string toString() const;

    // A new record with the given fields replaced.
    AppScreenState copyWith(const AppScreenStateChanges& changes) const;
};

// The fields a copy replaces. A field left empty keeps its value; for seCertInfo,
// loadingOperation, progressMessage and progress an inner none clears the field.
struct AppScreenStateChanges {
    std::optional<bool> isInitializing {};
    std::optional<std::vector<std::string>> messages {};
    std::optional<std::vector<std::string>> readers {};
    std::optional<std::string> selectedReader {};
    std::optional<bool> isCardPresent {};
    std::optional<bool> isPinEntered {};
    std::optional<bool> isCardUnsupported {};
    std::optional<bool> isConfigured {};
    std::optional<bool> isInitialized {};
    std::optional<bool> isAuditRequired {};
    std::optional<bool> hasPermission {};
    std::optional<bool> isServerRunning {};
    std::optional<std::string> serverStatus {};
    std::optional<int> pinAttemptsCount {};
    std::optional<std::string> seVersion {};
    std::optional<CertificateInfoPtr> seCertInfo {}; // a null pointer clears
    std::optional<std::string> amount {};
    std::optional<bool> hasError {};
    std::optional<std::string> errorMessage {};
    std::optional<std::optional<LoadingOperation>> loadingOperation {};
    std::optional<std::optional<std::string>> progressMessage {};
    std::optional<std::optional<double>> progress {};
    std::optional<bool> operationFlag {};
    std::optional<std::map<LoadingOperation, std::string>> operationErrors {};
};

} // namespace orvane

template <> struct std::hash<orvane::AppScreenState> {
    std::size_t operator()(const orvane::AppScreenState& state) const noexcept { return state.hashValue(); }
};
