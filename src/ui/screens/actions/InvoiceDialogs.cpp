// The two invoice dialogs of the actions menu: the last invoice signed on this device and
// the last invoice read from the card.
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/actions/ActionsMenu.h"
#include "ui/screens/actions/QrCodeView.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/Theme.h"
#include "ui/texts/ActionsMenuTexts.h"

#include "fiscal/InvoiceResult.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>

namespace orvane::ui {
namespace {

using namespace texts::actions;

constexpr int kPreviewQrSide = 300;
constexpr int kCardQrSide = 250;
// The journal's line break: splitJournal cuts and rejoins at it, and journalLabel turns it into a
// plain newline.
const QString kCrLf = QStringLiteral("\r\n");

QFont monospaceFont(double pointSize, bool bold = false)
{
    QFont font;
    font.setFamilies({QStringLiteral("monospace"), QStringLiteral("Courier New"), QStringLiteral("Monaco"),
                      QStringLiteral("Consolas"), QStringLiteral("Liberation Mono")});
    // If none of the listed families is installed, the hint still asks the font system for a
    // fixed-width one, which the journal's columns depend on.
    font.setStyleHint(QFont::Monospace);
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    return font;
}

// Monospace text at line height 1.2; the plain text stays readable as a property.
QLabel* journalLabel(const QString& text, const QString& name)
{
    QString lines = text;
    lines.replace(kCrLf, QStringLiteral("\n"));
    auto* label = new QLabel;
    label->setObjectName(name);
    // Holds the text with single newlines and without markup, since the label's own text is HTML.
    label->setProperty("plainText", lines);
    label->setTextFormat(Qt::RichText);
    // The text is escaped first and its newlines become <br> afterwards; the other way round the
    // breaks themselves would be escaped and shown as text. The pre style keeps runs of spaces,
    // which HTML would otherwise collapse.
    label->setText(QStringLiteral("<div style=\"line-height:120%;white-space:pre;\">%1</div>")
                       .arg(lines.toHtmlEscaped().replace(QStringLiteral("\n"), QStringLiteral("<br>"))));
    label->setFont(monospaceFont(12));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Makes an OK button that closes the route holding box. The route is looked up at the click,
// because the button is built before box is pushed and belongs to no route yet.
QPushButton* okButton(QWidget* box)
{
    auto* ok = new QPushButton(textOf(kOk));
    ok->setObjectName(QStringLiteral("okButton"));
    QObject::connect(ok, &QPushButton::clicked, box, [box] {
        if (Route* route = Route::of(box))
            route->close();
    });
    return ok;
}

// Stacks the number, journal body, QR code and closing line in a scroll area, so a long journal
// stays reachable. The code sits between the body and the closing line, which is why splitJournal
// separates the two.
QWidget* buildInvoicePreview(const InvoiceResult& result)
{
    const JournalParts journal = splitJournal(QString::fromStdString(result.journal));
    auto* inner = new QWidget;
    auto* layout = new QVBoxLayout(inner);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(0);
    auto* number = new QLabel(QString::fromStdString(result.invoiceNumber));
    number->setObjectName(QStringLiteral("invoiceNumber"));
    number->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(number);
    layout->addSpacing(16);
    layout->addWidget(journalLabel(journal.body, QStringLiteral("journalBody")));
    layout->addSpacing(16);
    // Without a verification address both the code and its spacing are left out, so no gap
    // remains.
    if (!result.verificationUrl.empty()) {
        layout->addWidget(new QrCodeView(QString::fromStdString(result.verificationUrl), kPreviewQrSide), 0,
                          Qt::AlignHCenter);
        layout->addSpacing(16);
    }
    // Empty when the journal is a single piece without a line break; the body then already holds
    // all the text.
    if (!journal.lastLine.isEmpty()) {
        layout->addWidget(journalLabel(journal.lastLine, QStringLiteral("journalLastLine")));
        layout->addSpacing(16);
    }
    // The outer widget is created before the OK button because the button needs it to find the
    // route. The button itself goes into the scrolled column, below the text.
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("invoicePreview"));
    layout->addWidget(okButton(box), 0, Qt::AlignHCenter);
    layout->addStretch(1);

    auto* scroll = new QScrollArea;
    // Lets the inner widget follow the width and height of the view instead of staying at its own
    // size hint.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(inner);
    auto* outer = new QVBoxLayout(box);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    return box;
}

// The card version has no journal: a title, the QR code if there is an address, then the invoice
// number and the counter, in a box at most 520 pixels wide.
QWidget* buildCardInvoice(const InvoiceResult& result)
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("cardInvoice"));
    box->setMaximumWidth(520);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(0);
    auto* title = new QLabel;
    followText(title, kLastCardInvoiceTitle);
    title->setObjectName(QStringLiteral("dialogTitle"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(18);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(title);
    layout->addSpacing(24);
    if (!result.verificationUrl.empty()) {
        layout->addWidget(new QrCodeView(QString::fromStdString(result.verificationUrl), kCardQrSide), 0,
                          Qt::AlignHCenter);
        layout->addSpacing(24);
    }
    auto* number = new QLabel(QString::fromStdString(result.invoiceNumber));
    number->setObjectName(QStringLiteral("invoiceNumber"));
    number->setFont(monospaceFont(16, true));
    number->setAlignment(Qt::AlignHCenter);
    number->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(number);
    layout->addSpacing(8);
    auto* counter = new QLabel(QString::fromStdString(result.invoiceCounter));
    counter->setObjectName(QStringLiteral("invoiceCounter"));
    counter->setFont(monospaceFont(14));
    counter->setAlignment(Qt::AlignHCenter);
    // The colour is worked out inside the callback, so it is read from the theme each time the
    // style is built.
    followThemeStyle(counter, [] { return QStringLiteral("color:%1;").arg(mutedColor().name()); });
    layout->addWidget(counter);
    layout->addSpacing(24);
    layout->addWidget(okButton(box), 0, Qt::AlignHCenter);
    return box;
}

} // namespace

JournalParts splitJournal(const QString& journal)
{
    const QStringList pieces = journal.split(kCrLf);
    // No line break at all: everything is body and the closing line stays empty.
    if (pieces.size() < 2)
        return {journal, QString()};
    // A journal ending in CR LF has an empty last piece: its closing line is the one before.
    // One that does not end so keeps its last piece as the closing line, so no text is lost.
    if (!pieces.last().isEmpty())
        return {pieces.mid(0, pieces.size() - 1).join(kCrLf), pieces.last()};
    // "A", "B" and a final CR LF split into "A", "B" and an empty piece, which gives body "A" and
    // closing line "B". A single line "A" with CR LF gives an empty body and "A" as the closing
    // line.
    return {pieces.mid(0, pieces.size() - 2).join(kCrLf), pieces[pieces.size() - 2]};
}

// Completes when the preview is closed. The result is taken by value, so the coroutine keeps its
// own copy and does not depend on the caller's.
Task<> AppDialogs::showInvoicePreview(InvoiceResult result)
{
    // Tested before the widget is built, since without a navigator no route would take it over.
    if (!navigator())
        co_return;
    Route* route = push(buildInvoicePreview(result),
                        RouteOptions{RouteKind::fullScreen, true, true, kAboutCard, QStringLiteral("invoicePreview")});
    auto waiting = awaitRoute(route);
    co_await waiting;
}

// Works like showInvoicePreview, but as a dialog rather than a full screen.
Task<> AppDialogs::showCardInvoice(InvoiceResult result)
{
    if (!navigator())
        co_return;
    Route* route = push(buildCardInvoice(result),
                        RouteOptions{RouteKind::dialog, true, true, kAboutCard, QStringLiteral("cardInvoice")});
    auto waiting = awaitRoute(route);
    co_await waiting;
}

} // namespace orvane::ui
