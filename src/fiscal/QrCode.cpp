/*
 * Turns a text into a QR symbol, then either draws it as a Base64 GIF built in memory or hands out
 * its modules for the caller to draw. Both paths start in encodeSymbol, which leaves the cause of
 * a refusal in errno, so a caller has to read errno before another call can change it. For the
 * picture, encodeGif opens a GifWriter on a string, giflib passes its bytes to appendToBuffer, and
 * a failed step becomes a GifFailure. renderQrCodeGif turns such failures into a warning and an
 * empty result.
 */
#include "fiscal/QrCode.h"

#include "base/Base64.h"
#include "base/Text.h"

#include <QDebug>
#include <QString>

#include <gif_lib.h>
#include <qrencode.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvane {

using namespace qr_code;
using namespace qr_code_text;

namespace {

constexpr GifPixelType kWhite = 0;
constexpr GifPixelType kBlack = 1;
constexpr int kColourResolution = 1;

void warn(const std::string& message) noexcept
{
    try {
        qWarning().noquote() << QString::fromStdString(message);
    } catch (...) {
    }
}

struct QrCodeFree {
    void operator()(QRcode* symbol) const { QRcode_free(symbol); }
};
struct ColourMapFree {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

class GifFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string gifErrorText(int code)
{
    const char* text = GifErrorString(code);
    return text ? text : "giflib error " + std::to_string(code);
}

// Shared by all writers and read without a lock, so it must not be changed while another thread
// renders.
std::optional<std::size_t> g_gifWriteLimit;

// giflib calls this from C: nothing may propagate, a short count reports the failure.
int appendToBuffer(GifFileType* gif, const GifByteType* data, int length) noexcept
{
    try {
        auto* out = static_cast<std::string*>(gif->UserData);
        // The limit counts the whole output, not one call: with a limit of 10 and 8 bytes held, 2
        // more are taken and 3 are refused.
        if (g_gifWriteLimit && out->size() + static_cast<std::size_t>(length) > *g_gifWriteLimit)
            return 0;
        out->append(reinterpret_cast<const char*>(data), length);
        return length;
    } catch (...) {
        return 0;
    }
}

// An open giflib writer into a memory buffer; a writer not closed is freed on destruction.
class GifWriter {
public:
    explicit GifWriter(std::string& out)
    {
        int error = 0;
        m_gif = EGifOpen(&out, appendToBuffer, &error);
        if (!m_gif)
            throw GifFailure(gifErrorText(error));
    }
    ~GifWriter()
    {
        if (m_gif)
            EGifCloseFile(m_gif, nullptr);
    }
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;

