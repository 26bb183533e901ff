#pragma once

#include <QLabel>

namespace orvane::ui {

// A label that wraps its text over at most a given number of lines and cuts the last one
// with an ellipsis. text() keeps the whole text; only the drawing is cut.
class ElidedLabel final : public QLabel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ElidedLabel)
public:
    explicit ElidedLabel(const QString& text = {}, int maxLines = 1, QWidget* parent = nullptr);

    int maxLines() const { return m_maxLines; }
    // The lines as drawn at the given width, the last one cut when the text needs more.
    QStringList linesFor(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_maxLines;
};

} // namespace orvane::ui
