/*
 * Renders texts as QR code GIFs and checks each picture two ways: module by module against the
 * symbol libqrencode makes of the same text, and by having zbar read it back. The renderer's
 * Base64 text goes through decodeGif into a Picture, which modulesOf and zbarRead then take.
 * Logging is checked along the way: warningsOf installs a Qt message handler that fills one global
 * list, so its calls must not nest. The last test also sets a write limit that outlives the call
 * it is meant for and has to be lifted again.
 */
#include "fiscal/QrCode.h"

#include "base/Base64.h"

#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

#include "support/QrRead.h"
#include <gif_lib.h>
#include <qrencode.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace orvane;
using namespace zbar; // zbar.h declares its C API in this namespace under C++

namespace {

constexpr int kModulePixels = 4;
// Four modules of white on each side, the margin the QR standard asks for: 16 pixels here.
constexpr int kQuietZonePixels = 4 * kModulePixels;

// A decoded GIF: its one image as black (true) or white (false) pixels.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<bool> black;

    // Row by row and without a range check: x must be below width and y below height.
    bool at(int x, int y) const { return black[static_cast<std::size_t>(y) * width + x]; }
};

// The read position giflib gets through UserData. The bytes are borrowed, so both they and this
// struct must outlive the open GIF handle.
struct GifSource {
    const std::vector<std::uint8_t>* data;
    std::size_t offset = 0;
};

int readFromMemory(GifFileType* gif, GifByteType* out, int length)
{
    auto* source = static_cast<GifSource*>(gif->UserData);
    // Capped at what is left, so a truncated GIF ends in a short count instead of a read past the
    // end: with 10 bytes left and 255 asked for, 10 are copied.
    const std::size_t count = std::min<std::size_t>(length, source->data->size() - source->offset);
    std::memcpy(out, source->data->data() + source->offset, count);
    source->offset += count;
    return static_cast<int>(count);
}

// Fails the test on anything but one full-size image of pure black and pure white.
std::optional<Picture> decodeGif(const std::string& base64)
{
    const auto bytes = base64Decode(base64);
    EXPECT_TRUE(bytes) << "not Base64";
    if (!bytes)
        return std::nullopt;
    GifSource source{&*bytes};
    int error = 0;
    // The lambda is needed because DGifCloseFile takes a second argument. The handle is declared
    // after source and so is closed before source goes away.
    const std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(DGifOpen(&source, readFromMemory, &error),
                                                                   [](GifFileType* g) { DGifCloseFile(g, nullptr); });
    EXPECT_TRUE(gif) << GifErrorString(error);
    // Opening reads only the header and screen descriptor; DGifSlurp fills SavedImages, which
    // everything below uses.
    if (!gif || DGifSlurp(gif.get()) != GIF_OK) {
        ADD_FAILURE() << "GIF does not decode";
        return std::nullopt;
    }
    EXPECT_EQ(gif->ImageCount, 1);
    const SavedImage& image = gif->SavedImages[0];
    const GifImageDesc& desc = image.ImageDesc;
    EXPECT_EQ(desc.Left, 0);
    EXPECT_EQ(desc.Top, 0);
    EXPECT_EQ(desc.Width, gif->SWidth);
    EXPECT_EQ(desc.Height, gif->SHeight);
    // An image's own colour map takes precedence over the global one, as the GIF format has it.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    // The EXPECT lines above record a mismatch but go on. This return is what keeps the loop,
    // which counts pixels by the screen size, from running past the raster of a smaller image.
    if (!map || desc.Width != gif->SWidth || desc.Height != gif->SHeight) {
        ADD_FAILURE() << "no colour map or partial image";
        return std::nullopt;
    }
    Picture picture{gif->SWidth, gif->SHeight, {}};
    for (int i = 0; i < picture.width * picture.height; ++i) {
        const GifColorType colour = map->Colors[image.RasterBits[i]];
        const bool black = colour.Red == 0 && colour.Green == 0 && colour.Blue == 0;
        const bool white = colour.Red == 255 && colour.Green == 255 && colour.Blue == 255;
        EXPECT_TRUE(black || white) << "pixel " << i;
        picture.black.push_back(black);
    }
    return picture;
}

