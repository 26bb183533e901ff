#pragma once

#include "secure_element/Records.h"

#include <string_view>

namespace orvane {

namespace pin_text {
inline constexpr const char* kDigitsOnly = "Provided value must consist only of digits.";
} // namespace pin_text

// Whether the applet version text ("3.2.5": major, minor, patch) is 3.minor.patch or later
// within major 3, or any major above 3. A text without three numbers is never at least.
bool isVersionAtLeast(std::string_view appletVersion, int minor, int patch);
bool isVersionAtLeast(const SecureElementInfo& info, int minor, int patch);

// Applet 3.1.1 or later answers the remaining-PIN-tries query.
bool supportsPinAttemptsQuery(std::string_view appletVersion);
bool supportsPinAttemptsQuery(const SecureElementInfo& info);

// The PIN's bytes for the verify command, one per digit in the order typed, after trimming
// white space: the digit's character code on applets 3.2.2 to 3.2.8, its value on every
// other. ArgumentError with pin_text::kDigitsOnly for an empty or non-digit PIN.
Bytes pinToBytes(std::string_view appletVersion, std::string_view pin);
Bytes pinToBytes(const SecureElementInfo& info, std::string_view pin);

} // namespace orvane
