#pragma once

#include <string>
#include <string_view>

namespace veltra {

struct ParsedUrl {
    std::string host;
    int port = 443;
    std::string path = "/";
};

// "http(s)://host[:port][/path]" as a whole, the scheme in any case (both go over TLS, both
// default to 443). No match, a port beyond 32 bits, or CR, LF or NUL anywhere (they would
// reach the request line and the Host line): false.
bool ParseUrlSimple(std::string_view url, ParsedUrl& out);

} // namespace veltra
