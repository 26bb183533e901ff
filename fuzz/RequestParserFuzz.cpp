// libFuzzer target: outside bytes into the request parser, whole and in two pieces. Both
// ways must give the same requests. The parser may notice a malformed start line only when
// more of the header has come (or the header limit is reached: 431 where a whole feed says
// 400), so a split feed may refuse later than a whole one, never where it accepts.
#include "http/RequestParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

struct Result {
    std::size_t requests = 0;
    std::size_t bodyBytes = 0;
    int error = 0;
};

Result parse(std::string_view first, std::string_view second)
{
    orvane::http::ParserLimits limits;
    limits.body = 4096;
    limits.header = 2048;
    orvane::http::RequestParser parser(limits);
    Result result;
    for (const auto piece : {first, second}) {
        auto outcome = parser.feed(piece);
        result.requests += outcome.requests.size();
        for (const auto& request : outcome.requests)
            result.bodyBytes += request.body.size();
        if (outcome.errorStatus != 0)
            result.error = outcome.errorStatus;
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Result whole = parse(input, {});
    const std::size_t cut = size == 0 ? 0 : data[0] % size;
    const Result split = parse(input.substr(0, cut), input.substr(cut));
    if (whole.requests != split.requests || whole.bodyBytes != split.bodyBytes
        || (split.error != 0 && whole.error == 0))
        std::abort();
    return 0;
}
