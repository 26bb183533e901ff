#pragma once

#include "services/state/OperatorInterface.h"

namespace orvane::ui {

// What services ask of the operator, shown on the main window through AppDialogs; with
// no window every call does nothing, as the headless interface does.
class WidgetOperatorInterface final : public OperatorInterface {
public:
    Task<> showMessageDialog(std::string message, std::string title) override;
    Task<> openDataExplorer() override;
    // The card was removed or the reader lost: every route about the card closes, however
    // deep it lies; a blocking route (the mandatory update) and routes about other things
    // stay open.
    void closeOpenDialog() override;
    Task<> showUnsupportedCardDialog() override;
};

} // namespace orvane::ui
