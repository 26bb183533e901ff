/*
 * Builds the two kinds of dialog that the menu actions use: a progress dialog whose text and count
 * change while work runs, and a yes/no question that a coroutine waits on. Both assemble a plain
 * widget box, hand it to AppDialogs::push and from then on work through the Route it returns.
 * Buttons inside a box find that route again from the widget and close it, and the value given to
 * close becomes the answer the question receives. A progress dialog is held by guarded pointers,
 * so updates do nothing once its widgets have gone.
 */
#include "ui/screens/actions/ActionDialogs.h"

#include "ui/widgets/ProgressSpinner.h"

#include "ui/shell/AppLocalizations.h"
#include "ui/shell/Layout.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiContext.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvane::ui {
namespace {

// Base for the limits below: progress boxes stop at 420 + 160 = 580 px, questions at 420 + 140 =
// 560 px.
constexpr int kDialogWidth = 420;

QLabel* titleLabel(const QString& text)
{
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("dialogTitle"));
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

// A widget outside a route is left alone. Without a result the route closes with an invalid
// QVariant.
void closeRouteOf(QWidget* widget, const QVariant& result = {})
{
    if (Route* route = Route::of(widget))
        route->close(result);
}

} // namespace

ProgressDialog ProgressDialog::open(const Options& options)
{
    auto* box = new QWidget;
    box->setObjectName(options.name);
    box->setMinimumWidth(options.inRow ? 0 : 280);
    box->setMaximumWidth(kDialogWidth + 160);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(24, 24, 24, options.cancelText ? 12 : 24);
    layout->setSpacing(16);
    if (options.title)
        layout->addWidget(titleLabel(*options.title));

    ProgressDialog dialog;
    auto* text = new QLabel(options.text);
    text->setObjectName(QStringLiteral("progressText"));
    text->setWordWrap(!options.inRow);
    dialog.m_text = text;
    if (options.inRow) {
        auto* row = new QHBoxLayout;
        row->setSpacing(16);
        row->addWidget(new ProgressSpinner(28, 3));
        row->addWidget(text, 1);
        layout->addLayout(row);
    } else {
        layout->addWidget(new ProgressSpinner(36, 3), 0, Qt::AlignHCenter);
        text->setAlignment(Qt::AlignHCenter);
        layout->addWidget(text);
    }
    // The label exists only when a total was given; setCount returns at once without it. The
    // number itself is not used here, since setCount brings its own total.
    if (options.total) {
        auto* count = new QLabel;
        count->setObjectName(QStringLiteral("progressCount"));
        count->setAlignment(Qt::AlignHCenter);
        count->hide();
        layout->addSpacing(8 - layout->spacing());
        layout->addWidget(count);
        dialog.m_count = count;
    }
    if (options.cancelText) {
        auto* cancel = new QPushButton(*options.cancelText);
        cancel->setObjectName(QStringLiteral("cancelButton"));
        cancel->setFlat(true);
        layout->addWidget(cancel, 0, Qt::AlignRight);
        QObject::connect(cancel, &QPushButton::clicked, box, [box] { closeRouteOf(box); });
    }
    dialog.m_route = AppDialogs::push(box, RouteOptions{RouteKind::dialog, false, false, options.tags, options.name});
    return dialog;
}

void ProgressDialog::setText(const QString& text) const
{
    if (m_text)
        m_text->setText(text);
    if (isOpen())
        m_route->relayout();
}

// setCount(0, 12) writes the text but keeps the line hidden; setCount(3, 12) shows "3 / 12". The
// relayout follows because showing the line changes the height the dialog needs.
void ProgressDialog::setCount(int current, int total) const
{
    if (!m_count)
        return;
    m_count->setText(QStringLiteral("%1 / %2").arg(current).arg(total));
    m_count->setVisible(current > 0);
    if (isOpen())
        m_route->relayout();
}

void ProgressDialog::closeIfOpen() const
{
    if (isOpen())
        m_route->close();
}

Task<bool> askConfirmation(std::function<QString()> title, std::function<QString()> text, Text cancel, Text confirm,
                           QString name)
{
    auto* box = new QWidget;
    box->setObjectName(name);
    box->setMaximumWidth(kDialogWidth + 140);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(16);
    QLabel* heading = titleLabel(QString());
    layout->addWidget(heading);
    auto* message = new QLabel;
    // Both labels start empty, so their words come only from this function. title and text are
    // copied into it, to be called again for a new language.
    followLanguage(box, [heading, message, title, text] {
        heading->setText(title());
        message->setText(text());
    });
    message->setObjectName(QStringLiteral("dialogMessage"));
    message->setWordWrap(true);
    // 420 less the 24 px margins on both sides gives 372 px.
    message->setMinimumWidth(kDialogWidth - 48);
    layout->addWidget(message);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(kButtonGap);
    buttons->addStretch(1);
    auto* no = new QPushButton;
    followText(no, cancel);
    no->setObjectName(QStringLiteral("cancelButton"));
    no->setFlat(true);
    auto* yes = new QPushButton;
    followText(yes, confirm);
    yes->setObjectName(QStringLiteral("confirmButton"));
    buttons->addWidget(no);
    buttons->addWidget(yes);
    layout->addLayout(buttons);
    QObject::connect(no, &QPushButton::clicked, box, [box] { closeRouteOf(box, false); });
    QObject::connect(yes, &QPushButton::clicked, box, [box] { closeRouteOf(box, true); });

    Route* route = AppDialogs::push(box, RouteOptions{RouteKind::dialog, true, true, kNoTag, name});
    auto waiting = AppDialogs::awaitRoute(route);
    const QVariant answer = co_await waiting;
    // An invalid answer, from a route closed without a result, counts as no, just like an explicit
    // false.
    co_return answer.isValid() && answer.toBool();
}

} // namespace orvane::ui
