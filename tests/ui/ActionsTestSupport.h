#pragma once

#include "ui/dialogs/AppDialogs.h"
#include "ui/support/UiHarness.h"

#include <QImage>
#include <QMenu>
#include <QPainter>

#include "support/QrRead.h"

#include <memory>
#include <source_location>
#include <string>
#include <vector>

namespace orvane::test {

// The open route of that name, or null.
inline ui::Route* routeNamed(UiHarness& ui, const QString& name)
{
    for (ui::Route* route : ui.routes()) {
        if (route->options().name == name)
            return route;
    }
    return nullptr;
}

inline std::vector<QString> routeNames(UiHarness& ui)
{
    std::vector<QString> names;
    for (ui::Route* route : ui.routes())
        names.push_back(route->options().name);
    return names;
}

// The four languages and themes of the gallery.
struct GalleryLook {
    const char* language;
    bool dark;
};
inline constexpr GalleryLook kGalleryLooks[] = {{"en", false}, {"en", true}, {"sr", false}, {"sr", true}};

// The window with the menu open where it stands, into the gallery; the grab's checks run on
// the menu's entries too.
inline QString grabWithMenu(UiHarness& ui, QMenu& menu, const QString& name,
                            std::source_location where = std::source_location::current())
{
    menu.popup(ui.window().mapToGlobal(QPoint(ui.window().width() - menu.sizeHint().width() - 16, 56)));
    ui.pump();
    const QString path = ui.grab(name, menu, where);
    menu.hide();
    ui.pump();
    return path;
}

// What zbar reads in a picture, set in a white quiet zone.
inline std::vector<std::string> zbarRead(const QImage& picture)
{
    constexpr int kQuiet = 16;
    QImage grey(picture.width() + 2 * kQuiet, picture.height() + 2 * kQuiet, QImage::Format_Grayscale8);
    grey.fill(255);
    {
        QPainter painter(&grey);
        painter.drawImage(kQuiet, kQuiet, picture.convertToFormat(QImage::Format_Grayscale8));
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<std::size_t>(grey.width()) * grey.height());
    for (int y = 0; y < grey.height(); ++y) {
        const uchar* line = grey.constScanLine(y);
        bytes.insert(bytes.end(), line, line + grey.width());
    }
    return zbarReadGrey(grey.width(), grey.height(), bytes);
}

} // namespace orvane::test