    GifFileType* get() const { return m_gif; }
    // Reads the error from the open writer, so it must not be called after close(), which leaves
    // m_gif null.
    void check(int status) const
    {
        if (status != GIF_OK)
            throw GifFailure(gifErrorText(m_gif->Error));
    }
    // Writes the trailer; giflib frees the writer whatever the outcome.
    void close()
    {
        int error = 0;
        // m_gif is emptied before the call, so the destructor does not close the writer a second
        // time when this throws.
        if (EGifCloseFile(std::exchange(m_gif, nullptr), &error) != GIF_OK)
            throw GifFailure(gifErrorText(error));
    }

private:
    GifFileType* m_gif = nullptr;
};

std::string encodeGif(const QRcode& symbol)
{
    const int modules = symbol.width;
    const int side = modules * kPixelsPerModule;
    std::string out;
    // Declared after `out`, so it is destroyed first: when a step throws, the destructor's close
    // can still write into the string.
    GifWriter writer(out);
    GifColorType colours[] = {{255, 255, 255}, {0, 0, 0}}; // indices kWhite, kBlack
    const std::unique_ptr<ColorMapObject, ColourMapFree> map(GifMakeMapObject(2, colours));
    if (!map)
        throw GifFailure(gifErrorText(E_GIF_ERR_NOT_ENOUGH_MEM));
    writer.check(EGifPutScreenDesc(writer.get(), side, side, kColourResolution, kWhite, map.get()));
    writer.check(EGifPutImageDesc(writer.get(), 0, 0, side, side, false, nullptr));
    std::vector<GifPixelType> line(static_cast<std::size_t>(side));
    for (int row = 0; row < modules; ++row) {
        const unsigned char* modulesOfRow = symbol.data + static_cast<std::size_t>(row) * modules;
        // Bit 0 holds the colour, and libqrencode uses the higher bits for other marks, hence the
        // mask. Pixels 0 to 3 come from module 0, pixels 4 to 7 from module 1; a symbol of 21
        // modules gives lines of 84 pixels.
        for (int x = 0; x < side; ++x)
            line[x] = (modulesOfRow[x / kPixelsPerModule] & 1) ? kBlack : kWhite;
        // The same line is written four times to make the modules square.
        for (int i = 0; i < kPixelsPerModule; ++i)
            writer.check(EGifPutLine(writer.get(), line.data(), side));
    }
    writer.close();
    return out;
}

std::string refusalReason(int error)
{
    switch (error) {
    case ERANGE:
        return "the text is too long for a QR code";
    case EINVAL:
        return "invalid input";
    case 0:
        return "unknown error";
    default:
        return std::strerror(error);
    }
}

std::unique_ptr<QRcode, QrCodeFree> encodeSymbol(std::string_view text)
{
    // The encoder takes an int length, so a larger size would not survive the cast; it is reported
    // as too long.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        errno = ERANGE;
        return nullptr;
    }
    // Cleared so that a value left by an earlier call is not reported as the reason for a refusal.
    errno = 0;
    // Version 0: the smallest version that holds the data.
    return std::unique_ptr<QRcode, QrCodeFree>(QRcode_encodeData(
        static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L));
}

} // namespace

void setQrGifWriteLimitForTesting(std::optional<std::size_t> limit)
{
    g_gifWriteLimit = limit;
}

std::optional<std::string> renderQrCodeGif(std::string_view text, QrCodeUse use)
{
    const bool card = use == QrCodeUse::cardInvoice;
    // For a card invoice the given prefix is dropped for the card's own, so its failures share one
    // opening and differ in the cause.
    const auto failed = [card](const char* prefix, const std::string& cause) {
        warn((card ? std::string(kCardInvoiceFailed) : std::string(prefix)) + cause);
    };
    try {
        if (utf16Length(text) < kMinimumTextLength)
            return std::nullopt;
        const auto symbol = encodeSymbol(text);
        if (!symbol) {
            if (!card)
                warn(kEncoderRefused + refusalReason(errno));
            return std::nullopt;
        }
        const std::string gif = encodeGif(*symbol);
        if (gif.empty()) {
            failed("", kEmptyGif);
            return std::nullopt;
        }
        return base64Encode(gif);
    } catch (const GifFailure& e) {
        failed(kGifFailed, e.what());
    } catch (const std::exception& e) {
        failed(kFailed, e.what());
    } catch (...) {
        failed(kFailed, "unknown error");
    }
    return std::nullopt;
}

std::optional<QrModules> encodeQrModules(std::string_view text)
{
    try {
        const auto symbol = encodeSymbol(text);
        if (!symbol) {
            warn(kEncoderRefused + refusalReason(errno));
            return std::nullopt;
        }
        QrModules modules;
        modules.width = symbol->width;
        modules.dark.reserve(static_cast<std::size_t>(symbol->width) * symbol->width);
        // The index runs as y * width + x, the order isDark reads. The largest QR symbol has 177
        // modules a side, so the product of 31329 fits an int.
        for (int i = 0; i < symbol->width * symbol->width; ++i)
            modules.dark.push_back(symbol->data[i] & 1);
        return modules;
    } catch (const std::exception& e) {
        warn(kFailed + std::string(e.what()));
    } catch (...) {
        warn(kFailed + std::string("unknown error"));
    }
    return std::nullopt;
}

} // namespace orvane
