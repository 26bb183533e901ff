#pragma once

#include "async/Async.h"

#include <memory>
#include <string>

namespace orvane {

// What services ask of the operator's screen. Services never open dialogs themselves;
// with no screen (headless) every call does nothing and completes at once.
class OperatorInterface {
public:
    virtual ~OperatorInterface() = default;
    virtual Task<> showMessageDialog(std::string message, std::string title) = 0;
    virtual Task<> openDataExplorer() = 0;
    virtual void closeOpenDialog() = 0;
    virtual Task<> showUnsupportedCardDialog() = 0;

    // The interface in use; the headless one until the composition root sets another.
    static std::shared_ptr<OperatorInterface> current();
    static void setCurrent(std::shared_ptr<OperatorInterface> ui);
};

class HeadlessOperatorInterface final : public OperatorInterface {
public:
    Task<> showMessageDialog(std::string, std::string) override { co_return; }
    Task<> openDataExplorer() override { co_return; }
    void closeOpenDialog() override {}
    Task<> showUnsupportedCardDialog() override { co_return; }
};

// The main window and tray icon. This one is the headless form (no display, --headless):
// initialize says so. The window's own form lives with the widgets.
class WindowManagerService {
public:
    virtual ~WindowManagerService() = default;
    virtual Task<> initialize();
    virtual bool isAvailable() const { return false; }
    static WindowManagerService& instance();
};

} // namespace orvane
