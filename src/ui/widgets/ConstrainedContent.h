#pragma once

#include <QWidget>

namespace orvane::ui {

// Holds one child: below 600 px wide the child takes the whole width; from 600 px it is at
// most 900 px wide and centred. The child always takes the whole height.
class ConstrainedContent final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConstrainedContent)
public:
    explicit ConstrainedContent(QWidget* child, QWidget* parent = nullptr);

    QWidget* child() const { return m_child; }
    // The child's width for a width of this widget.
    static int childWidthFor(int width);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* m_child;
};

// The child inside a ConstrainedContent.
QWidget* constrainedContent(QWidget* child);

} // namespace orvane::ui
