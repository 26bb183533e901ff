/*
 * Gives the screen state its hash and its log text, both built from small overloads chosen by
 * field type. hashValue feeds each field's hashOf result through combine in a fixed order, and
 * toString joins the text forms of the fields it names. A field added to the struct has to be
 * added to hashValue by hand, while the defaulted comparison picks it up on its own.
 */
#include "services/state/AppScreenState.h"

namespace orvane {

namespace {

constexpr const char* kNull = "null";

std::string text(bool value)
{
    return value ? "true" : "false";
}

std::string text(const std::optional<std::string>& value)
{
    return value ? *value : kNull;
}

// A list of a and b gives "[a, b]", an empty list "[]".
std::string text(const std::vector<std::string>& values)
{
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += values[i];
    }
    return out + "]";
}

std::string text(const CertificateInfoPtr& certificate)
{
    return certificate ? certificate->toString() : kNull;
}

// Mixing in the shifted seed makes order count, so swapped values generally give another hash.
// Seed 0 with value 0 gives the constant, not 0, so a field that hashes to 0 still moves the seed.
void combine(std::size_t& seed, std::size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
std::size_t hashOf(const T& value)
{
    return std::hash<T>{}(value);
}

template <typename T>
std::size_t hashOf(const std::optional<T>& value)
{
    // An empty optional has a fixed value; a filled one hashes like its content.
    return value ? hashOf(*value) : 0x51ed27;
}

template <typename T>
std::size_t hashOf(const std::vector<T>& values)
{
    std::size_t seed = values.size();
    for (const auto& v : values)
        combine(seed, hashOf(v));
    return seed;
}

// std::map iterates in key order, so equal maps hash alike whatever order their errors were added
// in.
std::size_t hashOf(const std::map<LoadingOperation, std::string>& values)
{
    std::size_t seed = values.size();
    for (const auto& [kind, message] : values) {
        combine(seed, hashOf(kind));
        combine(seed, hashOf(message));
    }
    return seed;
}

} // namespace

std::size_t AppScreenState::hashValue() const
{
    std::size_t seed = 0;
    // seCertInfo is hashed by its pointer, in step with operator==, because equal records must
    // have equal hashes.
    for (std::size_t h :
         {hashOf(isInitializing),  hashOf(messages),         hashOf(readers),           hashOf(selectedReader),
          hashOf(isCardPresent),   hashOf(isPinEntered),     hashOf(isCardUnsupported), hashOf(isConfigured),
          hashOf(isInitialized),   hashOf(isAuditRequired),  hashOf(hasPermission),     hashOf(isServerRunning),
          hashOf(serverStatus),    hashOf(pinAttemptsCount), hashOf(seVersion),         hashOf(seCertInfo),
          hashOf(amount),          hashOf(hasError),         hashOf(errorMessage),      hashOf(loadingOperation),
          hashOf(progressMessage), hashOf(progress),         hashOf(operationFlag),     hashOf(operationErrors)})
        combine(seed, h);
    return seed;
}

std::string AppScreenState::toString() const
{
    // readers goes first without a comma; add puts one before each later field.
    std::string out = "AppScreenState{readers: " + text(readers);
    const auto add = [&out](const char* name, const std::string& value) {
        out += std::string(", ") + name + ": " + value;
    };
    add("selectedReader", text(selectedReader));
    add("isCardPresent", text(isCardPresent));
    add("isPinEntered", text(isPinEntered));
    add("isCardUnsupported", text(isCardUnsupported));
    add("isInitialized", text(isInitialized));
    add("isConfigured", text(isConfigured));
    add("isInitializing", text(isInitializing));
    add("isAuditRequired", text(isAuditRequired));
    add("hasPermission", text(hasPermission));
    add("messages", text(messages));
    add("isServerRunning", text(isServerRunning));
    add("serverStatus", serverStatus);
    add("pinAttemptsCount", std::to_string(pinAttemptsCount));
    add("seVersion", text(seVersion));
    add("seCertInfo", text(seCertInfo));
    add("amount", text(amount));
    add("hasError", text(hasError));
    add("errorMessage", text(errorMessage));
    return out + "}";
}

} // namespace orvane