// The module of each 4 x 4 cell; fails the test on a cell that is not uniform.
std::vector<bool> modulesOf(const Picture& picture, int modules)
{
    std::vector<bool> out;
    for (int row = 0; row < modules; ++row) {
        for (int column = 0; column < modules; ++column) {
            // The top left pixel stands for the cell, and the loops hold the others to it.
            const bool black = picture.at(column * kModulePixels, row * kModulePixels);
            for (int dy = 0; dy < kModulePixels; ++dy)
                for (int dx = 0; dx < kModulePixels; ++dx)
                    EXPECT_EQ(picture.at(column * kModulePixels + dx, row * kModulePixels + dy), black)
                        << "cell " << row << "," << column;
            out.push_back(black);
        }
    }
    return out;
}

// The symbol the encoder makes of the text, row by row: the picture must show exactly it.
std::vector<bool> encoderModules(const std::string& text)
{
    // Version 0 lets the encoder take the smallest version that holds the bytes at level L.
    const std::unique_ptr<QRcode, void (*)(QRcode*)> symbol(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_L),
        QRcode_free);
    if (!symbol)
        return {};
    std::vector<bool> out;
    // libqrencode keeps one byte per module; the lowest bit is the colour and the others tell what
    // kind of module it is, so they are masked off.
    for (int i = 0; i < symbol->width * symbol->width; ++i)
        out.push_back(symbol->data[i] & 1);
    return out;
}

// What zbar reads in the picture, set in a white quiet zone (which the picture itself lacks).
std::vector<std::string> zbarRead(const Picture& picture)
{
    const int width = picture.width + 2 * kQuietZonePixels;
    const int height = picture.height + 2 * kQuietZonePixels;
    // Starts all white, so only black pixels need copying. A picture of 84 pixels a side becomes
    // 84 + 2 * 16 = 116.
    std::vector<unsigned char> grey(static_cast<std::size_t>(width) * height, 255);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            if (picture.at(x, y))
                grey[static_cast<std::size_t>(y + kQuietZonePixels) * width + x + kQuietZonePixels] = 0;

    return orvane::test::zbarReadGrey(width, height, grey);
}

// A verification URL of about 500 characters, its Base64 marks percent-encoded.
std::string realisticUrl()
{
    // 360 bytes make 480 Base64 characters with no padding; with the 31 of the prefix that is 511,
    // plus two more for each mark encoded. As 37 is odd, the first 256 bytes take every value
    // once.
    std::vector<std::uint8_t> token(360);
    for (std::size_t i = 0; i < token.size(); ++i)
        token[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::string url = "https://suf.example.test/v/?vl=";
    for (const char c : base64Encode(token))
        url += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    return url;
}

// Global because a Qt message handler is a plain function pointer and can carry no state of its
// own.
std::vector<std::string> g_warnings;

void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Messages of other levels are dropped while this handler is installed.
    if (type == QtWarningMsg)
        g_warnings.push_back(message.toStdString());
}

// Warnings logged while the call runs.
template <typename F>
std::vector<std::string> warningsOf(F&& call)
{
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    call();
    qInstallMessageHandler(previous);
    return g_warnings;
}

} // namespace

