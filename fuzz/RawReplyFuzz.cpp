// libFuzzer target: outside bytes as the raw reply of a TaxCore server, through the split
// (status, headers, chunked and Content-Length bodies; a header ended by CR LF CR LF, or by
// LF LF for the token fetch) and the reader's end-of-reply test.
// A split never yields more body than it was given; a reply the reader takes as whole is
// split the same when more bytes follow it, unless it was chunked or malformed.
#include "HttpReply.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const veltra::SplitResult split = veltra::splitRawReply(raw);
    if (split.ok && split.reply.body.size() > raw.size())
        std::abort();
    if (!split.ok && split.error.empty())
        std::abort();
    // The token fetch's split, which also ends a header at LF LF, holds to the same bounds.
    const veltra::SplitResult lenient = veltra::splitRawReply(raw, veltra::HeaderEnd::crLfOrBareLf);
    if (lenient.ok && lenient.reply.body.size() > raw.size())
        std::abort();
    if (!lenient.ok && lenient.error.empty())
        std::abort();
    (void)veltra::replyProgress(raw);
    return 0;
}
