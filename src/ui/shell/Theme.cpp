#include "ui/shell/Theme.h"

#include "ui/shell/WidgetFollowers.h"

#include <QApplication>

#include <vector>

namespace orvane::ui {
namespace {

QColor argb(quint32 value)
{
    return QColor::fromRgba(value);
}

QColor lerpColor(const QColor& a, const QColor& b, double t)
{
    auto mix = [t](double x, double y) { return x + (y - x) * t; };
    return QColor::fromRgbF(float(mix(a.redF(), b.redF())), float(mix(a.greenF(), b.greenF())),
                            float(mix(a.blueF(), b.blueF())), float(mix(a.alphaF(), b.alphaF())));
}

StatusColors statusColors(bool dark, const ColorScheme& scheme)
{
    StatusColors s;
    s.accent = argb(0xFF26A69A);
    s.warning = argb(0xFFFF9800);
    s.surface = scheme.surface;
    s.shadow = withOpacity(Qt::black, dark ? 0.2 : 0.1);
    s.success = argb(0xFF26A69A);
    s.error = argb(0xFFFF5252);
    s.onStatus = argb(0xFFFFFFFF);
    s.inputFill = argb(dark ? 0xFF424242 : 0xFFEEEEEE);
    s.inputBorder = argb(dark ? 0xFF616161 : 0xFFE0E0E0);
    s.focus = argb(0xFF2196F3);
    return s;
}

Theme& held()
{
    static Theme theme = buildLightTheme();
    return theme;
}

bool isDark(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightness() < 128;
}

// The platform's palette: an application palette that sets no role resolves to it whole.
// The probe and the theme's palette are both set synchronously, so nothing is drawn in
// between.
bool platformPrefersDark()
{
    if (!qApp)
        return false;
    if (!QCoreApplication::testAttribute(Qt::AA_SetPalette))
        return isDark(QGuiApplication::palette());
    QPalette probe(Qt::gray);
    probe.setResolveMask(0);
    QApplication::setPalette(probe);
    const bool dark = isDark(QGuiApplication::palette());
    QApplication::setPalette(held().palette());
    return dark;
}

std::function<bool()>& preferenceSource()
{
    static std::function<bool()> source;
    return source;
}

} // namespace

QColor withOpacity(QColor color, double opacity)
{
    color.setAlphaF(float(opacity));
    return color;
}

StatusColors StatusColors::lerp(const StatusColors& from, const StatusColors& to, double t)
{
    StatusColors s;
    s.accent = lerpColor(from.accent, to.accent, t);
    s.warning = lerpColor(from.warning, to.warning, t);
    s.surface = lerpColor(from.surface, to.surface, t);
    s.shadow = lerpColor(from.shadow, to.shadow, t);
    s.success = lerpColor(from.success, to.success, t);
    s.error = lerpColor(from.error, to.error, t);
    s.onStatus = lerpColor(from.onStatus, to.onStatus, t);
    s.inputFill = lerpColor(from.inputFill, to.inputFill, t);
    s.inputBorder = lerpColor(from.inputBorder, to.inputBorder, t);
    s.focus = lerpColor(from.focus, to.focus, t);
    return s;
}

// The tones of the seed 0xFF1565C0 for a light scheme.
Theme buildLightTheme()
{
    Theme theme;
    theme.dark = false;
    ColorScheme& c = theme.scheme;
    c.primary = argb(0xFF1565C0);
    c.onPrimary = argb(0xFFFFFFFF);
    c.primaryContainer = argb(0xFFD6E3FF);
    c.onPrimaryContainer = argb(0xFF001B3E);
    c.secondary = argb(0xFF607D8B);
    c.onSecondary = argb(0xFFFFFFFF);
    c.surface = argb(0xFFF9F9FF);
    c.onSurface = argb(0xFF191C20);
    c.onSurfaceVariant = argb(0xFF44474E);
    c.surfaceContainer = argb(0xFFEDEDF4);
    c.outline = argb(0xFF74777F);
    c.outlineVariant = argb(0xFFC4C6D0);
    c.error = argb(0xFFF44336);
    c.onError = argb(0xFFFFFFFF);
    theme.status = statusColors(false, c);
    return theme;
}

// The same seed for a dark scheme.
Theme buildDarkTheme()
{
    Theme theme;
    theme.dark = true;
    ColorScheme& c = theme.scheme;
    c.primary = argb(0xFFA9C7FF);
    c.onPrimary = argb(0xFF003063);
    c.primaryContainer = argb(0xFF00468C);
    c.onPrimaryContainer = argb(0xFFD6E3FF);
    c.secondary = argb(0xFF607D8B);
    c.onSecondary = argb(0xFFFFFFFF);
    c.surface = argb(0xFF111318);
    c.onSurface = argb(0xFFE2E2E9);
    c.onSurfaceVariant = argb(0xFFC4C6D0);
    c.surfaceContainer = argb(0xFF1D2024);
    c.outline = argb(0xFF8E9099);
    c.outlineVariant = argb(0xFF44474E);
    c.error = argb(0xFFF44336);
    c.onError = argb(0xFFFFFFFF);
    theme.status = statusColors(true, c);
    return theme;
}

QPalette Theme::palette() const
{
    QPalette p;
    p.setColor(QPalette::Window, scheme.surface);
    p.setColor(QPalette::WindowText, scheme.onSurface);
    p.setColor(QPalette::Base, scheme.surface);
    p.setColor(QPalette::AlternateBase, scheme.surfaceContainer);
    p.setColor(QPalette::Text, scheme.onSurface);
    p.setColor(QPalette::PlaceholderText, scheme.onSurfaceVariant);
    p.setColor(QPalette::Button, scheme.surfaceContainer);
    p.setColor(QPalette::ButtonText, scheme.primary);
    p.setColor(QPalette::Highlight, scheme.primary);
    p.setColor(QPalette::HighlightedText, scheme.onPrimary);
    p.setColor(QPalette::ToolTipBase, scheme.onSurface);
    p.setColor(QPalette::ToolTipText, scheme.surface);
    p.setColor(QPalette::Link, scheme.primary);
    p.setColor(QPalette::Disabled, QPalette::Text, withOpacity(scheme.onSurface, 0.38));
    p.setColor(QPalette::Disabled, QPalette::WindowText, withOpacity(scheme.onSurface, 0.38));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, withOpacity(scheme.onSurface, 0.38));
    return p;
}

