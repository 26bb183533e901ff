/*
 * A timer steps an angle and asks for a repaint, and the paint draws an open arc turned by that
 * angle. The show and hide events start and stop the timer.
 */
#include "ui/widgets/Spinner.h"

#include "ui/shell/Theme.h"

#include <QPainter>

#include <algorithm>

namespace orvane::ui {

namespace {
constexpr int kFrameMillis = 16;
constexpr int kDegreesPerFrame = 6;
constexpr int kArcDegrees = 270;
} // namespace

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("spinner"));
    setFixedSize(size, size);
    m_timer.setInterval(kFrameMillis);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // The angle wraps from 354 to 0, so it never grows without bound: 60 frames of 16 ms make
        // a turn in about a second.
        m_angle = (m_angle + kDegreesPerFrame) % 360;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = std::max(3.0, width() / 10.0);
    QPen pen(m_color.value_or(ThemeManager::current().scheme.primary), stroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Half the pen's width falls outside the box it draws on, so the box is inset to keep the arc
    // within the widget: at 36 pixels the stroke is 3.6 and the box 28.8 wide.
    const QRectF box = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock.
    painter.drawArc(box, -m_angle * 16, kArcDegrees * 16);
}

void Spinner::showEvent(QShowEvent*)
{
    m_timer.start();
}

void Spinner::hideEvent(QHideEvent*)
{
    m_timer.stop();
}

} // namespace orvane::ui
