#pragma once

#include "secure_element/Records.h"
#include "secure_element/StatusWords.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

// The fiscal applet's identifier.
inline constexpr std::array<std::uint8_t, 16> kFiscalAppletAid = {0xA0, 0x00, 0x00, 0x07, 0x48, 0x46, 0x4A, 0x49,
                                                                  0x2D, 0x54, 0x61, 0x78, 0x43, 0x6F, 0x72, 0x65};

inline constexpr std::size_t kProofOfAuditLength = 256;
inline constexpr std::size_t kShortDataLimit = 255;
inline constexpr std::size_t kExtendedDataLimit = 65535;

namespace apdu_text {
inline constexpr const char* kResponseTooShort = "APDU response must be at least 2 bytes long";
inline constexpr const char* kProofOfAuditLength = "Proof of audit must be 256 bytes long, got ";
inline constexpr const char* kShortDataTooLong = "APDU data too long for a short length field: ";
inline constexpr const char* kExtendedDataTooLong = "APDU data too long for an extended length field: ";
inline constexpr const char* kCommandLogPrefix = "APDUCommand: ";
inline constexpr const char* kMaskedByte = "**";
} // namespace apdu_text

// A card answer: its data and the two status bytes. Immutable.
class ApduResponse {
public:
    ApduResponse(Bytes data, std::uint8_t sw1, std::uint8_t sw2) : m_data(std::move(data)), m_sw1(sw1), m_sw2(sw2) {}

    // sw1 and sw2 from the last two bytes, data from the rest. ArgumentError under 2 bytes.
    static ApduResponse parse(const Bytes& raw);

    const Bytes& data() const { return m_data; }
    std::uint8_t sw1() const { return m_sw1; }
    std::uint8_t sw2() const { return m_sw2; }
    std::uint16_t statusWord() const { return static_cast<std::uint16_t>(m_sw1 << 8 | m_sw2); }
    bool isSuccess() const { return statusWord() == kStatusSuccess; }
    // The card error of the status word; ask only for answers other than 90 00.
    std::optional<APDUErrors> error() const { return apduErrorFromStatusWord(statusWord()); }

    // "SW1: 63 | SW2: c2 | DATA: []".
    std::string describe() const;
    // "APDU Response(data: [1, 2], SW1: 144, SW2: 0)".
    std::string toString() const;

    bool operator==(const ApduResponse&) const = default;

private:
    Bytes m_data;
    std::uint8_t m_sw1;
    std::uint8_t m_sw2;
};

struct ApduOptions {
    std::optional<Bytes> data = std::nullopt;
    bool extended = false;
    std::optional<std::uint8_t> extra1 = std::nullopt;
    std::optional<std::uint8_t> extra2 = std::nullopt;
};

// The fiscal applet's commands. No state; every call returns new bytes.
class ApduCommandBuilder {
public:
    // cla ins 04 00 [length data] [extra1] [extra2] 00. The length is one byte, or 00 and two
    // bytes high first when extended; ArgumentError for data the length field cannot hold.
    Bytes buildApdu(std::uint8_t cla, std::uint8_t ins, const ApduOptions& options = {}) const;

    Bytes buildSelectAppletApdu() const;
    Bytes buildVerifyPinApdu(const Bytes& pinBytes) const;
    Bytes buildSignInvoiceApdu(const Bytes& payload) const;
    Bytes buildAmountStatusApdu() const;
    Bytes buildReadLastInvoiceApdu() const;
    Bytes buildPinAttemptsApdu() const;
    Bytes buildStartAuditApdu() const;
    // ArgumentError unless the proof is exactly 256 bytes: its length field is fixed.
    Bytes buildEndAuditApdu(const Bytes& proofOfAudit) const;
    // 88 40 04 00 02 00, the directive data, 00 00.
    Bytes buildForwardDirectiveApdu(const Bytes& directiveData) const;
    Bytes buildExportTaxCorePublicKeyApdu() const;
    Bytes buildReadCertificateApdu() const;
    Bytes buildGetSeVersionApdu() const;
    Bytes buildGetApiVersionApdu() const;
    // 00 C0 00 00 and the length the card announced.
    Bytes buildGetResponseApdu(std::uint8_t length) const;
};

// True for a verify-PIN command (88 11 04 00 ...), whose data is the PIN.
bool isVerifyPinCommand(const Bytes& command);
// Two upper-case hex digits per byte, single blanks between; the data of a verify-PIN
// command shows as "**" per byte. Every log line of command bytes goes through it.
std::string maskedApduHex(const Bytes& bytes);
// Writes "APDUCommand: " and the masked hex text as one console line.
void logApduHex(const Bytes& bytes);

} // namespace orvane