const Theme& ThemeManager::current()
{
    return held();
}

namespace {

WidgetFollowers& followers()
{
    static WidgetFollowers list;
    return list;
}

} // namespace

void followTheme(QWidget* widget, std::function<void()> restyle)
{
    restyle();
    followers().add(widget, std::move(restyle));
}

// Qt hands a new application palette on from parent to child, but skips a child that a
// style sheet has touched (one set on it or on one of its own children): that child and
// everything below it would keep the old theme. Such a widget without a palette of its own
// takes the new one here, and hands it on below.
static void refreshStyledPalettes()
{
    for (QWidget* widget : QApplication::allWidgets()) {
        if (widget->testAttribute(Qt::WA_StyleSheet) && !widget->testAttribute(Qt::WA_SetPalette)
            && widget->styleSheet().isEmpty())
            widget->setPalette(QPalette());
    }
}

void followThemeStyle(QWidget* widget, std::function<QString()> css)
{
    followTheme(widget, [widget, css = std::move(css)] { widget->setStyleSheet(css()); });
}

void ThemeManager::apply(bool dark)
{
    const bool changed = held().dark != dark;
    held() = dark ? buildDarkTheme() : buildLightTheme();
    if (qApp)
        QApplication::setPalette(held().palette());
    if (!changed)
        return;
    refreshStyledPalettes();
    // A restyle may add followers (new children), which wait for the next change.
    followers().runAll();
}

bool ThemeManager::systemPrefersDark()
{
    return preferenceSource() ? preferenceSource()() : platformPrefersDark();
}

void ThemeManager::setSystemPreferenceSource(std::function<bool()> source)
{
    preferenceSource() = std::move(source);
}

} // namespace orvane::ui
