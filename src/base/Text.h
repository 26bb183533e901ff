#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// Length of a UTF-8 text in UTF-16 code units: the unit every text limit of the product
// is counted in (a character outside the Basic Multilingual Plane counts two).
std::size_t utf16Length(std::string_view utf8);

std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);
// Removes leading and trailing white space (Unicode white space included).
std::string trimmed(std::string_view text);
// Unicode-aware upper and lower case.
std::string toUpperUnicode(std::string_view text);
std::string toLowerUnicode(std::string_view text);

// Whole-text match of a regular expression (QRegularExpression: safe on long input).
bool matchesWhole(std::string_view text, std::string_view pattern);

} // namespace orvane
