/*
 * Builds the main window and the tray icon with its menu, and keeps two menu items in step with
 * the application state. initialize() makes the window first, the tray second and the state
 * subscription last, since the tray step gives its icon to the window and the subscription updates
 * menu items. Menu clicks spawn coroutines that show the window, open dialogs or quit. A close
 * request comes back through the callback given to MainWindow, which hides the window or lets it
 * close. The top-level widgets have no parent, so quit() or release() must free them.
 */
#include "ui/shell/WindowManager.h"

#include "fiscal/StatusInfo.h"
#include "services/errors/ErrorHandler.h"
#include "services/state/AppStateManager.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/Screens.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/WindowTexts.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDebug>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QVBoxLayout>

#include <stdexcept>

namespace orvane::ui {
namespace {

// Starts with a slash because it is appended directly to a folder path without a trailing one, the
// form applicationDirPath() returns.
constexpr const char* kIconFolder = "/data/assets/icons/";
constexpr const char* kIcoName = "app_icon.ico";
constexpr const char* kPngName = "app_icon.png";

QString errorString(std::exception_ptr error)
{
    return QString::fromStdString(errorText(error));
}

// Looked up at each call: the context's manager when one is set, else the shared instance.
std::shared_ptr<AppStateManager> stateManager()
{
    const auto& manager = UiContext::current().stateManager;
    return manager ? manager : AppStateManager::instance();
}

// A function-local static, so the options exist whether configure() or instance() asks for them
// first.
WindowOptions& programOptions()
{
    static WindowOptions options;
    return options;
}

} // namespace

MainWindow::MainWindow(std::function<void(QCloseEvent*)> onClose) : m_onClose(std::move(onClose))
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(textOf(texts::kWindowTitle));
    // Fixed size: the minimum and the maximum are the size, so the frame cannot be resized.
    setFixedSize(kWidth, kHeight);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

// The layout makes the content a child of the window, so it is freed with it. A second call would
// add a widget below the first, not replace it.
void MainWindow::setContent(QWidget* content)
{
    layout()->addWidget(content);
}

// Searches the child tree at each call; null until content that holds a navigator has been set.
Navigator* MainWindow::navigator() const
{
    return findChild<Navigator*>();
}

// With a callback set, that callback alone accepts or ignores the event; QWidget's own handling
// runs only without one.
void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_onClose)
        m_onClose(event);
    else
        QWidget::closeEvent(event);
}

WidgetWindowManager::WidgetWindowManager(WindowOptions options) : m_options(std::move(options))
{
}

// The window's close callback and the tray's connections capture this manager, so the widgets must
// not outlive it.
WidgetWindowManager::~WidgetWindowManager()
{
    release();
}

WidgetWindowManager& WidgetWindowManager::instance()
{
    // Never destroyed: its widgets are freed by release() while the application object lives.
    static auto* manager = new WidgetWindowManager(programOptions());
    return *manager;
}

void WidgetWindowManager::configure(WindowOptions options)
{
    // The stored copy comes first: if instance() creates the manager now, it starts from these
    // options. The second assignment serves a manager that already exists.
    programOptions() = options;
    instance().m_options = std::move(options);
}

