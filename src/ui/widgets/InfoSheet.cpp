/*
 * Builds the parts of a sheet as plain widget trees and stacks them into one frame. The caller
 * makes the title and the body items first and hands them to buildInfoSheet, whose layouts become
 * their owners. Colours that depend on the theme are computed inside the callbacks given to
 * followTheme and followThemeStyle, so a theme change needs no rebuild. No widget here stores its
 * route: the close button and copyAndClose look it up with Route::of at the moment of the click,
 * so a sheet can be built before it is placed in one.
 */
#include "ui/widgets/InfoSheet.h"

#include "ui/dialogs/AppDialogs.h"
#include "ui/shell/Theme.h"
#include "ui/texts/InfoSheetTexts.h"
#include "ui/widgets/Icons.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvane::ui {
namespace {

// This size plus the title row's spacing of 12 makes the left margin of 40 that buildDialogTitle
// gives the subtitle. Change the three together, or the subtitle no longer lines up with the
// title's text.
constexpr int kTitleIconSize = 28;
constexpr int kTitleCopySize = 20;
constexpr int kRowIconSize = 16;
constexpr int kRowCopySize = 18;
constexpr int kStatusIconSize = 20;
constexpr int kStepCircle = 24;
constexpr int kStepTick = 16;
constexpr int kSideMargin = 24;

// An icon as a label; the glyph and its colour stay readable as properties. The colour is
// asked for again after every theme change.
QLabel* iconLabel(const char* icon, std::function<QColor()> color, int size)
{
    // The callback below keeps the bare pointer, not a copy of the glyph, so `icon` must outlive
    // the label. The string literals of the glyph namespace do.
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("icon"));
    label->setFixedSize(size, size);
    label->setProperty("glyph", QString::fromUtf8(icon));
    followTheme(label, [label, icon, size, color = std::move(color)] {
        const QColor now = color();
        label->setPixmap(glyphPixmap(icon, now, size));
        label->setProperty("glyphColor", now);
    });
    return label;
}

QLabel* iconLabel(const char* icon, const QColor& color, int size)
{
    // A fixed colour takes the same path as a themed one: after a theme change the glyph is drawn
    // again in the unchanged colour.
    return iconLabel(icon, std::function<QColor()>([color] { return color; }), size);
}

// The colour, or the theme's colour of that role when none is given.
std::function<QColor()> colorOr(const std::optional<QColor>& color, QColor (*role)())
{
    // The colour is copied into the function, since the struct it comes from may be gone by the
    // next theme change. Without a colour the role itself is returned and asked anew each time.
    if (color)
        return [c = *color] { return c; };
    return role;
}

QColor primaryColor()
{
    return ThemeManager::current().scheme.primary;
}

QString colorCss(const QColor& color)
{
    // HexArgb puts the alpha first, the order Qt style sheets read, so translucent colours
    // survive: the sheets' green becomes "color:#ff4caf50;".
    return QStringLiteral("color:%1;").arg(color.name(QColor::HexArgb));
}

void mutedText(QWidget* widget)
{
    followThemeStyle(widget, [] { return colorCss(mutedColor()); });
}

void setWeight(QWidget* widget, QFont::Weight weight)
{
    QFont font = widget->font();
    font.setWeight(weight);
    widget->setFont(font);
}

QToolButton* copyButton(int iconSize, const QString& toolTip)
{
    // The button comes without an action. The caller connects clicked, and may rename it as
    // buildDialogTitle does.
    auto* button = new QToolButton;
    button->setObjectName(QStringLiteral("copyButton"));
    followTheme(button, [button, iconSize] {
        button->setIcon(glyphIcon(glyph::kCopy, ThemeManager::current().scheme.onSurfaceVariant, iconSize));
    });
    button->setIconSize(QSize(iconSize, iconSize));
    button->setAutoRaise(true);
    button->setToolTip(toolTip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// A scroll area as high as its content: the route, not the area, limits the sheet's height.
class SheetBody final : public QScrollArea {
public:
    SheetBody()
    {
        // The body is kept as wide as the viewport, so long texts wrap. With the horizontal bar
        // off, anything wider could not be reached.
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Preferred is a wish, not a minimum: where the sheet gets less height than its content
        // needs, the layout may make this area lower, and the body then scrolls.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    Q_DISABLE_COPY_MOVE(SheetBody)

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // Wrapped labels grow taller as the sheet narrows, so the height has to be worked out for
        // the width at hand. At a width of 400 the body's items get 352, after the side margins of
        // 24. Before setWidget there is no inner widget, and the height is 0.
        QWidget* inner = widget();
        if (!inner)
            return 0;
        return inner->hasHeightForWidth() ? inner->heightForWidth(width) : inner->sizeHint().height();
    }
    QSize sizeHint() const override
    {
        // QScrollArea limits its own hint to a multiple of the font height, which would cut a long
        // body short, so the content's hint is passed on whole.
        QWidget* inner = widget();
        return inner ? inner->sizeHint() : QScrollArea::sizeHint();
    }
};

QWidget* dragHandle()
{
    // The handle takes 12 + 4 + 8 = 24 pixels of the sheet's height. It is only drawn here; no
    // mouse handling is attached to it.
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 12, 0, 8);
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("dragHandle"));
    bar->setFixedSize(32, 4);
    followThemeStyle(bar, [] {
        return QStringLiteral("#dragHandle{background:%1;border-radius:2px;}")
            .arg(withOpacity(mutedColor(), 0.4).name(QColor::HexArgb));
    });
    layout->addWidget(bar, 0, Qt::AlignHCenter);
    return holder;
}

} // namespace

