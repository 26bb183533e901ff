#pragma once

#include "ui/dialogs/AppDialogs.h"
#include "ui/support/UiHarness.h"

#include <QAbstractButton>
#include <QLabel>

#include <functional>

namespace orvane::test {

// Opens a sheet on the harness' navigator as the screens do, and lets it lay out.
inline ui::Route* openTestSheet(UiHarness& ui, QWidget* sheet)
{
    spawn([](QWidget* content) -> Task<> { co_await ui::AppDialogs::showSheet(nullptr, content); }(sheet), "test",
          "test");
    ui.pump();
    return ui.topRoute();
}

// The info row of a sheet whose label is the given text, or null.
inline QWidget* infoRowLabelled(const QWidget* within, const QString& label)
{
    for (QLabel* l : within->findChildren<QLabel*>(QStringLiteral("infoRowLabel"))) {
        if (l->text() == label)
            return l->parentWidget();
    }
    return nullptr;
}

inline QString valueOf(const QWidget* row)
{
    auto* value = row ? row->findChild<QLabel*>(QStringLiteral("infoRowValue")) : nullptr;
    return value ? value->text() : QString();
}

inline QAbstractButton* copyButtonOf(const QWidget* row)
{
    return row ? row->findChild<QAbstractButton*>(QStringLiteral("copyButton")) : nullptr;
}

// The colour of the first icon within the widget.
inline QColor iconColorIn(const QWidget* within)
{
    auto* icon = within ? within->findChild<QLabel*>(QStringLiteral("icon")) : nullptr;
    return icon ? icon->property("glyphColor").value<QColor>() : QColor();
}

// Runs the body once for each language and theme of the gallery.
inline void forEachLook(const std::function<void(UiHarness&)>& body)
{
    for (const char* language : {"en", "sr"}) {
        for (bool dark : {false, true}) {
            UiHarness ui(QString::fromLatin1(language), dark);
            body(ui);
        }
    }
}

} // namespace orvane::test
