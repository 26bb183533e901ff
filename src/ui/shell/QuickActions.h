#pragma once

#include "ui/texts/Text.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <optional>

namespace orvane {
struct AppScreenState;
}

namespace orvane::ui {

// A rounded row of the icon (24), 12 px and the label, cut with an ellipsis. Enabled: in
// the on-surface-variant colour, a tap runs the action; disabled: on-surface at 38 %.
class QuickActionButton final : public QAbstractButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QuickActionButton)
public:
    // The icon is a font glyph, or one of the shell's drawn icons (outlined).
    QuickActionButton(const char* glyph, Text label, std::function<void()> action, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QPixmap iconPixmap(const QColor& color) const;

    const char* m_glyph = nullptr;
    Text m_label;
    std::function<void()> m_action;
};

// Under the rail, 180 px wide: a divider, 4 px, then "Status" (enabled with a supported
// card) and "Explore" (enabled with a card and its PIN entered).
class QuickActionsPanel final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QuickActionsPanel)
public:
    QuickActionsPanel(std::function<void()> statusAction, std::function<void()> exploreAction,
                      QWidget* parent = nullptr);
    void setState(const AppScreenState& state);
    QuickActionButton* statusButton() const { return m_status; }
    QuickActionButton* exploreButton() const { return m_explore; }

    static bool statusEnabled(const AppScreenState& state);
    static bool exploreEnabled(const AppScreenState& state);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QuickActionButton* m_status;
    QuickActionButton* m_explore;
};

} // namespace orvane::ui
