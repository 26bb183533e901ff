#pragma once

#include "ui/texts/Text.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace orvane::ui {

// The building blocks of the information sheets (status panel, tiles, SDC status).

// A row of the icon (28, in the colour or the primary colour), the bold title and an
// optional copy button; an optional subtitle below, muted, indented 40.
struct DialogTitle {
    const char* icon;
    QString title;
    std::optional<QColor> color{};
    std::optional<QString> subtitle{};
    std::function<void()> copyAction{};
    std::optional<QString> copyTooltip{};
};
QWidget* buildDialogTitle(const DialogTitle& title);

// Label line (icon 16, muted label, optional copy button "Copy") over the value (weight 500,
// selectable). The copy button puts the value on the clipboard, closes the sheet and says
// "Copied to clipboard".
struct InfoRow {
    const char* icon;
    std::optional<QColor> iconColor{};
    QString label;
    QString value;
    bool copyable = false;

    // A row whose value is trueText or falseText, with a green tick or a red cross by the
    // flag (negated when invert is set); never copyable.
    static InfoRow forFlag(const QString& trueText, const QString& falseText, bool value, const QString& label,
                           bool invert = false);
};
QWidget* buildInfoRow(const InfoRow& row);

// The icon (20) in the colour and the text (weight 500).
QWidget* buildStatusLine(const char* icon, const QColor& color, const QString& text);
// The same with the icon in the theme's primary colour of the moment.
QWidget* buildPrimaryStatusLine(const char* icon, const QString& text);

// A numbered circle (24) and the text; done: a green tick and the text struck through.
QWidget* buildSetupStep(int number, const QString& text, bool done);

// The sheet frame: drag handle, title, divider, the body scrolling, and a full-width close
// button ("Close" / "Zatvori" unless given) that closes the sheet.
QWidget* buildInfoSheet(QWidget* title, const std::vector<QWidget*>& body, std::optional<Text> closeText = {});

// The copy action of rows and titles: clipboard, close the sheet, the snack message.
void copyAndClose(QWidget* inSheet, const QString& text);

// The fixed colours of the sheets' ticks, crosses and warnings.
inline QColor sheetGreen()
{
    return QColor::fromRgba(0xFF4CAF50);
}
inline QColor sheetRed()
{
    return QColor::fromRgba(0xFFF44336);
}
inline QColor sheetOrange()
{
    return QColor::fromRgba(0xFFFF9800);
}

// A horizontal divider line, and an empty gap of the given height, for sheet bodies.
QWidget* buildDivider(int height = 1);
QWidget* buildGap(int height);
// A block of text in a monospace font, selectable (environment and tax-rate texts).
QWidget* buildMonospaceText(const QString& text);

} // namespace orvane::ui
