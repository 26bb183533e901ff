#pragma once

#include <QScrollArea>

class QVBoxLayout;

namespace orvane::ui {

// The page frame of the Home and About tabs: the content scrolls vertically, padded on all
// four sides by the page's own width (16 px below 600, 24 px up to 1199, 32 px from 1200)
// and, from 600 px, at most 900 px wide and centred.
class ScrollablePage final : public QScrollArea {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScrollablePage)
public:
    explicit ScrollablePage(QWidget* content, QWidget* parent = nullptr);

    QWidget* content() const { return m_content; }
    // The padding and the content's width for the page's current width.
    int padding() const { return paddingFor(width()); }
    int contentWidth() const;
    static int paddingFor(int pageWidth);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void relayout();

    QWidget* m_content;
    QWidget* m_frame;
    QVBoxLayout* m_layout;
};

} // namespace orvane::ui
