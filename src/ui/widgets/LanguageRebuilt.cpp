#include "ui/widgets/LanguageRebuilt.h"

#include "ui/dialogs/AppDialogs.h"
#include "ui/shell/AppLocalizations.h"

#include <QVBoxLayout>

namespace orvane::ui {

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
    QWidget* old = std::exchange(m_view, m_build());
    layout()->addWidget(m_view);
    delete old;
    if (Route* route = Route::of(this))
        route->relayout();
}

QWidget* rebuiltInEachLanguage(std::function<QWidget*()> build)
{
    return new LanguageRebuilt(std::move(build));
}

} // namespace orvane::ui
