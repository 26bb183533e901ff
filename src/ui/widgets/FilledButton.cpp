#include "ui/widgets/FilledButton.h"

#include "ui/shell/Theme.h"

namespace orvane::ui {
namespace {

constexpr int kHeight = 36;

} // namespace

QPushButton* makeFilledButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    // A pill: Qt draws no rounding at all for a radius above half the height, so the
    // height is fixed and the radius is half of it.
    button->setFixedHeight(kHeight);
    followThemeStyle(button, [] {
        const Theme& theme = ThemeManager::current();
        return QStringLiteral("QPushButton{background:%1;color:%2;border:none;border-radius:%3px;padding:0 20px;}")
            .arg(theme.scheme.primary.name(), theme.scheme.onPrimary.name())
            .arg(kHeight / 2);
    });
    return button;
}

} // namespace orvane::ui
