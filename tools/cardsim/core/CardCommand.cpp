/*
 * Splits a raw command APDU into header, data and Le by the length forms its caller declares. One
 * cursor starts behind the four header bytes; reading the data moves it on, and Le must then
 * account for exactly what is left. Any mismatch becomes the status word 67 00 instead of a parsed
 * command.
 */
#include "cardsim/core/CardCommand.h"

namespace orvane::test::card {
namespace {

constexpr std::size_t kHeader = 4;

// left() subtracts unsigned numbers, so `at` must not pass the end. The header check in
// parseCommand and the length checks before each advance keep it there.
struct Cursor {
    const Bytes& bytes;
    std::size_t at = kHeader;
    std::size_t left() const { return bytes.size() - at; }
};

// Reads Lc and the data; false when the form does not fit.
bool readData(Cursor& c, LengthForm form, Bytes& data)
{
    std::size_t lc = 0;
    if (form == LengthForm::shortForm) {
        if (c.left() < 1)
            return false;
        lc = c.bytes[c.at];
        c.at += 1;
    } else {
        if (c.left() < 3 || c.bytes[c.at] != 0)
            return false;
        // The bytes 00 01 00 give an Lc of 256.
        lc = (std::size_t(c.bytes[c.at + 1]) << 8) | c.bytes[c.at + 2];
        c.at += 3;
    }
    // Surplus bytes are not noticed here; the Le or end check after it refuses them.
    if (lc == 0 || c.left() < lc)
        return false;
    data.assign(c.bytes.begin() + long(c.at), c.bytes.begin() + long(c.at + lc));
    c.at += lc;
    return true;
}

// Reads Le; an extended Le takes a leading 00 only when the command has no data.
bool readLe(Cursor& c, LengthForm form, bool hadData, std::uint32_t& le)
{
    if (form == LengthForm::shortForm) {
        if (c.left() != 1)
            return false;
        le = c.bytes[c.at];
        return true;
    }
    const std::size_t width = hadData ? 2 : 3;
    if (c.left() != width || (!hadData && c.bytes[c.at] != 0))
        return false;
    // Both widths end in the two value bytes: with width 3 this steps over the leading 00, with
    // width 2 it stays at the cursor.
    const std::size_t at = c.at + width - 2;
    le = (std::uint32_t(c.bytes[at]) << 8) | c.bytes[at + 1];
    return true;
}

} // namespace

std::size_t ParsedCommand::maxAnswer() const
{
    switch (leForm) {
    case LengthForm::shortForm:
        // An Le of 0 asks for the maximum of its form, not for an empty answer.
        return le == 0 ? 256 : le;
    case LengthForm::extended:
        return le == 0 ? 65536 : le;
    case LengthForm::none:
        break;
    }
    return 65536;
}

std::variant<ParsedCommand, std::uint16_t> parseCommand(const Bytes& command, CommandShape shape)
{
    if (command.size() < kHeader)
        return sw::wrongLength;
    ParsedCommand parsed;
    parsed.cla = command[0];
    parsed.ins = command[1];
    parsed.p1 = command[2];
    parsed.p2 = command[3];
    parsed.leForm = shape.le;
    Cursor c{command};
    const bool hasData = shape.data != LengthForm::none;
    // Short and extended fields never mix in one command.
    if (hasData && shape.le != LengthForm::none && shape.data != shape.le)
        return sw::wrongLength;
    if (hasData && !readData(c, shape.data, parsed.data))
        return sw::wrongLength;
    if (shape.le == LengthForm::none)
        return c.left() == 0 ? std::variant<ParsedCommand, std::uint16_t>(parsed) : sw::wrongLength;
    if (!readLe(c, shape.le, hasData, parsed.le))
        return sw::wrongLength;
    return parsed;
}

} // namespace orvane::test::card
