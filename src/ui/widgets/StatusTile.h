#pragma once

#include "ui/widgets/ServiceStatus.h"

#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace orvane::ui {

// A title of at most two lines, the second cut with an ellipsis when the width is too
// small; text() is the whole title.
class TileTitle final : public QLabel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TileTitle)
public:
    explicit TileTitle(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // The lines as drawn at that width.
    QStringList linesFor(int width) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A small card filled with its status colour: wide, the icon and the title beside it;
// narrow, the icon alone with the title as its tool tip. A tap anywhere calls onTap.
class StatusTile : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusTile)
public:
    explicit StatusTile(QWidget* parent = nullptr);

    // The icon is a glyph of the icon font, drawn in the onStatus colour.
    void setIcon(const QString& glyph);
    void setTitle(const QString& title);
    void setIsActive(bool isActive);
    void setStatus(std::optional<ServiceStatus> status);
    void setWide(bool wide);
    void setOnTap(std::function<void()> onTap) { m_onTap = std::move(onTap); }

    QString iconGlyph() const { return m_glyph; }
    QString title() const { return m_title->text(); }
    bool isActive() const { return m_isActive; }
    std::optional<ServiceStatus> status() const { return m_status; }
    bool isWide() const { return m_wide; }
    QColor color() const { return statusFillColor(m_isActive, m_status); }
    TileTitle* titleLabel() const { return m_title; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void updateIcon();
    void tap();

    QLabel* m_icon = nullptr;
    TileTitle* m_title = nullptr;
    QString m_glyph;
    bool m_isActive = false;
    std::optional<ServiceStatus> m_status;
    bool m_wide = true;
    std::function<void()> m_onTap;
};

} // namespace orvane::ui
