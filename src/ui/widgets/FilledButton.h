#pragma once

#include <QPushButton>

namespace orvane::ui {

// The filled main button of a dialog: a pill in the theme's primary colour with its text in
// the on-primary colour, restyled on every theme change.
QPushButton* makeFilledButton(const QString& text, QWidget* parent = nullptr);

} // namespace orvane::ui
