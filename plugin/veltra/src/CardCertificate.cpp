/*
 * Extracts a DER certificate from the object read off the card. ParseCertificateToDer cuts the
 * header and prefix and passes the rest to DecompressCertificate, which returns DER unchanged or
 * inflates it through an Inflater, 4096 bytes at a time. The size limit is tested after each
 * chunk, so memory stays bounded however far the data would expand. Inflated output is accepted
 * only if it begins with 0x30.
 */
#include "CardCertificate.h"

#include <zlib.h>

namespace veltra {

namespace {

constexpr std::size_t kChunk = 4096;
constexpr int kZlibOrGzip = 47; // 15 + 32: the wrapper is recognised
constexpr int kRawDeflate = -15;

class Inflater {
public:
    // Keeps a pointer into `data`, which must outlive this object. The cast is there because zlib
    // declares its input pointer non-const; inflate does not write through it.
    explicit Inflater(const Bytes& data)
    {
        m_stream.next_in = const_cast<Bytef*>(data.data());
        m_stream.avail_in = static_cast<uInt>(data.size());
    }
    ~Inflater()
    {
        if (m_started)
            inflateEnd(&m_stream);
    }
    // A copy would call inflateEnd a second time on the same zlib state.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool start(int windowBits)
    {
        // A failed start leaves m_started false, so start may be tried again with other window
        // bits and the destructor has nothing to end.
        m_started = inflateInit2(&m_stream, windowBits) == Z_OK;
        return m_started;
    }
    // One call with a 4096-byte buffer; what it produced goes to `produced`.
    int step(Bytes& produced)
    {
        produced.resize(kChunk);
        m_stream.next_out = produced.data();
        m_stream.avail_out = static_cast<uInt>(kChunk);
        const int result = inflate(&m_stream, Z_NO_FLUSH);
        // Cut down to what was written; a result below 4096 bytes tells the loops that no more
        // output is ready.
        produced.resize(kChunk - m_stream.avail_out);
        return result;
    }

private:
    z_stream m_stream{};
    bool m_started = false;
};

bool isHardError(int result)
{
    // Z_BUF_ERROR is left out: it means no progress was possible, and the short chunk that comes
    // with it ends the loops.
    return result == Z_STREAM_ERROR || result == Z_DATA_ERROR || result == Z_MEM_ERROR || result == Z_NEED_DICT;
}

bool isDer(const Bytes& out)
{
    return !out.empty() && out[0] == 0x30;
}

// The data inflated from its start as raw deflate, after a wrapped stream failed at once.
Bytes inflateRaw(const Bytes& data)
{
    Inflater raw(data);
    if (!raw.start(kRawDeflate))
        return {};
    Bytes out;
    Bytes produced;
    for (;;) {
        const int result = raw.step(produced);
        // Unlike in the wrapped pass, output that arrives together with a data error is kept, and
        // the 0x30 test decides.
        if (result != Z_STREAM_ERROR)
            out.insert(out.end(), produced.begin(), produced.end());
        if (out.size() > kMaxCertificateSize)
            return {};
        if (produced.size() < kChunk || result == Z_STREAM_END || result == Z_STREAM_ERROR)
            break;
    }
    return isDer(out) ? out : Bytes{};
}

} // namespace

Bytes DecompressCertificate(const Bytes& data)
{
    if (isDer(data))
        return data;
    Inflater stream(data);
    if (!stream.start(kZlibOrGzip) && !stream.start(kRawDeflate))
        return {};
    Bytes out;
    out.reserve(std::min(data.size() * 10, kMaxCertificateSize));
    Bytes produced;
    for (;;) {
        const int result = stream.step(produced);
        // `out` is empty here only when the very first call failed; after a full chunk the stream
        // was recognised, and a raw retry would make no sense.
        if (isHardError(result))
            return out.empty() ? inflateRaw(data) : Bytes{};
        out.insert(out.end(), produced.begin(), produced.end());
        if (out.size() > kMaxCertificateSize)
            return {};
        if (produced.size() < kChunk)
            break;
    }
    return isDer(out) ? out : Bytes{};
}

Bytes ParseCertificateToDer(const Bytes& object, std::string& last_error)
{
    Bytes value;
    if (object.size() > 2) {
        // Two tag bytes and one length byte. With the high bit set, the low seven bits count
        // further length bytes: 0x82 makes the header 3 + 2 = 5 bytes. The length itself is not
        // read; the value runs to the end of the object.
        std::size_t header = 3;
        if (object[2] & 0x80)
            header += object[2] & 0x7F;
        if (header < object.size())
            value.assign(object.begin() + long(header), object.end());
    }
    if (value.empty()) {
        last_error = certificate_text::kNoHeader;
        return {};
    }
    if (value.size() <= 4) {
        last_error = certificate_text::kTooShort;
        return {};
    }
    Bytes der = DecompressCertificate(Bytes(value.begin() + 4, value.end()));
    if (der.empty())
        last_error = certificate_text::kDecompressFailed;
    return der;
}

} // namespace veltra
