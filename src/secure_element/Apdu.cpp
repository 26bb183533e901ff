/*
 * Builds the byte sequences sent to the card's fiscal applet, splits the card's answers into data
 * and status bytes, and renders command bytes for the log. Commands with a variable part mostly go
 * through buildApdu, which picks the length field and checks its limit; the others are written out
 * as literal bytes. Nothing here talks to the card: builders return bytes, and the parser takes
 * bytes already received. Log text is made by maskedApduHex, which hides the PIN, so command bytes
 * must reach the log through logApduHex.
 */
#include "secure_element/Apdu.h"

#include "base/Errors.h"

#include <QLoggingCategory>
#include <QString>

#include <cstdio>

namespace orvane {

namespace {

Q_LOGGING_CATEGORY(lcApdu, "orvane.apdu")

constexpr std::uint8_t kFiscalCla = 0x88;
constexpr std::uint8_t kSelectCla = 0x00;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsVerifyPin = 0x11;
constexpr std::uint8_t kInsSignInvoice = 0x13;
constexpr std::uint8_t kInsReadCertificate = 0x04;
// Header and length byte of a short command: the verify-PIN data starts here.
constexpr std::size_t kShortDataOffset = 5;

std::string byteList(const Bytes& bytes)
{
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += std::to_string(bytes[i]);
    }
    return text + "]";
}

// No zero padding, so status 90 00 reads "SW1: 90 | SW2: 0" in describe(). The callers pass single
// bytes, which need at most two digits and the terminator.
std::string lowerHex(unsigned value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%x", value);
    return buffer;
}

std::string upperHexByte(std::uint8_t value)
{
    char buffer[4];
    std::snprintf(buffer, sizeof buffer, "%02X", value);
    return buffer;
}

// The indexes [first, last) of the PIN bytes in a verify-PIN command. A command whose
// length byte does not match its size is masked to its end, so no digit slips through.
std::pair<std::size_t, std::size_t> pinRange(const Bytes& command)
{
    if (command.size() <= kShortDataOffset)
        return {command.size(), command.size()};
    // Header and length byte, the data, then one closing 00. A four-byte PIN gives 5 + 4 + 1 = 10
    // bytes, so the range is [5, 9) and the closing 00 stays readable.
    const std::size_t wellFormedSize = kShortDataOffset + command[kShortDataOffset - 1] + 1;
    const std::size_t last = command.size() == wellFormedSize ? command.size() - 1 : command.size();
    return {kShortDataOffset, last};
}

} // namespace

ApduResponse ApduResponse::parse(const Bytes& raw)
{
    // Without this check the end() - 2 below would point before the start of a shorter answer.
    // Exactly two bytes are valid and give empty data.
    if (raw.size() < 2)
        throw ArgumentError(apdu_text::kResponseTooShort);
    return ApduResponse(Bytes(raw.begin(), raw.end() - 2), raw[raw.size() - 2], raw[raw.size() - 1]);
}

std::string ApduResponse::describe() const
{
    return "SW1: " + lowerHex(m_sw1) + " | SW2: " + lowerHex(m_sw2) + " | DATA: " + byteList(m_data);
}

std::string ApduResponse::toString() const
{
    return "APDU Response(data: " + byteList(m_data) + ", SW1: " + std::to_string(m_sw1)
        + ", SW2: " + std::to_string(m_sw2) + ")";
}

Bytes ApduCommandBuilder::buildApdu(std::uint8_t cla, std::uint8_t ins, const ApduOptions& options) const
{
    Bytes command = {cla, ins, 0x04, 0x00};
    // Tests whether data was given, not whether it has bytes: an empty Bytes still writes a length
    // field of zero, while nullopt writes none.
    if (options.data) {
        const std::size_t length = options.data->size();
        if (options.extended) {
            if (length > kExtendedDataLimit)
                throw ArgumentError(apdu_text::kExtendedDataTooLong + std::to_string(length));
            // The leading 00 marks the two bytes after it as the length: 300 data bytes give 00 01
            // 2C.
            command.insert(command.end(),
                           {0x00, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)});
        } else {
            if (length > kShortDataLimit)
                throw ArgumentError(apdu_text::kShortDataTooLong + std::to_string(length));
            command.push_back(static_cast<std::uint8_t>(length));
        }
        command.insert(command.end(), options.data->begin(), options.data->end());
    }
    if (options.extra1)
        command.push_back(*options.extra1);
    if (options.extra2)
        command.push_back(*options.extra2);
    command.push_back(0x00);
    return command;
}

