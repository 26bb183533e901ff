#pragma once

#include <QString>

namespace orvane::ui {

// One operator text in both languages of the window: English and Serbian (Latin script).
// Every screen keeps its texts as constants of this type in texts/, so tests and screens
// share them.
struct Text {
    const char* en;
    const char* sr;
};

// The text in the window's active language (AppLocalizations::current()).
QString textOf(const Text& text);

// A text that reads the same in both languages.
constexpr Text same(const char* both)
{
    return Text{both, both};
}

} // namespace orvane::ui