InfoRow InfoRow::forFlag(const QString& trueText, const QString& falseText, bool value, const QString& label,
                         bool invert)
{
    // Only the icon and its colour obey `invert`; the text follows the flag itself. With value
    // true and invert true the row shows trueText beside a red cross.
    const bool good = invert ? !value : value;
    return InfoRow{good ? glyph::kTick : glyph::kCross, good ? sheetGreen() : sheetRed(), label,
                   value ? trueText : falseText, false};
}

QWidget* buildDialogTitle(const DialogTitle& title)
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("sheetTitle"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(iconLabel(title.icon, colorOr(title.color, primaryColor), kTitleIconSize));
    auto* text = new QLabel(title.title);
    text->setObjectName(QStringLiteral("sheetTitleText"));
    text->setWordWrap(true);
    QFont font = text->font();
    font.setWeight(QFont::Bold);
    // Relative to the label's own font, so the title grows with the application's text size: 10
    // points become 13.
    font.setPointSizeF(font.pointSizeF() * 1.3);
    text->setFont(font);
    row->addWidget(text, 1);
    // An empty function means no button, and copyTooltip is then ignored.
    if (title.copyAction) {
        auto* copy = copyButton(kTitleCopySize, title.copyTooltip.value_or(QString()));
        copy->setObjectName(QStringLiteral("titleCopyButton"));
        // The action is copied because `title` may not live until the click. Unlike a row's
        // button, this one runs nothing but the action, so closing the sheet or showing a message
        // is up to the caller.
        QObject::connect(copy, &QToolButton::clicked, copy, [action = title.copyAction] { action(); });
        row->addWidget(copy);
    }
    column->addLayout(row);
    if (title.subtitle) {
        auto* subtitle = new QLabel(*title.subtitle);
        subtitle->setObjectName(QStringLiteral("sheetSubtitle"));
        subtitle->setWordWrap(true);
        mutedText(subtitle);
        subtitle->setContentsMargins(40, 0, 0, 0);
        column->addWidget(subtitle);
    }
    return box;
}

QWidget* buildInfoRow(const InfoRow& row)
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("infoRow"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    line->addWidget(iconLabel(row.icon, colorOr(row.iconColor, mutedColor), kRowIconSize));
    auto* label = new QLabel(row.label);
    label->setObjectName(QStringLiteral("infoRowLabel"));
    mutedText(label);
    line->addWidget(label, 1);
    if (row.copyable) {
        auto* copy = copyButton(kRowCopySize, textOf(texts::kCopy));
        // The lambda keeps its own copy of the value, as `row` may be gone by then. The button
        // itself serves as the starting point for finding the route.
        QObject::connect(copy, &QToolButton::clicked, copy, [copy, value = row.value] { copyAndClose(copy, value); });
        line->addWidget(copy);
    }
    column->addLayout(line);
    auto* value = new QLabel(row.value);
    value->setObjectName(QStringLiteral("infoRowValue"));
    value->setWordWrap(true);
    // Shown literally, so a value with markup characters looks the same as what the copy button
    // puts on the clipboard.
    value->setTextFormat(Qt::PlainText);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setWeight(value, QFont::Medium);
    column->addWidget(value);
    return box;
}

namespace {

QWidget* statusLine(QLabel* icon, const QString& text)
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("statusLine"));
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    // Held at the top, so the icon stays beside the first line when the text wraps.
    line->addWidget(icon, 0, Qt::AlignTop);
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("statusLineText"));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    setWeight(label, QFont::Medium);
    line->addWidget(label, 1);
    return box;
}

} // namespace

QWidget* buildPrimaryStatusLine(const char* icon, const QString& text)
{
    // Passes the function, not its result, so the icon's colour is asked for again with each
    // theme.
    return statusLine(iconLabel(icon, primaryColor, kStatusIconSize), text);
}

QWidget* buildStatusLine(const char* icon, const QColor& color, const QString& text)
{
    return statusLine(iconLabel(icon, color, kStatusIconSize), text);
}