Bytes ApduCommandBuilder::buildSelectAppletApdu() const
{
    // The 16-byte identifier gives 00 A4 04 00 10, the identifier and a closing 00, 22 bytes in
    // all.
    return buildApdu(kSelectCla, kInsSelect, {.data = Bytes(kFiscalAppletAid.begin(), kFiscalAppletAid.end())});
}

Bytes ApduCommandBuilder::buildVerifyPinApdu(const Bytes& pinBytes) const
{
    return buildApdu(kFiscalCla, kInsVerifyPin, {.data = pinBytes});
}

Bytes ApduCommandBuilder::buildSignInvoiceApdu(const Bytes& payload) const
{
    // The extra 00 and the one buildApdu appends together form a two-byte ending, matching the
    // extended length field.
    return buildApdu(kFiscalCla, kInsSignInvoice, {.data = payload, .extended = true, .extra1 = 0x00});
}

Bytes ApduCommandBuilder::buildAmountStatusApdu() const
{
    return {0x88, 0x14, 0x04, 0x00, 0x00};
}

Bytes ApduCommandBuilder::buildReadLastInvoiceApdu() const
{
    return {0x88, 0x15, 0x04, 0x00, 0x00, 0x00, 0x00};
}

Bytes ApduCommandBuilder::buildPinAttemptsApdu() const
{
    return {0x88, 0x16, 0x04, 0x00, 0x00};
}

Bytes ApduCommandBuilder::buildStartAuditApdu() const
{
    return {0x88, 0x21, 0x04, 0x00, 0x00, 0x00, 0x00};
}

Bytes ApduCommandBuilder::buildEndAuditApdu(const Bytes& proofOfAudit) const
{
    // The literal header below carries the length as 00 01 00, which is 256, so a proof of another
    // size would contradict it. No byte follows the proof.
    if (proofOfAudit.size() != kProofOfAuditLength)
        throw ArgumentError(apdu_text::kProofOfAuditLength + std::to_string(proofOfAudit.size()));
    Bytes command = {0x88, 0x20, 0x04, 0x00, 0x00, 0x01, 0x00};
    command.insert(command.end(), proofOfAudit.begin(), proofOfAudit.end());
    return command;
}

Bytes ApduCommandBuilder::buildForwardDirectiveApdu(const Bytes& directiveData) const
{
    // The fixed 02 00 length prefix is the framing the system uses today; see the card's
    // applet before changing it.
    Bytes command = {0x88, 0x40, 0x04, 0x00, 0x02, 0x00};
    command.insert(command.end(), directiveData.begin(), directiveData.end());
    command.insert(command.end(), {0x00, 0x00});
    return command;
}

Bytes ApduCommandBuilder::buildExportTaxCorePublicKeyApdu() const
{
    return {0x88, 0x07, 0x04, 0x00, 0x00, 0x00, 0x00};
}

Bytes ApduCommandBuilder::buildReadCertificateApdu() const
{
    // With no data the two extras directly follow the header, giving 88 04 04 00 00 00 00.
    return buildApdu(kFiscalCla, kInsReadCertificate, {.extra1 = 0x00, .extra2 = 0x00});
}

Bytes ApduCommandBuilder::buildGetSeVersionApdu() const
{
    return {0x88, 0x08, 0x04, 0x00, 0x00};
}

Bytes ApduCommandBuilder::buildGetApiVersionApdu() const
{
    // Four header bytes alone: the third is 00 where the other 88 commands here carry 04, and no
    // length byte follows.
    return {0x88, 0x09, 0x00, 0x00};
}

Bytes ApduCommandBuilder::buildGetResponseApdu(std::uint8_t length) const
{
    return {0x00, 0xC0, 0x00, 0x00, length};
}

bool isVerifyPinCommand(const Bytes& command)
{
    // The size test comes first, so an empty or one-byte input is answered with false instead of
    // being read past its end.
    return command.size() >= 2 && command[0] == kFiscalCla && command[1] == kInsVerifyPin;
}

std::string maskedApduHex(const Bytes& bytes)
{
    // For other commands the range is empty and starts at the end, so no index falls inside it. A
    // verify-PIN command with four PIN bytes shows as "88 11 04 00 04 ** ** ** ** 00".
    const auto [maskFrom, maskTo] = isVerifyPinCommand(bytes) ? pinRange(bytes) : std::pair{bytes.size(), bytes.size()};
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += i >= maskFrom && i < maskTo ? std::string(apdu_text::kMaskedByte) : upperHexByte(bytes[i]);
    }
    return text;
}

void logApduHex(const Bytes& bytes)
{
    qCInfo(lcApdu).noquote() << QString::fromStdString(apdu_text::kCommandLogPrefix + maskedApduHex(bytes));
}

} // namespace orvane
