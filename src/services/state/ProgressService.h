#pragma once

#include "async/Stream.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The kinds of long operation; the operator interface binds each status row to one.
enum class LoadingOperation { cardInitialization, pinVerification, invoiceSigning, auditExport };

// "cardInitialization", ...
std::string_view loadingOperationName(LoadingOperation kind);
// "LoadingOperation.cardInitialization", ...
std::string toString(LoadingOperation kind);

// One running operation.
struct ProgressOperation {
    std::string id;
    LoadingOperation kind = LoadingOperation::cardInitialization;
    std::string message;
    std::optional<double> fraction; // none until the first step
    bool operationFlag = false;
};

// One progress event: a start or step (active) or the final event of an operation.
struct ProgressUpdate {
    std::string operationId{};
    LoadingOperation kind = LoadingOperation::cardInitialization;
    std::optional<double> fraction{};
    std::string message{};
    bool isActive = true;
    bool operationFlag = false;
    bool success = true;
    std::optional<std::string> error{};

    bool operator==(const ProgressUpdate&) const = default;
};

namespace progress_text {
inline constexpr const char* kLogName = "ProgressService";
inline constexpr const char* kCompleted = "Completed";
inline constexpr const char* kFailed = "Failed";
} // namespace progress_text

// Tracks the long operations and broadcasts one event per start, step and end. No
// operation fails towards its caller; misuse (an unknown or duplicate id) is logged.
class ProgressService final {
public:
    ProgressService() = default;
    ProgressService(const ProgressService&) = delete;
    ProgressService& operator=(const ProgressService&) = delete;

    void startOperation(const std::string& id, LoadingOperation kind, const std::string& message,
                        bool operationFlag = false);
    // The fraction is clamped to 0..1.
    void updateProgress(const std::string& id, const std::string& message, double fraction);
    void completeOperation(const std::string& id, bool success, std::optional<std::string> message = std::nullopt);

    // Events emitted after a listener subscribed, delivered after the current loop task.
    Broadcast<ProgressUpdate>& updates() { return m_updates; }
    // The running operations, in the order they were started.
    const std::vector<ProgressOperation>& operations() const { return m_operations; }

    // Shutdown: closes the event stream and forgets every operation.
    void dispose();

private:
    ProgressOperation* find(const std::string& id);

    std::vector<ProgressOperation> m_operations;
    Broadcast<ProgressUpdate> m_updates;
};

} // namespace orvane
