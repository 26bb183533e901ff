#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

namespace qr_code {

// Shorter texts (in UTF-16 code units) get no picture.
inline constexpr std::size_t kMinimumTextLength = 10;
inline constexpr int kPixelsPerModule = 4;

} // namespace qr_code

namespace qr_code_text {

inline constexpr const char* kEncoderRefused = "QR code encoder refused the text: ";
inline constexpr const char* kGifFailed = "QR code GIF encoding failed: ";
inline constexpr const char* kEmptyGif = "QR code GIF is empty";
inline constexpr const char* kFailed = "QR code picture failed: ";
// The card's last invoice: a picture that cannot be made.
inline constexpr const char* kCardInvoiceFailed = "Error generating QR code: ";

} // namespace qr_code_text

enum class QrCodeUse {
    signedInvoice, // a refusal and a failure are warned with the texts above
    cardInvoice,   // a refusal gives none silently; a failure is "Error generating QR code: " + cause
};

// The text's UTF-8 bytes as a QR symbol (byte mode, level L, smallest version), drawn
// 4 x 4 pixels per module without quiet zone, black on white, as one GIF in Base64.
// None for a text under 10 UTF-16 units (silently) and, logged as `use` says, when the
// encoder refuses the text or the GIF cannot be made. Never throws.
std::optional<std::string> renderQrCodeGif(std::string_view text, QrCodeUse use = QrCodeUse::signedInvoice);

// Tests only: the GIF writer takes at most this many bytes (none: no bound), so that the
// failure of a picture can be seen.
void setQrGifWriteLimitForTesting(std::optional<std::size_t> limit);

// The modules of the same symbol as the picture (byte mode, level L, smallest version),
// for screens that draw it at their own size.
struct QrModules {
    int width = 0;          // modules per side
    std::vector<bool> dark; // row by row
    bool isDark(int x, int y) const { return dark[static_cast<std::size_t>(y) * width + x]; }
};
// None, with a warning, when the encoder refuses the text; any length otherwise. Never throws.
std::optional<QrModules> encodeQrModules(std::string_view text);

} // namespace orvane
