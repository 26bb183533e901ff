#pragma once

#include "async/Stream.h"
#include "services/state/AppScreenState.h"
#include "services/state/OperatorInterface.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>

class QCloseEvent;

namespace orvane::ui {

class Navigator;

// The program's main window: a fixed 1000 × 700 frame around the app root and its navigator. Its close
// button only raises the close request; the window manager decides what it does.
class MainWindow final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)
public:
    static constexpr int kWidth = 1000;
    static constexpr int kHeight = 700;

    explicit MainWindow(std::function<void(QCloseEvent*)> onClose);
    void setContent(QWidget* content);
    Navigator* navigator() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void(QCloseEvent*)> m_onClose;
};

// What the window manager takes from its surroundings; the defaults are the program's.
struct WindowOptions {
    // Whether a tray host shows tray icons; without one a hidden window could not be
    // reached again, so closing it ends the program.
    std::function<bool()> trayHostAvailable;
    // The folder of the running program, under which data/assets/icons/ lies; empty: the
    // program's own folder.
    QString programFolder;
    // How the program ends when the window is closed without a tray host; empty: the
    // event loop quits.
    std::function<void()> closeProgram;
};

// The widget form of the main window and tray icon: the window with the app root, the
// tray icon whose menu follows the card and PIN flags of the application state, close to
// the tray, and "Quit", which destroys the window while every service goes on running.
class WidgetWindowManager final : public WindowManagerService {
public:
    explicit WidgetWindowManager(WindowOptions options = {});
    ~WidgetWindowManager() override;
    WidgetWindowManager(const WidgetWindowManager&) = delete;
    WidgetWindowManager& operator=(const WidgetWindowManager&) = delete;

    // The program's one instance (never destroyed; release() frees its widgets).
    static WidgetWindowManager& instance();
    // The program's instance with its options, set before initialize.
    static void configure(WindowOptions options);

    Task<> initialize() override;
    bool isAvailable() const override { return true; }

    void setupTray();
    QMenu* buildTrayMenu();
    void updateTrayMenuState();
    void subscribeToAppState();
    void onTrayIconEvent(QSystemTrayIcon::ActivationReason reason);
    Task<> showWindow();
    Task<> showStatus();
    Task<> openExplorer();
    Task<> quit();
    void onWindowClose(QCloseEvent* event);
    void disposeTray();
    // Frees the window, the tray icon and its menu at once: before the application object
    // goes at the program's end.
    void release();

    // The ".ico" under data/assets/icons/ of the folder when it exists, else the ".png".
    static QString chooseTrayIconPath(const QString& programFolder);

    bool isInitialized() const { return m_initialized; }
    bool isQuitting() const { return m_quitting; }
    const AppScreenState& lastState() const { return m_lastState; }
    MainWindow* window() const { return m_window.data(); }
    QSystemTrayIcon* trayIcon() const { return m_trayIcon.data(); }
    QMenu* trayMenu() const { return m_trayMenu.data(); }
    QAction* statusItem() const { return m_statusItem.data(); }
    QAction* exploreItem() const { return m_exploreItem.data(); }
    const QString& trayIconPath() const { return m_trayIconPath; }

private:
    void createWindow();
    void onStateReceived(const AppScreenState& state);
    bool trayHostAvailable() const;

    WindowOptions m_options;
    bool m_initialized = false;
    bool m_quitting = false;
    AppScreenState m_lastState{};
    QPointer<MainWindow> m_window;
    QPointer<QSystemTrayIcon> m_trayIcon;
    QPointer<QMenu> m_trayMenu;
    QPointer<QAction> m_statusItem;
    QPointer<QAction> m_exploreItem;
    QString m_trayIconPath;
    Subscription m_stateSubscription;
};

// Quits the window of the program's instance (the update service's quit).
Task<> quitApplication();

} // namespace orvane::ui
