/*
 * Splits an http or https address into host, port and path by cutting it from left to right,
 * without decoding anything. The results are stored only after the checks have passed, so a
 * refused address leaves the caller's ParsedUrl as it was.
 */
#include "Url.h"

#include <charconv>
#include <limits>

namespace veltra {

namespace {

// The prefix must be given in lower case, since only the text is folded.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

bool allDigits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

bool ParseUrlSimple(std::string_view url, ParsedUrl& out)
{
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    if (url.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return false;
    std::string_view rest;
    if (startsWithIgnoringCase(url, "https://"))
        rest = url.substr(8);
    else if (startsWithIgnoringCase(url, "http://"))
        rest = url.substr(7);
    else
        return false;
    const std::size_t hostEnd = rest.find_first_of(":/");
    const std::string_view host = rest.substr(0, hostEnd);
    if (host.empty())
        return false;
    rest = hostEnd == std::string_view::npos ? std::string_view() : rest.substr(hostEnd);
    int port = 443;
    if (!rest.empty() && rest[0] == ':') {
        const std::size_t portEnd = rest.find('/');
        const std::string_view digits = rest.substr(1, portEnd == std::string_view::npos ? rest.npos : portEnd - 1);
        // Refuses "host:/" with its empty port, and a minus sign, which from_chars would accept.
        if (!allDigits(digits))
            return false;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (error != std::errc() || end != digits.data() + digits.size())
            return false;
        rest = portEnd == std::string_view::npos ? std::string_view() : rest.substr(portEnd);
    }
    out.host = std::string(host);
    out.port = port;
    out.path = rest.empty() ? "/" : std::string(rest);
    return true;
}

} // namespace veltra