TEST(QrCodeTest, PictureShowsTheSymbolAndReadsBack)
{
    struct Case {
        const char* name;
        std::string text;
        // Modules per side, 17 + 4 * version: 21 for version 1, 81 for version 16, 177 for version
        // 40.
        int modules;
    };
    const std::vector<Case> cases = {
        {"10 characters: version 1", "0123456789", 21},
        {"10 Cyrillic letters, 20 bytes: version 2", "ЂЉЊЋЏђљњћџ", 25},
        {"5 characters outside the BMP count 10 units", "😀😀😀😀😀", 25},
        {"realistic verification URL", realisticUrl(), 81},
        {"largest text of version 40", std::string(2953, 'a'), 177},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> gif;
        EXPECT_TRUE(warningsOf([&] { gif = renderQrCodeGif(c.text); }).empty());
        // Fatal, unlike the checks around it, because the value is dereferenced next.
        ASSERT_TRUE(gif);
        const auto picture = decodeGif(*gif);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, c.modules * kModulePixels);
        EXPECT_EQ(picture->height, c.modules * kModulePixels);
        EXPECT_EQ(modulesOf(*picture, c.modules), encoderModules(c.text));
        EXPECT_EQ(zbarRead(*picture), std::vector<std::string>{c.text});
        // The modules the window draws at its own size are the picture's.
        const auto modules = encodeQrModules(c.text);
        ASSERT_TRUE(modules);
        EXPECT_EQ(modules->width, c.modules);
        EXPECT_EQ(modules->dark, encoderModules(c.text));
    }
    EXPECT_GT(realisticUrl().size(), 490u);
}

TEST(QrCodeTest, NoPictureForTooShortOrTooLongTexts)
{
    struct Case {
        const char* name;
        std::string text;
        bool logged;
    };
    // Too short means under ten UTF-16 units and is refused silently; too long is the encoder's
    // refusal and is logged. Nine Cyrillic letters are 18 bytes, so a count in bytes would wrongly
    // let them through.
    const std::vector<Case> cases = {
        {"empty", "", false},
        {"9 characters", "012345678", false},
        {"9 Cyrillic letters, 18 bytes", "ЂЉЊЋЏђљњћ", false},
        {"one byte more than version 40 holds", std::string(2954, 'a'), true},
        {"8000 bytes", std::string(8000, 'x'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.logged) {
            std::optional<QrModules> modules;
            EXPECT_EQ(warningsOf([&] { modules = encodeQrModules(c.text); }).size(), 1u);
            EXPECT_FALSE(modules);
        }
        // Starts with a value, so that the check for none proves what the call returned.
        std::optional<std::string> gif = "unset";
        const auto warnings = warningsOf([&] { gif = renderQrCodeGif(c.text); });
        EXPECT_FALSE(gif);
        if (c.logged) {
            ASSERT_EQ(warnings.size(), 1u);
            // rfind from position 0 can match only at the start, which makes this a test for the
            // prefix.
            EXPECT_EQ(warnings[0].rfind(qr_code_text::kEncoderRefused, 0), 0u) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        // The card's last invoice asks for no warning on a refusal.
        const auto quiet = warningsOf([&] { gif = renderQrCodeGif(c.text, QrCodeUse::cardInvoice); });
        EXPECT_FALSE(gif);
        EXPECT_TRUE(quiet.empty());
    }
}

// A card's last invoice is quiet about a refused text, but a failed write is logged for both uses,
// each under its own prefix.
TEST(QrCodeTest, PictureThatCannotBeWrittenIsLoggedAsItsUseSays)
{
    const std::string url = "https://tap.sandbox.taxcore.test/v/?vl=AbCdEf";
    const struct {
        const char* name;
        QrCodeUse use;
        const char* prefix;
    } cases[] = {
        {"signed invoice", QrCodeUse::signedInvoice, qr_code_text::kGifFailed},
        {"card's last invoice", QrCodeUse::cardInvoice, "Error generating QR code: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setQrGifWriteLimitForTesting(16);
        std::optional<std::string> gif = "unset";
        const auto warnings = warningsOf([&] { gif = renderQrCodeGif(url, c.use); });
        // Lifted before the checks, since a failing ASSERT_EQ leaves the test at once and would
        // keep the limit in force.
        setQrGifWriteLimitForTesting(std::nullopt);
        EXPECT_FALSE(gif);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind(c.prefix, 0), 0u) << warnings[0];
        EXPECT_GT(warnings[0].size(), std::string(c.prefix).size()) << "the cause follows";
    }
    EXPECT_TRUE(renderQrCodeGif(url, QrCodeUse::cardInvoice)) << "the bound is gone again";
}
