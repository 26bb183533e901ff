#pragma once

#include "ui/shell/Layout.h"
#include "ui/shell/ShellIcons.h"
#include "ui/texts/Text.h"

#include <QAbstractButton>
#include <QVariantAnimation>
#include <QWidget>

#include <vector>

class QVBoxLayout;
class QHBoxLayout;

namespace orvane::ui {

class NotificationBadge;
// The rail's badge: the notification count at the icon's upper right corner.
using RailNotificationBadge = NotificationBadge;

// One tab of the shell, as the bottom bar and the rail show it.
struct TabEntry {
    Text label;
    ShellIcon icon;
    bool badge;
};
// Home, Notifications, About: the tabs in their order (their index is their position).
const std::vector<TabEntry>& shellTabs();

// A rail entry: a rounded full-width row of the icon (filled when selected), 12 px and the
// label, cut with an ellipsis; primary on primary-container when selected.
class RailNavItem final : public QAbstractButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RailNavItem)
public:
    RailNavItem(const TabEntry& tab, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    RailNotificationBadge* badge() const { return m_badge; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    TabEntry m_tab;
    bool m_selected = false;
    RailNotificationBadge* m_badge = nullptr;
};

// The side rail: 180 px wide, in the surface colour, one entry per tab from 8 px below the top.
class SideRail final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SideRail)
public:
    static constexpr int kWidth = 180;
    explicit SideRail(QWidget* parent = nullptr);
    void setSelectedIndex(int index);
    const std::vector<RailNavItem*>& items() const { return m_items; }

signals:
    void tabSelected(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<RailNavItem*> m_items;
};

// The Notifications icon of the bottom bar: the tab icon with the badge (hidden at 0).
class NotificationBadgeIcon final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotificationBadgeIcon)
public:
    explicit NotificationBadgeIcon(int iconSize, QWidget* parent = nullptr);
    void setIcon(const QPixmap& icon);
    NotificationBadge* badge() const { return m_badge; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_icon;
    NotificationBadge* m_badge;
};

// A bottom-bar entry: a 3 px selection bar inset 16 px, the icon (22), 4 px and the label on
// one line (weight 600 when selected, else 400).
class BottomNavItem final : public QAbstractButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BottomNavItem)
public:
    BottomNavItem(const TabEntry& tab, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    NotificationBadgeIcon* badgeIcon() const { return m_badgeIcon; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QColor contentColor() const;

    TabEntry m_tab;
    bool m_selected = false;
    NotificationBadgeIcon* m_badgeIcon = nullptr;
    QVariantAnimation m_selection; // the selection bar's opacity, over 200 ms
};

// The bottom bar: the surface colour under a 0.5 px outline-variant line; the entries share
// its width equally.
class BottomNavBar final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BottomNavBar)
public:
    explicit BottomNavBar(QWidget* parent = nullptr);
    void setSelectedIndex(int index);
    const std::vector<BottomNavItem*>& items() const { return m_items; }

signals:
    void tabSelected(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<BottomNavItem*> m_items;
};

// Lays the shell out by the width it has: below 600 px the app bar, the body and the
// bottom bar; from 600 px the app bar over a column of the rail and the quick-actions panel
// (16 px below it), a 1 px divider and the body.
class NavigationScaffold final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NavigationScaffold)
public:
    NavigationScaffold(QWidget* appBar, QWidget* quickActions, QWidget* body, QWidget* parent = nullptr);

    NavigationType navigationType() const { return m_type; }
    void setSelectedIndex(int index);
    SideRail* rail() const { return m_rail; }
    BottomNavBar* bottomBar() const { return m_bottomBar; }
    QWidget* sideColumn() const { return m_sideColumn; }
    QWidget* body() const { return m_body; }

signals:
    void tabSelected(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyType(NavigationType type);

    NavigationType m_type = NavigationType::rail;
    QWidget* m_sideColumn;
    SideRail* m_rail;
    QWidget* m_divider;
    QWidget* m_body;
    BottomNavBar* m_bottomBar;
};

} // namespace orvane::ui
