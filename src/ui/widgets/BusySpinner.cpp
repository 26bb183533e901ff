/*
 * Draws a three-quarter arc that a timer turns by 12 degrees every 40 ms, so one turn takes 30
 * ticks or about 1.2 seconds. The constructor only sets the timer up; showing the widget starts it
 * and hiding stops it, and each tick asks for a repaint at the new angle.
 */
#include "ui/widgets/BusySpinner.h"

#include "ui/shell/Theme.h"

#include <QPainter>

namespace orvane::ui {

BusySpinner::BusySpinner(int size, QWidget* parent) : QWidget(parent), m_size(size)
{
    setObjectName(QStringLiteral("busySpinner"));
    setFixedSize(size, size);
    m_timer.setInterval(40);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // The remainder keeps the angle from 0 to 348: after 348 comes 0.
        m_angle = (m_angle + 12) % 360;
        update();
    });
}

void BusySpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int stroke = std::max(3, m_size / 10);
    QPen pen(ThemeManager::current().scheme.primary, stroke, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // A pen is centred on its path, so the inset keeps the arc and its round caps inside the
    // widget: size 36 gives a stroke of 3 and a box of 30.
    const QRectF box = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    // Angles in sixteenths of a degree, counter-clockwise from three o'clock.
    painter.drawArc(box, -m_angle * 16, 270 * 16);
}

void BusySpinner::showEvent(QShowEvent* event)
{
    m_timer.start();
    QWidget::showEvent(event);
}

void BusySpinner::hideEvent(QHideEvent* event)
{
    m_timer.stop();
    QWidget::hideEvent(event);
}

} // namespace orvane::ui
