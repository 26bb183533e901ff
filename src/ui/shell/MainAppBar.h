#pragma once

#include "services/state/AppScreenState.h"

#include <QWidget>

class QLabel;
class QMenu;
class QToolButton;

namespace orvane::ui {

// The shell's app bar: the application icon (32 × 32), 8 px, "Orvane" over the version
// line; on the right the selected tab's controls (Home: the Actions menu; About: the Links
// menu and the error-log export; Notifications: none). A 1 px line runs below it.
class MainAppBar final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainAppBar)
public:
    explicit MainAppBar(QWidget* parent = nullptr);

    void setState(const AppScreenState& state);
    void setTab(int index);

    QToolButton* actionsButton() const { return m_actions; }
    QToolButton* linksButton() const { return m_links; }
    QToolButton* exportButton() const { return m_export; }
    QMenu* actionsMenu() const { return m_actionsMenu; }
    QMenu* linksMenu() const { return m_linksMenu; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QToolButton* addControl(const QString& name);
    void retranslate();
    void refreshIcons();
    // Opens the menu under its button without a nested event loop; it is filled as it opens.
    void openMenu(QMenu* menu, QToolButton* button);

    AppScreenState m_state;
    QLabel* m_icon;
    QToolButton* m_actions;
    QToolButton* m_links;
    QToolButton* m_export;
    QMenu* m_actionsMenu;
    QMenu* m_linksMenu;
};

} // namespace orvane::ui
