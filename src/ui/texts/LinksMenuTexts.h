#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts::links {

inline constexpr Text kTooltip{"Links", "Linkovi"};
inline constexpr Text kDocumentation{"Documentation", "Dokumentacija"};
inline constexpr Text kWebsite{"Website", "Veb sajt"};
inline constexpr Text kApiDocs{"API Docs", "API Dokumentacija"};

inline constexpr const char* kApiDocsValue = "api_docs";
inline constexpr const char* kDocsPath = "/docs";
// The local server's own port whatever the port setting is: the address the operator knows.
inline constexpr const char* kFallbackApiDocs = "http://localhost:8080/docs";
inline constexpr const char* kNoServerUrlLog = "Could not get server URL, using localhost: ";
inline constexpr const char* kOpenFailedLog = "Could not open URL ";
inline constexpr const char* kNotOpened = "no application took the address";

} // namespace orvane::ui::texts::links