QWidget* buildSetupStep(int number, const QString& text, bool done)
{
    // `done` is fixed when the step is built; a step that gets done later needs a new widget. A
    // done step ignores `number`.
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("setupStep"));
    box->setProperty("done", done);
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* circle = new QLabel;
    circle->setObjectName(QStringLiteral("stepCircle"));
    circle->setFixedSize(kStepCircle, kStepCircle);
    circle->setAlignment(Qt::AlignCenter);
    followThemeStyle(circle, [done] {
        const auto& scheme = ThemeManager::current().scheme;
        // Fill and ink test the same condition, whether the scheme has a valid primaryContainer,
        // so they come from one matching pair. A scheme without it falls back to primary with
        // onPrimary.
        const QColor fill = done ? sheetGreen()
                                 : (scheme.primaryContainer.isValid() ? scheme.primaryContainer : scheme.primary);
        const QColor ink = done ? QColor(Qt::white)
                                : (scheme.primaryContainer.isValid() ? scheme.onPrimaryContainer : scheme.onPrimary);
        // The first arg call fills %1 and %2 together, the second fills %3 with 24 / 2 = 12, the
        // radius that turns the square label into a circle.
        return QStringLiteral("#stepCircle{background:%1;color:%2;border-radius:%3px;}")
            .arg(fill.name(QColor::HexArgb), ink.name(QColor::HexArgb))
            .arg(kStepCircle / 2);
    });
    if (done) {
        // Drawn once, outside the theme callback, because a done step's tick is white in every
        // theme.
        circle->setPixmap(glyphPixmap(glyph::kCheck, Qt::white, kStepTick));
    } else {
        circle->setText(QString::number(number));
        setWeight(circle, QFont::Bold);
    }
    line->addWidget(circle, 0, Qt::AlignTop);
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("stepText"));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    if (done) {
        QFont font = label->font();
        font.setStrikeOut(true);
        label->setFont(font);
        mutedText(label);
    }
    line->addWidget(label, 1);
    return box;
}

QWidget* buildDivider(int height)
{
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("divider"));
    // The height is that of the holder, while the line stays 1 pixel and is centred in it: a
    // height of 17 leaves 8 above and 8 below.
    holder->setFixedHeight(height);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* line = new QFrame;
    line->setObjectName(QStringLiteral("dividerLine"));
    line->setFixedHeight(1);
    followThemeStyle(line, [] {
        return QStringLiteral("#dividerLine{background:%1;}")
            .arg(ThemeManager::current().scheme.outlineVariant.name(QColor::HexArgb));
    });
    layout->addWidget(line, 0, Qt::AlignVCenter);
    return holder;
}

QWidget* buildGap(int height)
{
    auto* gap = new QWidget;
    gap->setObjectName(QStringLiteral("gap"));
    gap->setFixedHeight(height);
    return gap;
}

QWidget* buildMonospaceText(const QString& text)
{
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("monospaceText"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The system's fixed font is the base, so its other traits stay in force when the family is
    // replaced. The size comes from the label, to match the text around it.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setFamily(QStringLiteral("DejaVu Sans Mono"));
    font.setPointSizeF(label->font().pointSizeF());
    label->setFont(font);
    return label;
}

QWidget* buildInfoSheet(QWidget* title, const std::vector<QWidget*>& body, std::optional<Text> closeText)
{
    // The sheet takes over `title` and every body item by reparenting them, so each must be a
    // valid widget used in one sheet only. An empty body still leaves its margins, 24 + 24 = 48
    // pixels high.
    auto* sheet = new QWidget;
    sheet->setObjectName(QStringLiteral("infoSheet"));
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(dragHandle());

    auto* titleBox = new QWidget;
    auto* titleLayout = new QVBoxLayout(titleBox);
    titleLayout->setContentsMargins(kSideMargin, 8, kSideMargin, 16);
    titleLayout->addWidget(title);
    column->addWidget(titleBox);
    column->addWidget(buildDivider());

    auto* inner = new QWidget;
    inner->setObjectName(QStringLiteral("sheetBody"));
    auto* items = new QVBoxLayout(inner);
    items->setContentsMargins(kSideMargin, kSideMargin, kSideMargin, kSideMargin);
    items->setSpacing(0);
    for (QWidget* item : body)
        items->addWidget(item);
    auto* scroll = new SheetBody;
    scroll->setWidget(inner);
    // The one stretch in the column: spare height goes to the body, while the title and the close
    // button keep theirs.
    column->addWidget(scroll, 1);

    auto* closeBox = new QWidget;
    auto* closeLayout = new QVBoxLayout(closeBox);
    closeLayout->setContentsMargins(kSideMargin, 8, kSideMargin, 16);
    // The text is looked up once, here. A new language reaches it only when the sheet is built
    // again, which LanguageRebuilt does.
    auto* close = new QPushButton(textOf(closeText.value_or(texts::kSheetClose)));
    close->setObjectName(QStringLiteral("sheetCloseButton"));
    close->setFlat(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setMinimumHeight(40);
    // In a sheet that stands outside a route, the click does nothing.
    QObject::connect(close, &QPushButton::clicked, close, [close] {
        if (Route* route = Route::of(close))
            route->close();
    });
    closeLayout->addWidget(close);
    column->addWidget(closeBox);
    return sheet;
}

void copyAndClose(QWidget* inSheet, const QString& text)
{
    // The clipboard comes first, because closing the route may delete the sheet along with the
    // button whose handler holds `text`. Neither argument is used after that. Without a route the
    // text is still copied and the message still shown.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
    if (Route* route = Route::of(inSheet))
        route->close();
    AppDialogs::showSnackMessage(textOf(texts::kCopiedToClipboard));
}

} // namespace orvane::ui
