#pragma once

// What zbar reads in an 8-bit grey picture (0 black, 255 white): an independent QR decoder
// for the pictures the product draws. Its users link PkgConfig::ZBAR.

#include <zbar.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

inline std::vector<std::string> zbarReadGrey(int width, int height, const std::vector<unsigned char>& grey)
{
    using namespace zbar; // zbar.h declares its C API in this namespace under C++
    const std::unique_ptr<zbar_image_scanner_t, void (*)(zbar_image_scanner_t*)> scanner(zbar_image_scanner_create(),
                                                                                         zbar_image_scanner_destroy);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    const std::unique_ptr<zbar_image_t, void (*)(zbar_image_t*)> image(zbar_image_create(), zbar_image_destroy);
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), static_cast<unsigned>(width), static_cast<unsigned>(height));
    zbar_image_set_data(image.get(), grey.data(), grey.size(), nullptr);
    zbar_scan_image(scanner.get(), image.get());
    std::vector<std::string> texts;
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image.get()); s; s = zbar_symbol_next(s))
        texts.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    return texts;
}

} // namespace orvane::test
