/*
 * Paints either an arc of 270 degrees that a timer moves round, or, once a value is set, an arc
 * from twelve o'clock clamped to that fraction. Setting a value, showing and hiding all go through
 * updateTimer, which decides whether the timer runs. The angle survives a stop, so turning resumes
 * where it left off.
 */
#include "ui/widgets/ProgressSpinner.h"

#include "ui/shell/Theme.h"

#include <QPainter>
#include <QTimer>

#include <algorithm>

namespace orvane::ui {
namespace {
// A full turn is 360 / 12 = 30 steps of 40 ms, or 1.2 seconds.
constexpr int kStepMillis = 40;
constexpr int kStepDegrees = 12;
constexpr int kArcDegrees = 270;
} // namespace

ProgressSpinner::ProgressSpinner(int size, int stroke, std::optional<QColor> color, QWidget* parent)
    : QWidget(parent), m_size(size), m_stroke(stroke), m_color(std::move(color)), m_timer(new QTimer(this))
{
    setObjectName(QStringLiteral("progressSpinner"));
    setFixedSize(size, size);
    m_timer->setInterval(kStepMillis);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + kStepDegrees) % 360;
        update();
    });
}

void ProgressSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_color.value_or(ThemeManager::current().scheme.primary), m_stroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Half the pen lies outside the arc's path, so the path moves inwards: a stroke of 2 gives
    // 1.5, leaving 13 of a 16 pixel square.
    const qreal inset = m_stroke / 2.0 + 0.5;
    const QRectF arc = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // Qt counts sixteenths of a degree, counter-clockwise from three o'clock.
    if (m_value)
        painter.drawArc(arc, 90 * 16, -int(std::clamp(*m_value, 0.0, 1.0) * 360 * 16));
    else
        painter.drawArc(arc, -m_angle * 16, kArcDegrees * 16);
}

void ProgressSpinner::setValue(std::optional<double> value)
{
    m_value = value;
    updateTimer(isVisible());
    update();
}

// No timer runs for a hidden spinner or a measured fraction.
void ProgressSpinner::updateTimer(bool shown)
{
    if (!m_value && shown)
        m_timer->start();
    else
        m_timer->stop();
}

void ProgressSpinner::showEvent(QShowEvent*)
{
    updateTimer(true);
}

void ProgressSpinner::hideEvent(QHideEvent*)
{
    updateTimer(false);
}

} // namespace orvane::ui
