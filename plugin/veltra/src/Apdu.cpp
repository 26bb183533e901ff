/*
 * Builds the command APDUs for the card and reads the status word that ends its answers. The
 * builders and tests keep no state: bytes go in, and a Command, a flag or text comes out. The SW2
 * found by HasMoreData fits BuildGetResponse, and the one found by IsWrongLength fits
 * Command::withLe. The version answer runs through FormatSeVersion and then ParseSeVersion, and
 * isAtLeast311 picks the applet bytes from the result.
 */
#include "Apdu.h"

#include <openssl/crypto.h>

#include <charconv>

namespace veltra {

namespace {

constexpr std::size_t kPieceSize = 250;

// Needs at least two bytes, since the index would wrap below that; the callers test the size
// first.
std::uint8_t sw1(const Bytes& r)
{
    return r[r.size() - 2];
}

Bytes pso(std::uint8_t cla, const Bytes& piece, bool withLe)
{
    // The length goes out as a single byte, so a piece must stay within 255 bytes; an empty piece
    // gets no length byte at all.
    Bytes out{cla, 0x2A, 0x9E, 0x9A};
    if (!piece.empty()) {
        out.push_back(static_cast<std::uint8_t>(piece.size()));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    if (withLe)
        out.push_back(0x00);
    return out;
}

std::int32_t bigEndian32(const Bytes& data, std::size_t offset)
{
    // Shifting is done unsigned so that a high top bit cannot overflow a signed value: 00 00 01 02
    // gives 258, FF FF FF FF gives -1.
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | data[offset + i];
    return static_cast<std::int32_t>(value);
}

} // namespace

Command::~Command()
{
    // OPENSSL_cleanse is used because an ordinary fill just before the memory is freed may be
    // optimised away. A moved-from command has an empty vector, so the bytes are wiped by their
    // last holder.
    if (m_secret && !m_bytes.empty())
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

Command Command::withLe(std::uint8_t le) const
{
    Bytes bytes = m_bytes;
    // The last byte is Le only when m_hasLe is set; elsewhere this would overwrite data. The copy
    // keeps the secret flag and so wipes itself too.
    bytes.back() = le;
    return Command(std::move(bytes), m_hasLe, m_secret);
}

bool IsSuccess(const Bytes& response)
{
    return response.size() >= 2 && sw1(response) == 0x90 && response.back() == 0x00;
}

std::optional<std::uint8_t> HasMoreData(const Bytes& response)
{
    if (response.size() < 2 || sw1(response) != 0x61)
        return std::nullopt;
    // 61 00 answers an optional that holds 0, so callers must test the optional and not the
    // number.
    return response.back();
}

std::optional<std::uint8_t> IsWrongLength(const Bytes& response)
{
    if (response.size() < 2 || sw1(response) != 0x6C)
        return std::nullopt;
    return response.back();
}

Bytes StripStatusWord(const Bytes& response)
{
    if (response.size() <= 2)
        return {};
    return Bytes(response.begin(), response.end() - 2);
}

std::string statusWordText(const Bytes& response)
{
    if (response.size() < 2)
        return {};
    // Each byte is dumped by itself because HexDump puts a blank between bytes: 6A 82 becomes
    // "6a82", not "6a 82".
    return HexDump(Bytes{sw1(response)}, 0) + HexDump(Bytes{response.back()}, 0);
}

Command BuildGetResponse(std::uint8_t length)
{
    return Command({0x00, 0xC0, 0x00, 0x00, length}, true);
}

Command BuildGetSeVersion()
{
    return Command({0x88, 0x08, 0x04, 0x00, 0x00}, true);
}

Command BuildSelectPkiApplet(const std::string& seVersion)
{
    Bytes out{0x00, 0xA4, 0x04, 0x00, 0x0B, 0xA0, 0x00, 0x00, 0x03, 0x97, 0x42, 0x54, 0x46, 0x59};
    // These two bytes complete the eleven announced by 0x0B. "3.1.1" selects 00 09 and "3.1.0"
    // selects 02 01, as does text that cannot be parsed, which counts as 0.0.0.
    if (isAtLeast311(ParseSeVersion(seVersion)))
        out.insert(out.end(), {0x00, 0x09});
    else
        out.insert(out.end(), {0x02, 0x01});
    return Command(std::move(out), false);
}

Command BuildVerifyPin(std::string_view pin)
{
    Bytes out;
    // Reserving the full size keeps the vector from reallocating, which would leave a copy of the
    // PIN in freed memory that the destructor cannot wipe.
    out.reserve(5 + pin.size());
    out.insert(out.end(), {0x00, 0x20, 0x00, 0x80, static_cast<std::uint8_t>(pin.size())});
    out.insert(out.end(), pin.begin(), pin.end());
    return Command(std::move(out), false, true);
}

Command BuildGetCertificate()
{
    return Command({0x00, 0xCB, 0xA0, 0x10, 0x04, 0x5C, 0x02, 0xDF, 0x24, 0x00}, true);
}

Command BuildMseSetDst(bool usePadding)
{
    const std::uint8_t algorithm = usePadding ? 0x17 : 0x57;
    return Command({0x00, 0x22, 0x41, 0xB6, 0x06, 0x80, 0x01, algorithm, 0x84, 0x01, 0x81}, false);
}

Command BuildGetDataDf20()
{
    return Command({0x00, 0xCB, 0xA0, 0x00, 0x04, 0x5C, 0x02, 0xDF, 0x20, 0x00}, true);
}

Command BuildPsoCds(const Bytes& data)
{
    return Command(pso(0x00, data, true), true);
}

std::vector<Command> BuildPsoCdsChained(const Bytes& data)
{
    // 600 bytes become pieces of 250, 250 and 100 with CLA 10, 10 and 00, and 500 bytes make
    // exactly two. Empty data gives no command.
    std::vector<Command> out;
    for (std::size_t offset = 0; offset < data.size(); offset += kPieceSize) {
        const std::size_t end = std::min(data.size(), offset + kPieceSize);
        const Bytes piece(data.begin() + long(offset), data.begin() + long(end));
        const bool last = end == data.size();
        out.emplace_back(pso(last ? 0x00 : 0x10, piece, last), last);
    }
    return out;
}

std::string FormatSeVersion(const Bytes& answer)
{
    const Bytes data = StripStatusWord(answer);
    if (data.size() < 12)
        return "0.0.0";
    return std::to_string(bigEndian32(data, 0)) + "." + std::to_string(bigEndian32(data, 4)) + "."
        + std::to_string(bigEndian32(data, 8));
}

SeVersion ParseSeVersion(std::string_view text)
{
    // Text after a readable part ends the parse without spoiling it: "3.1" gives 3.1.0, "3.x.5"
    // gives 3.0.0 and "3.1.1-b" gives 3.1.1.
    SeVersion out;
    int* parts[] = {&out.major, &out.minor, &out.patch};
    const char* cursor = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (cursor == end || *cursor != '.')
                break;
            ++cursor;
        }
        const auto [next, error] = std::from_chars(cursor, end, *parts[i]);
        if (error != std::errc()) {
            *parts[i] = 0;
            break;
        }
        cursor = next;
    }
    return out;
}

bool isAtLeast311(const SeVersion& v)
{
    return v.major > 3 || (v.major == 3 && (v.minor > 1 || (v.minor == 1 && v.patch > 0)));
}

} // namespace veltra
