#include "ui/support/GalleryChecks.h"

#include "ui/screens/about/VersionSection.h"
#include "ui/widgets/ElidedLabel.h"
#include "ui/widgets/StatusTile.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocument>
#include <QToolButton>

#include <algorithm>
#include <functional>

namespace orvane::test {
namespace {

const QChar kEllipsis(0x2026);

bool shown(const QWidget* w)
{
    return w->isVisibleTo(w->window()) && w->width() > 0 && w->height() > 0;
}

// Whether the widget reaches past the edge of an ancestor, up to the first scroll area.
bool reachesPastAncestor(const QWidget* w)
{
    QRect rect = w->rect();
    const QWidget* child = w;
    for (const QWidget* parent = w->parentWidget(); parent; child = parent, parent = parent->parentWidget()) {
        if (qobject_cast<const QAbstractScrollArea*>(parent)
            || parent->objectName() == QLatin1String("qt_scrollarea_viewport"))
            return false;
        rect.translate(child->pos());
        if (!parent->rect().contains(rect))
            return true;
        if (parent->isWindow())
            return false;
    }
    return false;
}

QString plainText(const QLabel* label)
{
    if (label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(label->text()))
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// Why a label's text does not fit; empty when it does.
bool labelCut(const QLabel* label)
{
    const QString text = plainText(label);
    if (text.isEmpty())
        return false;
    if (const auto* version = qobject_cast<const ui::VersionLabel*>(label))
        return version->shownText() != text;
    if (const auto* elided = qobject_cast<const ui::ElidedLabel*>(label)) {
        const QStringList lines = elided->linesFor(elided->contentsRect().width());
        return !lines.isEmpty() && lines.last().endsWith(kEllipsis) && !text.endsWith(kEllipsis);
    }
    if (const auto* title = qobject_cast<const ui::TileTitle*>(label)) {
        const QStringList lines = title->linesFor(title->contentsRect().width());
        return !lines.isEmpty() && lines.last().endsWith(kEllipsis) && !text.endsWith(kEllipsis);
    }
    // A label that cuts its own text shows the ellipsis in its text; no text of the window
    // has one.
    if (text.contains(kEllipsis))
        return true;
    if (label->wordWrap()) {
        const QFontMetrics metrics(label->font());
        int longestWord = 0;
        for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
            longestWord = std::max(longestWord, metrics.horizontalAdvance(word));
        return label->height() < label->heightForWidth(label->width()) || longestWord > label->contentsRect().width();
    }
    const QSize need = label->sizeHint();
    return need.width() > label->width() || need.height() > label->height();
}

bool buttonCut(const QAbstractButton* button)
{
    if (button->text().isEmpty())
        return false;
    // Only Qt's own buttons lay their text out from their size hint; the window's drawn
    // buttons cut their labels themselves.
    const char* kind = button->metaObject()->className();
    if (qstrcmp(kind, "QPushButton") != 0 && qstrcmp(kind, "QToolButton") != 0)
        return false;
    return button->sizeHint().width() > button->width();
}

// Whether a menu entry's text does not fit: scrolled out of the menu, drawn with an
// ellipsis, or wider than the menu has room for. The menu is as wide as its widest entry
// needs (text, icon and paddings): one narrower than that cuts every entry whose text needs
// more than what is left after the icon and paddings.
bool menuEntryCut(const QMenu* menu, QAction* action)
{
    // An entry's geometry spans the width the menu asks for, whatever its own: only its
    // height tells whether it is in view.
    const QRect entry = menu->actionGeometry(action);
    if (entry.top() < 0 || entry.bottom() > menu->rect().bottom())
        return true;
    const QString text = action->text();
    if (text.contains(kEllipsis))
        return true;
    const auto advance = [menu](const QAction* item) {
        return QFontMetrics(item->font().resolve(menu->font())).horizontalAdvance(item->text());
    };
    int widest = 0;
    for (const QAction* other : menu->actions()) {
        if (other->isVisible() && !other->isSeparator())
            widest = std::max(widest, advance(other));
    }
    const int room = menu->width() - (menu->sizeHint().width() - widest);
    return advance(action) > room;
}

// Calls visit(widget, text, cut) for each text the widget shows: a label's, a button's, or
// each entry of a menu.
void visitTexts(const QWidget* w, const std::function<void(const QWidget*, const QString&, bool)>& visit)
{
    if (!shown(w))
        return;
    if (const auto* label = qobject_cast<const QLabel*>(w)) {
        visit(w, plainText(label), labelCut(label));
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
        visit(w, button->text(), buttonCut(button));
    } else if (const auto* menu = qobject_cast<const QMenu*>(w)) {
        for (QAction* action : menu->actions()) {
            if (action->isVisible() && !action->isSeparator())
                visit(w, action->text(), menuEntryCut(menu, action));
        }
    }
}

// The same for the root and every widget under it.
void visitTextsUnder(const QWidget* root, const std::function<void(const QWidget*, const QString&, bool)>& visit)
{
    visitTexts(root, visit);
    for (const QWidget* child : root->findChildren<QWidget*>())
        visitTexts(child, visit);
}

QString unescape(const QString& literal)
{
    QString out;
    for (qsizetype i = 0; i < literal.size(); ++i) {
        if (literal[i] == QLatin1Char('\\') && i + 1 < literal.size()) {
            const QChar next = literal[++i];
            out += next == QLatin1Char('n') ? QStringLiteral("\n") : QString(next);
        } else {
            out += literal[i];
        }
    }
    return out;
}

// Adjacent literals ("a" "b") joined, as the compiler does.
QString joinedLiterals(const QString& run)
{
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
    QString text;
    for (auto it = literal.globalMatch(run); it.hasNext();)
        text += unescape(it.next().captured(1));
    return text;
}

QStringList wordsOf(const QString& text)
{
    static const QRegularExpression word(QStringLiteral("[\\p{L}]{2,}"));
    QStringList words;
    for (auto it = word.globalMatch(text); it.hasNext();)
        words << it.next().captured(0);
    return words;
}

WindowVocabulary readVocabulary()
{
    const QString literals = QStringLiteral(R"re(((?:"(?:[^"\\]|\\.)*"\s*)+))re");
    const QRegularExpression pair(QStringLiteral(R"re(Text\s+\w+\s*\{\s*)re") + literals + QStringLiteral(R"re(,\s*)re")
                                  + literals + QStringLiteral(R"re(\})re"));
    const QRegularExpression once(QStringLiteral(R"re((?:same\(|const char\*\s+\w+\s*=)\s*)re") + literals);
    QSet<QString> english;
    QSet<QString> serbian;
    WindowVocabulary vocabulary;
    const QDir folder(QStringLiteral(ORVANE_UI_TEXTS_DIR));
    for (const QString& name : folder.entryList({QStringLiteral("*.h")})) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString source = QString::fromUtf8(file.readAll());
        for (auto it = pair.globalMatch(source); it.hasNext();) {
            const auto match = it.next();
            const QString en = joinedLiterals(match.captured(1));
            const QString sr = joinedLiterals(match.captured(2));
            if (en == sr) {
                vocabulary.englishOnly.insert(en);
                for (const QString& word : wordsOf(en))
                    serbian.insert(word); // shared by both languages
                continue;
            }
            for (const QString& word : wordsOf(en))
                english.insert(word);
            for (const QString& word : wordsOf(sr))
                serbian.insert(word);
        }
        for (auto it = once.globalMatch(source); it.hasNext();) {
            const QString text = joinedLiterals(it.next().captured(1));
            vocabulary.englishOnly.insert(text);
            for (const QString& word : wordsOf(text))
                serbian.insert(word); // shared by both languages
        }
    }
    vocabulary.englishWords = english - serbian;
    return vocabulary;
}

} // namespace

QStringList cutTexts(const QWidget* root)
{
    QStringList cut;
    visitTextsUnder(root, [&cut](const QWidget* w, const QString& text, bool cutHere) {
        // A menu is a window of its own: its entries reach past no ancestor.
        const bool pastEdge = !qobject_cast<const QMenu*>(w) && reachesPastAncestor(w);
        if (!text.isEmpty() && (cutHere || pastEdge))
            cut << text;
    });
    return cut;
}

QStringList englishTexts(const QWidget* root, const QSet<QString>& allowed)
{
    const WindowVocabulary& vocabulary = windowVocabulary();
    QStringList found;
    visitTextsUnder(root, [&](const QWidget*, const QString& text, bool) {
        if (text.isEmpty() || allowed.contains(text) || vocabulary.englishOnly.contains(text))
            return;
        for (const QString& word : wordsOf(text)) {
            if (vocabulary.englishWords.contains(word)) {
                found << text;
                return;
            }
        }
    });
    return found;
}

const WindowVocabulary& windowVocabulary()
{
    static const WindowVocabulary vocabulary = readVocabulary();
    return vocabulary;
}

} // namespace orvane::test
