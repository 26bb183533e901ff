#pragma once

#include <QWidget>

#include <functional>

namespace orvane::ui {

// A view made from values alone (a sheet), built again from those values in each new
// language of the window, so that every one of its texts follows the language.
class LanguageRebuilt final : public QWidget {
    Q_OBJECT
public:
    explicit LanguageRebuilt(std::function<QWidget*()> build, QWidget* parent = nullptr);
    // The view of the current language.
    QWidget* view() const { return m_view; }

private:
    void rebuild();

    std::function<QWidget*()> m_build;
    QWidget* m_view = nullptr;
};

// The view that `build` makes, made again in each new language.
QWidget* rebuiltInEachLanguage(std::function<QWidget*()> build);

} // namespace orvane::ui