// Asked again at each close request, so a tray host that appears or goes away while the program
// runs changes what closing does.
bool WidgetWindowManager::trayHostAvailable() const
{
    return m_options.trayHostAvailable ? m_options.trayHostAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

// Only the ".ico" is checked. The ".png" path is returned even when that file is missing too, so
// the result is no proof that an icon exists.
QString WidgetWindowManager::chooseTrayIconPath(const QString& programFolder)
{
    const QString folder = programFolder + QString::fromLatin1(kIconFolder);
    const QString ico = folder + QString::fromLatin1(kIcoName);
    return QFileInfo::exists(ico) ? ico : folder + QString::fromLatin1(kPngName);
}

Task<> WidgetWindowManager::initialize()
{
    if (m_initialized)
        co_return;
    // A failure here is logged, not passed to the caller, and m_initialized stays false, so a
    // later call tries again. setupTray() catches its own errors, so a missing tray does not stop
    // the state subscription.
    try {
        createWindow();
        setupTray();
        subscribeToAppState();
        m_initialized = true;
        qInfo("WindowManagerService initialized: the main window is up");
    } catch (...) {
        qCritical().noquote() << QStringLiteral("Failed to initialize WindowManagerService: %1")
                                     .arg(errorString(std::current_exception()));
    }
}

void WidgetWindowManager::createWindow()
{
    if (m_window)
        return;
    // Creating a QWidget without a QApplication aborts the process; throwing first turns that case
    // into a logged failure of initialize().
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        throw std::runtime_error("the program runs without a widget application");
    m_window = new MainWindow([this](QCloseEvent* event) { onWindowClose(event); });
    // The app root holds the window's one navigator and hands it to the dialog service.
    m_window->setContent(createAppRoot());
    // There may be no primary screen; the position is then left to the window system.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Half the window size is taken from the centre of the area free of taskbars. A 1920 ×
        // 1040 area at the origin has its centre at (959, 519), so the window goes to (459, 169).
        m_window->move(area.center() - QPoint(MainWindow::kWidth / 2, MainWindow::kHeight / 2));
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    qInfo("Main window shown");
}

void WidgetWindowManager::setupTray()
{
    try {
        const QString folder = m_options.programFolder.isEmpty() ? QCoreApplication::applicationDirPath()
                                                                 : m_options.programFolder;
        m_trayIconPath = chooseTrayIconPath(folder);
        const bool exists = QFileInfo::exists(m_trayIconPath);
        qInfo().noquote() << QStringLiteral("Tray icon path: %1").arg(m_trayIconPath);
        qInfo().noquote()
            << QStringLiteral("Icon exists: %1").arg(exists ? QStringLiteral("true") : QStringLiteral("false"));
        auto* tray = new QSystemTrayIcon();
        // An image that cannot be loaded leaves the icon without one.
        const QIcon icon(m_trayIconPath);
        tray->setIcon(icon);
        if (m_window && !icon.isNull())
            m_window->setWindowIcon(icon);
        tray->setToolTip(textOf(texts::kTrayTooltip));
        // Stored before the menu is built, so that release() can still free the icon if a later
        // step throws.
        m_trayIcon = tray;
        // No context menu of the tray's own: a click or a right-click opens ours.
        buildTrayMenu();
        QObject::connect(tray, &QSystemTrayIcon::activated, tray,
                         [this](QSystemTrayIcon::ActivationReason reason) { onTrayIconEvent(reason); });
        tray->show();
        if (trayHostAvailable())
            qInfo("System tray icon set up");
        else
            qInfo("System tray icon set up; no tray host shows it: closing the window ends the program");
    } catch (...) {
        qCritical().noquote()
            << QStringLiteral("Failed to setup system tray: %1").arg(errorString(std::current_exception()));
    }
}

// The menu is the context object of each connection, so these end with it. Actions are its
// children and are freed with it. The two items that depend on the card are kept, and
// updateTrayMenuState() sets them at once from the last known state.
QMenu* WidgetWindowManager::buildTrayMenu()
{
    auto* menu = new QMenu();
    menu->setObjectName(QStringLiteral("trayMenu"));
    QObject::connect(menu->addAction(textOf(texts::kTrayOpen)), &QAction::triggered, menu,
                     [this] { spawn(showWindow(), category::kInternal, "WindowManagerService.showWindow"); });
    m_statusItem = menu->addAction(textOf(texts::kTrayStatus));
    QObject::connect(m_statusItem, &QAction::triggered, menu,
                     [this] { spawn(showStatus(), category::kInternal, "WindowManagerService.showStatus"); });
    m_exploreItem = menu->addAction(textOf(texts::kTrayExplore));
    QObject::connect(m_exploreItem, &QAction::triggered, menu,
                     [this] { spawn(openExplorer(), category::kInternal, "WindowManagerService.openExplorer"); });
    menu->addSeparator();
    QObject::connect(menu->addAction(textOf(texts::kTrayQuit)), &QAction::triggered, menu,
                     [this] { spawn(quit(), category::kInternal, "WindowManagerService.quit"); });
    m_trayMenu = menu;
    updateTrayMenuState();
    return menu;
}

// Status needs a card; exploring needs a card and an entered PIN. With a card in but no PIN yet,
// only the status item is enabled. The pointers are null before the menu is built and after
// disposeTray().
void WidgetWindowManager::updateTrayMenuState()
{
    if (m_statusItem)
        m_statusItem->setEnabled(m_lastState.isCardPresent);
    if (m_exploreItem)
        m_exploreItem->setEnabled(m_lastState.isCardPresent && m_lastState.isPinEntered);
}

void WidgetWindowManager::subscribeToAppState()
{
    const auto manager = stateManager();
    // Reading the current state first sets the menu right at once, without waiting for the next
    // change.
    m_lastState = manager->currentState();
    updateTrayMenuState();
    m_stateSubscription = manager->stream().subscribe([this](const AppScreenState& state) { onStateReceived(state); });
}

void WidgetWindowManager::onStateReceived(const AppScreenState& state)
{
    // The menu shows only the two flags: any other change keeps the older record.
    if (state.isCardPresent == m_lastState.isCardPresent && state.isPinEntered == m_lastState.isPinEntered)
        return;
    m_lastState = state;
    updateTrayMenuState();
}

void WidgetWindowManager::onTrayIconEvent(QSystemTrayIcon::ActivationReason reason)
{
    // Trigger is a plain click and Context a right-click; double and middle clicks are ignored.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context)
        return;
    if (m_trayMenu)
        m_trayMenu->popup(QCursor::pos());
}

Task<> WidgetWindowManager::showWindow()
{
    if (!m_window)
        co_return;
    // Clears only the minimized flag and keeps the others, such as maximized; show() alone would
    // leave a minimized window minimized.
    m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

Task<> WidgetWindowManager::showStatus()
{
    try {
        auto showing = showWindow();
        co_await showing;
        // backend() dereferences the pointer unchecked, so an empty one has to be caught here; it
        // ends up in the log like other failures.
        if (!UiContext::current().backend)
            throw std::runtime_error("no services");
        auto reading = backend().getStatus();
        const StatusInfo status = co_await reading;
        // Tagged with kAboutCard, so WidgetOperatorInterface::closeOpenDialog() closes this dialog
        // too when the card goes.
        auto dialog = AppDialogs::showMessageDialog(QString::fromStdString(status.toDisplayText()),
                                                    textOf(texts::kStatusTitle), kAboutCard);
        co_await dialog;
    } catch (...) {
        qCritical().noquote() << QStringLiteral("Failed to get status: %1").arg(errorString(std::current_exception()));
    }
}

Task<> WidgetWindowManager::openExplorer()
{
    auto showing = showWindow();
    co_await showing;
    // Spawned rather than awaited: openExplorer() ends without waiting for the explorer.
    spawn(AppDialogs::openDataExplorer(), category::kInternal, "WindowManagerService.openExplorer");
}

Task<> WidgetWindowManager::quit()
{
    // Set before anything is torn down, so a close request during the quit is accepted instead of
    // hiding the window. m_initialized stays true, so a later initialize() builds nothing.
    m_quitting = true;
    m_stateSubscription.cancel();
    disposeTray();
    // Only the window goes: no service is disposed, the local server goes on serving.
    delete m_window.data();
    qInfo("Main window destroyed; the services go on running");
    co_return;
}

void WidgetWindowManager::onWindowClose(QCloseEvent* event)
{
    if (m_quitting) {
        event->accept();
        return;
    }
    if (trayHostAvailable()) {
        // Ignoring the event stops Qt from closing the window; it is only hidden, and showWindow()
        // brings the same one back with its content.
        event->ignore();
        m_window->hide();
        return;
    }
    // Without a tray host nothing could show the window again: the program ends.
    event->accept();
    qInfo("Main window closed without a tray host: the program stops");
    if (m_options.closeProgram)
        m_options.closeProgram();
    else
        QCoreApplication::quit();
}

void WidgetWindowManager::disposeTray()
{
    // Later: a menu item's own signal may be what is running now.
    if (m_trayIcon) {
        // Hidden now because deleteLater() waits for the event loop. The pointers are cleared by
        // hand below for the same reason: a QPointer turns null only once its object is really
        // deleted.
        m_trayIcon->hide();
        m_trayIcon->deleteLater();
    }
    if (m_trayMenu)
        m_trayMenu->deleteLater();
    m_trayIcon = nullptr;
    m_trayMenu = nullptr;
    m_statusItem = nullptr;
    m_exploreItem = nullptr;
}

// Deletes directly, since the event loop may no longer run to carry out deleteLater(). It must
// therefore not be called from a signal of the tray icon or its menu. After quit() the pointers
// are null and the deletes do nothing.
void WidgetWindowManager::release()
{
    m_stateSubscription.cancel();
    delete m_trayIcon.data();
    delete m_trayMenu.data();
    m_quitting = true;
    delete m_window.data();
}

Task<> quitApplication()
{
    auto quitting = WidgetWindowManager::instance().quit();
    co_await quitting;
}

} // namespace orvane::ui
