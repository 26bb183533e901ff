#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

class QWidget;

namespace orvane::test {

// What a gallery picture must not show.
//
// The texts are those of labels, buttons and the entries of a menu (a pop-up: pass the menu
// itself, a window of its own, as the root).
//
// cutTexts: the visible texts that do not fit their widget: drawn with an ellipsis, wrapped
// into more lines than the widget is high, wider than a label or button that does not wrap,
// wider than a menu leaves room for or scrolled out of it, or reaching past an ancestor's
// edge (content of a scroll area may scroll out of view).
QStringList cutTexts(const QWidget* root);

// englishTexts: the visible texts of a Serbian screen that carry an English word of the
// window's own texts: a word of the English side of a text that has its own Serbian form,
// found in no Serbian form and in no text that reads the same in both languages. Texts that
// the window shows in English only (those written once) are not reported; `allowed` names
// the others a screen shows on purpose (data such as reader names, service messages).
QStringList englishTexts(const QWidget* root, const QSet<QString>& allowed = {});

// The window's texts, read from its texts/ headers: the English words described above, and
// every text written once.
struct WindowVocabulary {
    QSet<QString> englishWords;
    QSet<QString> englishOnly;
};
const WindowVocabulary& windowVocabulary();

} // namespace orvane::test
