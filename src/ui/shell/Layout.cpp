/*
 * Turns a width into a navigation type and a title size into a font, so the shell and its pages
 * share the same steps.
 */
#include "ui/shell/Layout.h"

#include <QApplication>
#include <QLabel>

namespace orvane::ui {

NavigationType navigationTypeFor(int width)
{
    // The lower bound belongs to the wider type: 599 gives bottom, 600 and 1199 give rail, 1200
    // gives railExtended.
    if (width < kMediumWidth)
        return NavigationType::bottom;
    if (width < kExpandedWidth)
        return NavigationType::rail;
    return NavigationType::railExtended;
}

QString toString(NavigationType type)
{
    switch (type) {
    case NavigationType::bottom:
        return QStringLiteral("NavigationType.bottom");
    case NavigationType::rail:
        return QStringLiteral("NavigationType.rail");
    case NavigationType::railExtended:
        return QStringLiteral("NavigationType.railExtended");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

QString toString(LabelSize size)
{
    switch (size) {
    case LabelSize::small:
        return QStringLiteral("LabelSize.small");
    case LabelSize::medium:
        return QStringLiteral("LabelSize.medium");
    case LabelSize::large:
        return QStringLiteral("LabelSize.large");
    }
    return {};
}

double titlePointSize(LabelSize size)
{
    // A font sized in pixels reports a point size of -1, so 10 stands in; the three sizes are then
    // 11, 12.5 and 16.
    const double base = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0;
    switch (size) {
    case LabelSize::small:
        return base * 1.1;
    case LabelSize::medium:
        return base * 1.25;
    case LabelSize::large:
        return base * 1.6;
    }
    return base;
}

QLabel* createSubsectionTitle(const QString& text, LabelSize size)
{
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("subsectionTitle"));
    QFont font = label->font();
    font.setPointSizeF(titlePointSize(size));
    // The large title stands out by size alone and keeps the normal weight.
    font.setWeight(size == LabelSize::large ? QFont::Normal : QFont::Medium);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

} // namespace orvane::ui
