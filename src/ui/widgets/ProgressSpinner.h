#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

class QTimer;

namespace orvane::ui {

// A small arc: turning while the work has no measured fraction, else filled to the fraction.
// It turns only while shown.
class ProgressSpinner final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProgressSpinner)
public:
    // size: the square's side; stroke: the arc's width; no colour: the theme's primary.
    explicit ProgressSpinner(int size = 16, int stroke = 2, std::optional<QColor> color = std::nullopt,
                             QWidget* parent = nullptr);

    QSize sizeHint() const override { return {m_size, m_size}; }
    // A fraction from 0 to 1 draws that much of the circle; none turns.
    void setValue(std::optional<double> value);
    std::optional<double> value() const { return m_value; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateTimer(bool shown);

    int m_size;
    int m_stroke;
    std::optional<QColor> m_color;
    std::optional<double> m_value;
    int m_angle = 0;
    QTimer* m_timer = nullptr;
};

} // namespace orvane::ui
