#pragma once

#include "Debug.h"

#include <optional>
#include <string>
#include <string_view>

// Command APDUs of the card's PKI applet and the tests over its answers. An answer is the
// card's data followed by SW1 SW2.
namespace veltra {

// A command and what the exchange must know of it: whether it ends in an Le byte (only
// those are sent again after a 6C xx answer) and whether it holds a secret (the VERIFY:
// never logged past its header, and its bytes are wiped when the command goes).
class Command {
public:
    Command(Bytes bytes, bool hasLe, bool secret = false) : m_bytes(std::move(bytes)), m_hasLe(hasLe), m_secret(secret)
    {
    }
    ~Command();
    Command(Command&& other) noexcept = default;
    Command& operator=(Command&&) = delete;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    const Bytes& bytes() const { return m_bytes; }
    bool hasLe() const { return m_hasLe; }
    bool secret() const { return m_secret; }
    // The same command asking for `le` bytes; only for a command with Le.
    Command withLe(std::uint8_t le) const;

private:
    Bytes m_bytes;
    bool m_hasLe;
    bool m_secret;
};

bool IsSuccess(const Bytes& response);
// SW1 = 61: the bytes waiting (SW2, 00 = 256).
std::optional<std::uint8_t> HasMoreData(const Bytes& response);
// SW1 = 6C: the length to ask for.
std::optional<std::uint8_t> IsWrongLength(const Bytes& response);
Bytes StripStatusWord(const Bytes& response);
// SW1 SW2 as four lower-case hex digits; empty for an answer shorter than two bytes.
std::string statusWordText(const Bytes& response);

Command BuildGetResponse(std::uint8_t length);
Command BuildGetSeVersion();
Command BuildSelectPkiApplet(const std::string& seVersion);
Command BuildVerifyPin(std::string_view pin);
Command BuildGetCertificate();
Command BuildMseSetDst(bool usePadding);
Command BuildGetDataDf20();
Command BuildPsoCds(const Bytes& data);
// Pieces of at most 250 bytes; every piece but the last chained (CLA 10, no Le).
std::vector<Command> BuildPsoCdsChained(const Bytes& data);

struct SeVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};
// "A.B.C" of the 12 data bytes of the version answer; "0.0.0" with fewer.
std::string FormatSeVersion(const Bytes& answer);
// A part that cannot be read counts as 0 and ends the parse.
SeVersion ParseSeVersion(std::string_view text);
bool isAtLeast311(const SeVersion& version);

} // namespace veltra
