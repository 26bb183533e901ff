#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace orvane::ui {

// An indeterminate progress circle in the primary colour (or the given one). It turns only
// while it is shown.
class Spinner final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Spinner)
public:
    explicit Spinner(int size = 36, QWidget* parent = nullptr);
    void setColor(QColor color) { m_color = color; }
    bool isTurning() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::optional<QColor> m_color;
    QTimer m_timer;
    int m_angle = 0;
};

} // namespace orvane::ui
