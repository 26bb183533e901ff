#include "ui/widgets/LanguageRebuilt.h"

#include "ui/dialogs/AppDialogs.h"
#include "ui/shell/AppLocalizations.h"

#include <QApplication>
#include <QVBoxLayout>

namespace orvane::ui {
namespace {

// Where the focus widget stands among the view's widgets; -1 when it is not inside.
qsizetype indexInside(const QWidget* view, const QWidget* widget)
{
    if (!view || !widget || !view->isAncestorOf(widget))
        return -1;
    return view->findChildren<QWidget*>().indexOf(widget);
}

// The widget of the new view at the old one's place: the builder makes the same widgets
// from the same values, so the same place holds the same kind of control.
QWidget* counterpart(const QWidget* view, qsizetype index, const QWidget* old)
{
    const QList<QWidget*> widgets = view->findChildren<QWidget*>();
    if (index < 0 || index >= widgets.size())
        return nullptr;
    QWidget* widget = widgets.at(index);
    const bool same = qstrcmp(widget->metaObject()->className(), old->metaObject()->className()) == 0
        && widget->objectName() == old->objectName();
    return same && widget->focusPolicy() != Qt::NoFocus && widget->isEnabled() ? widget : nullptr;
}

} // namespace

LanguageRebuilt::LanguageRebuilt(std::function<QWidget*()> build, QWidget* parent)
    : QWidget(parent), m_build(std::move(build))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    followLanguage(this, [this] { rebuild(); });
}

void LanguageRebuilt::rebuild()
{
    QWidget* focused = QApplication::focusWidget();
    const qsizetype focusAt = indexInside(m_view, focused);
    QWidget* old = std::exchange(m_view, m_build());
    layout()->addWidget(m_view);
    // Shown now rather than on the next turn, so that it can take the keyboard below.
    m_view->show();
    if (focusAt >= 0) {
        // The focus goes over before the old view is deleted: deleted with it, it would go
        // nowhere, and the sheet's route would hear no key until Tab brought it back.
        if (QWidget* same = counterpart(m_view, focusAt, focused))
            same->setFocus(Qt::OtherFocusReason);
        else if (Route* route = Route::of(this))
            route->setFocus(Qt::OtherFocusReason);
        else
            setFocus(Qt::OtherFocusReason);
    }
    delete old;
    if (Route* route = Route::of(this))
        route->relayout();
}

QWidget* rebuiltInEachLanguage(std::function<QWidget*()> build)
{
    return new LanguageRebuilt(std::move(build));
}

} // namespace orvane::ui
