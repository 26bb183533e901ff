#pragma once

#include <QColor>
#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace orvane::ui {

// The colour roles the screens use, generated from the seed 0xFF1565C0 for one brightness;
// the error role is red 0xFFF44336 and the secondary role blue grey 0xFF607D8B.
struct ColorScheme {
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary;
    QColor surface, onSurface, onSurfaceVariant, surfaceContainer;
    QColor outline, outlineVariant;
    QColor error, onError;
};

// The ten status colours each theme carries beside its colour scheme.
struct StatusColors {
    QColor accent, warning, surface, shadow, success, error, onStatus, inputFill, inputBorder, focus;
    // Slot by slot, as the rest of the theme changes between light and dark.
    static StatusColors lerp(const StatusColors& from, const StatusColors& to, double t);
    bool operator==(const StatusColors&) const = default;
};

struct Theme {
    bool dark = false;
    ColorScheme scheme;
    StatusColors status;
    QPalette palette() const;
};

Theme buildLightTheme();
Theme buildDarkTheme();

// The theme of the window: light or dark as the operating system is set.
class ThemeManager final {
public:
    static const Theme& current();
    // Applies the theme of that brightness to the application (palette and style sheet).
    static void apply(bool dark);
    // Whether the operating system is set to dark: the platform's own palette tells, read
    // afresh at each call (the application palette is ours once a theme is applied).
    static bool systemPrefersDark();
    // Where systemPrefersDark reads the setting; an empty source restores the platform's.
    static void setSystemPreferenceSource(std::function<bool()> source);
};

// Runs `restyle` now and again after every change of the application's theme, while the
// widget lives. A screen sets its theme colours (style sheets, palettes, coloured icons) in
// `restyle`, never once at construction, so a live light/dark switch reaches it.
void followTheme(QWidget* widget, std::function<void()> restyle);

// The style sheet that `css` makes, made again after every theme change.
void followThemeStyle(QWidget* widget, std::function<QString()> css);

// The muted colour of texts and icons: the scheme's on-surface-variant.
inline QColor mutedColor()
{
    return ThemeManager::current().scheme.onSurfaceVariant;
}

// A colour at the given opacity (0 to 1).
QColor withOpacity(QColor color, double opacity);

} // namespace orvane::ui
