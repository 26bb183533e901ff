#pragma once

#include <QTimer>
#include <QWidget>

namespace orvane::ui {

// A turning arc in the primary colour, shown while a screen waits for its data. It turns
// only while visible.
class BusySpinner final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BusySpinner)
public:
    explicit BusySpinner(int size = 36, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int m_size;
    int m_angle = 0;
    QTimer m_timer;
};

} // namespace orvane::ui
