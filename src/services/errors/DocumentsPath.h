#pragma once

#include <QString>

#include <optional>

namespace orvane {

// The application documents folder (the platform's documents location, such as
// ~/Documents), asked from the platform on the first call and kept; created when missing.
// The error log lives under it.
QString documentsPath();

// Replaces the platform's folder (tests, or a composition root that runs as a service
// without a home folder); none returns to the platform's folder at the next call.
void setDocumentsPathOverride(std::optional<QString> path);

} // namespace orvane
