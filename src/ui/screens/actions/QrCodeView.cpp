/*
 * Encodes a text into QR modules once, on construction, and draws them centred on a white square
 * at every paint; without a symbol only the white square appears.
 */
#include "ui/screens/actions/QrCodeView.h"

#include <QPainter>

namespace orvane::ui {
namespace {

constexpr int kQuietZoneModules = 4;

} // namespace

QrCodeView::QrCodeView(const QString& text, int side, QWidget* parent)
    : QWidget(parent), m_text(text), m_modules(encodeQrModules(text.toStdString()))
{
    setObjectName(QStringLiteral("qrCode"));
    setFixedSize(side, side);
}

QrCodeView::~QrCodeView() = default;

void QrCodeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (!m_modules)
        return;
    const int count = m_modules->width;
    // Whole pixels per module keep every module the same size on screen.
    const int module = std::max(1, width() / (count + 2 * kQuietZoneModules));
    // Centres the symbol and leaves the rounding remainder to the margin. With side 300 and 25
    // modules, a module is 300 / 33 = 9 pixels and the offset (300 - 225) / 2 = 37.
    const int offset = (width() - module * count) / 2;
    for (int y = 0; y < count; ++y) {
        for (int x = 0; x < count; ++x) {
            if (m_modules->isDark(x, y))
                painter.fillRect(offset + x * module, offset + y * module, module, module, Qt::black);
        }
    }
}

} // namespace orvane::ui
