#pragma once

#include "secure_element/Records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

// Strict framing of command APDUs for the card simulator: each command declares the exact
// form of its length fields and anything else is a wrong length.
namespace orvane::test::card {

// ISO 7816-4 status words the simulator answers.
namespace sw {
inline constexpr std::uint16_t ok = 0x9000;
inline constexpr std::uint16_t wrongLength = 0x6700;
inline constexpr std::uint16_t insNotSupported = 0x6D00;
inline constexpr std::uint16_t claNotSupported = 0x6E00;
inline constexpr std::uint16_t wrongP1P2 = 0x6A86;
inline constexpr std::uint16_t fileNotFound = 0x6A82;
inline constexpr std::uint16_t wrongData = 0x6A80;
inline constexpr std::uint16_t dataNotFound = 0x6A88;
inline constexpr std::uint16_t conditionsNotSatisfied = 0x6985;
inline constexpr std::uint16_t securityNotSatisfied = 0x6982;
inline constexpr std::uint16_t authenticationBlocked = 0x6983;
inline constexpr std::uint16_t moreDataBase = 0x6100;    // + bytes available (00 = 256 or more)
inline constexpr std::uint16_t exactLengthBase = 0x6C00; // + exact answer length
// Fiscal applet refusals.
inline constexpr std::uint16_t pinRequired = 0x6301;
inline constexpr std::uint16_t wrongPinSize = 0x6303;
inline constexpr std::uint16_t taxCategoriesExceeded = 0x6304;
inline constexpr std::uint16_t maximumLimitExceeded = 0x6305;
inline constexpr std::uint16_t auditNotStarted = 0x6306;
inline constexpr std::uint16_t fiscalizationDisabled = 0x6307;
inline constexpr std::uint16_t invalidInvoiceData = 0x6308;
inline constexpr std::uint16_t cardLocked = 0x6310;
inline constexpr std::uint16_t wrongPinTriesBase = 0x63C0; // + tries left
inline constexpr std::uint16_t counterOverflow = 0x63FF;
inline constexpr std::uint16_t auditIdentificationNotValid = 0x6A80;
inline constexpr std::uint16_t invalidProofOfAudit = 0x6F00;
} // namespace sw

// The form of a length field: absent, short (one byte) or extended (two bytes; an
// extended Lc is preceded by 00, an extended Le is 2 bytes after data or 3 bytes with
// a leading 00 when there is no data).
enum class LengthForm { none, shortForm, extended };

struct CommandShape {
    LengthForm data = LengthForm::none; // the Lc field and data
    LengthForm le = LengthForm::none;
};

struct ParsedCommand {
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    Bytes data;
    LengthForm leForm = LengthForm::none;
    std::uint32_t le = 0; // the raw Le value as sent (0 = the maximum of its form)

    // Ne: the most answer bytes the command accepts (absent Le: no bound of its own, 65536).
    std::size_t maxAnswer() const;
    // Le was sent with a non-zero value, naming an exact length.
    bool explicitLe() const { return leForm != LengthForm::none && le != 0; }
};

// The command split by `shape`, or 67 00 when its length fields do not match the shape
// exactly (Lc 0, Lc disagreeing with the data, missing or surplus bytes).
std::variant<ParsedCommand, std::uint16_t> parseCommand(const Bytes& command, CommandShape shape);

} // namespace orvane::test::card
