/*
 * Lets the operator browse the folders below the environment's root and read files as text, in two
 * full-screen dialogs. The explorer finds the root, lists one folder at a time on a worker and
 * keeps the outcome in members, from which render() picks the page to show. Tapping a folder lists
 * it in place; tapping a file pushes a viewer, which reads the file on a worker too. Paths are
 * checked against the root before they are opened. Either dialog may be closed during a wait, so
 * each coroutine tests a guarded pointer before touching its members again.
 */
#include "ui/screens/explorer/DataExplorerDialog.h"

#include "base/Errors.h"
#include "base/ResponseCode.h"
#include "services/errors/ErrorHandler.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/explorer/ExplorerIcons.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/ExplorerTexts.h"
#include "ui/widgets/ElidedLabel.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/ProgressSpinner.h"

#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

namespace orvane::ui {
namespace {

using explorer::EntryIcon;
using explorer::EntryKind;
using explorer::ExplorerEntry;

constexpr int kRowHeight = 52;
constexpr int kEntryIconSize = 24;
constexpr int kErrorIconSize = 48;
constexpr int kBarIconSize = 24;
constexpr int kChevronSize = 24;
constexpr int kSmallTextPixels = 12;
const QColor kGrey = QColor::fromRgba(0xFF9E9E9E);

// The values double as page indices of the stacked widgets, so the pages must be inserted in this
// order.
enum BodyPage { kSpinnerPage, kErrorPage, kListPage, kEmptyPage };
enum ViewerPage { kViewerSpinner, kViewerText, kViewerError };

// Carries the number of the entry's icon, not a row index; the entry's kind travels under
// Qt::UserRole.
constexpr int kIndexRole = Qt::UserRole + 1;

// The bar's icon buttons: an icon large enough to aim at, no focus frame after a click.
QToolButton* barButton(const char* objectName, const char* glyphText, const QString& toolTip)
{
    auto* button = new QToolButton;
    button->setObjectName(QString::fromLatin1(objectName));
    button->setToolTip(toolTip);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::TabFocus);
    button->setFixedSize(40, 40);
    button->setIconSize(QSize(kBarIconSize, kBarIconSize));
    followTheme(button, [button, glyphText] {
        button->setIcon(glyphIcon(glyphText, ThemeManager::current().scheme.onSurface, kBarIconSize));
    });
    return button;
}

QFont smallFont(const QFont& base)
{
    QFont font = base;
    font.setPixelSize(kSmallTextPixels);
    return font;
}

// The bar of both full-screen dialogs: the close button at the start, the title.
QHBoxLayout* dialogBar(QWidget* owner, QWidget* bar, const QString& title)
{
    bar->setObjectName(QStringLiteral("explorerBar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    followThemeStyle(bar, [] {
        // The rule selects by object name, so the bottom line applies to the bar and is not
        // inherited by the buttons and title inside it.
        return QStringLiteral("#explorerBar{border-bottom:1px solid %1;}")
            .arg(ThemeManager::current().scheme.outlineVariant.name(QColor::HexArgb));
    });
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);
    QToolButton* close = barButton("closeButton", glyph::kClose, textOf(texts::kExplorerClose));
    // The route is looked up at the click: the bar is built in the dialog's constructor, before
    // the dialog is pushed onto a route.
    QObject::connect(close, &QToolButton::clicked, owner, [owner] {
        if (Route* route = Route::of(owner))
            route->close();
    });
    layout->addWidget(close);
    auto* titleLabel = new ElidedLabel(title);
    titleLabel->setObjectName(QStringLiteral("dialogTitle"));
    QFont font = titleLabel->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    titleLabel->setFont(font);
    layout->addWidget(titleLabel, 1);
    return layout;
}

// A centred column of the red error icon, 16 px and the text.
QWidget* errorColumn(QLabel*& label)
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    // Only the upper stretch is added here. The callers add the lower one, so the explorer can
    // first place its Retry button under the text.
    layout->addStretch(1);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("errorIcon"));
    followTheme(
        icon, [icon] { icon->setPixmap(explorer::errorPixmap(kErrorIconSize, ThemeManager::current().scheme.error)); });
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    // Handed back through the reference parameter, so the dialog can set the message later.
    label = new QLabel;
    label->setObjectName(QStringLiteral("errorText"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
    return page;
}

QWidget* centred(QWidget* child)
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    layout->addWidget(child, 0, Qt::AlignCenter);
    layout->addStretch(1);
    return page;
}

// One compact row per entry: icon, name, "Folder" or "File" below it in grey, a chevron
// at the end of a folder's row.
class EntryDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        // The height is fixed, which is what allows the list to treat all its rows as equally
        // tall.
        return {option.rect.width(), kRowHeight};
    }

    // Draws the whole row by hand from the data that fillList stored: the kind, the icon number
    // and the name.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto kind = EntryKind(index.data(Qt::UserRole).toInt());
        const auto icon = EntryIcon(index.data(kIndexRole).toInt());
        const QRect r = option.rect;
        const auto& scheme = ThemeManager::current().scheme;
        painter->save();
        if (option.state & QStyle::State_MouseOver)
            painter->fillRect(r, withOpacity(scheme.onSurface, 0.06));
        painter->drawPixmap(r.left() + 16, r.top() + (r.height() - kEntryIconSize) / 2,
                            explorer::entryIconPixmap(icon, kEntryIconSize));
        // The text starts 16 + 24 + 16 = 56 pixels from the row's left edge.
        const int textLeft = r.left() + 16 + kEntryIconSize + 16;
        const int chevronWidth = kind == EntryKind::folder ? 32 : 0;
        // In a row whose right() is 399, a folder's text gets 399 - 56 - 32 - 16 = 295 pixels and
        // a file's 327, as a file reserves no room for a chevron.
        const int textWidth = r.right() - textLeft - chevronWidth - 16;
        const QFont nameFont = option.font;
        const QFont subFont = smallFont(option.font);
        const QFontMetrics nameMetrics(nameFont);
        const QFontMetrics subMetrics(subFont);
        // Centres the two text lines as one block: with line heights of 20 and 14 in a 52-pixel
        // row, the name starts 9 pixels down and the kind follows at 29.
        const int top = r.top() + (r.height() - nameMetrics.height() - subMetrics.height()) / 2;
        painter->setFont(nameFont);
        painter->setPen(scheme.onSurface);
        painter->drawText(QRect(textLeft, top, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textWidth));
        painter->setFont(subFont);
        painter->setPen(kGrey);
        painter->drawText(QRect(textLeft, top + nameMetrics.height(), textWidth, subMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          textOf(kind == EntryKind::folder ? texts::kExplorerFolder : texts::kExplorerFile));
        if (kind == EntryKind::folder) {
            // The chevron is centred in its 32-pixel column, so it starts 4 pixels in and keeps
            // clear of the elided name.
            painter->drawPixmap(r.right() - 16 - chevronWidth + (chevronWidth - kChevronSize) / 2,
                                r.top() + (r.height() - kChevronSize) / 2,
                                glyphPixmap(glyph::kChevronRight, scheme.onSurfaceVariant, kChevronSize));
        }
        // Undoes the font and pen changes, since the view goes on to use the same painter for
        // other rows.
        painter->restore();
    }
};

} // namespace

DataExplorerDialog::DataExplorerDialog(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("dataExplorer"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildBar());
    layout->addWidget(buildPathStrip());
    m_body = new QStackedWidget;
    m_body->insertWidget(kSpinnerPage, centred(new ProgressSpinner(36, 3)));
    m_body->insertWidget(kErrorPage, buildErrorPage());
    m_list = new QListWidget;
    m_list->setObjectName(QStringLiteral("entryList"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setUniformItemSizes(true);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setMouseTracking(true);
    // A view does not take ownership of its delegate, so the list is also made its parent.
    m_list->setItemDelegate(new EntryDelegate(m_list));
    // Key presses on the list pass through eventFilter first, which is how Return and Enter open
    // an entry.
    m_list->installEventFilter(this);
    // Passing the row number on works because fillList adds the rows in the order of m_entries.
    connect(m_list, &QListWidget::clicked, this, [this](const QModelIndex& index) { tapEntry(index.row()); });
    m_body->insertWidget(kListPage, m_list);
    auto* empty = new QLabel(textOf(texts::kExplorerEmpty));
    empty->setObjectName(QStringLiteral("emptyText"));
    m_body->insertWidget(kEmptyPage, centred(empty));
    layout->addWidget(m_body, 1);
    // render() touches the bar, the path strip, the error label and the pages, so it can run only
    // once all of them exist. load() renders too and therefore comes last.
    render();
    load();
}

QWidget* DataExplorerDialog::buildBar()
{
    auto* bar = new QWidget;
    QHBoxLayout* layout = dialogBar(this, bar, textOf(texts::kExplorerTitle));
    m_upButton = barButton("goUpButton", glyph::kArrowUp, textOf(texts::kExplorerGoUp));
    connect(m_upButton, &QToolButton::clicked, this, [this] { goUp(); });
    layout->addWidget(m_upButton);
    return bar;
}

QWidget* DataExplorerDialog::buildPathStrip()
{
    m_pathStrip = new QWidget;
    m_pathStrip->setObjectName(QStringLiteral("pathStrip"));
    m_pathStrip->setAttribute(Qt::WA_StyledBackground);
    followThemeStyle(m_pathStrip, [] {
        return QStringLiteral("#pathStrip{background:%1;}")
            .arg(ThemeManager::current().scheme.surfaceContainer.name(QColor::HexArgb));
    });
    auto* layout = new QHBoxLayout(m_pathStrip);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(8);
    auto* icon = new QLabel;
    // Drawn inside the callback so that it can be drawn again when the theme changes.
    followTheme(icon, [icon] { icon->setPixmap(explorer::openFolderPixmap(16)); });
    layout->addWidget(icon);
    m_pathLabel = new ElidedLabel;
    m_pathLabel->setObjectName(QStringLiteral("pathText"));
    m_pathLabel->setFont(smallFont(font()));
    layout->addWidget(m_pathLabel, 1);
    return m_pathStrip;
}

QWidget* DataExplorerDialog::buildErrorPage()
{
    QWidget* page = errorColumn(m_errorLabel);
    // The cast relies on errorColumn giving its page a QVBoxLayout; keep the two in step.
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    auto* retry = new QPushButton(textOf(texts::kExplorerRetry));
    retry->setObjectName(QStringLiteral("retryButton"));
    // Retry starts over at the root, not at the folder that failed.
    connect(retry, &QPushButton::clicked, this, [this] { load(); });
    layout->addWidget(retry, 0, Qt::AlignCenter);
    layout->addStretch(1);
    return page;
}

void DataExplorerDialog::load()
{
    spawn(runLoad(), category::kInternal, "DataExplorerDialog.load");
}

// The coroutine takes its folder by value, so it has its own copy even though this parameter is a
// reference that may end sooner.
void DataExplorerDialog::openFolder(const QString& folder)
{
    spawn(runOpenFolder(folder), category::kInternal, "DataExplorerDialog.openFolder");
}

// Finds the root folder and then opens it through runOpenFolder. Every failure on the way ends in
// fail(), which also takes the spinner down.
Task<> DataExplorerDialog::runLoad()
{
    m_isLoading = true;
    m_errorText.clear();
    render();
    try {
        if (!backend().isConfigured()) {
            fail(textOf(texts::kExplorerNotInitialized));
            co_return;
        }
        const std::optional<QString> root = backend().environmentRootFolder();
        if (!root || root->isEmpty()) // an empty path would name the working folder
            throw SdcException(ResponseCode::seIsNotPresent);
        // Stored in resolved form, like m_currentFolder, because goUp and render compare the two
        // as plain strings to recognise the root.
        m_rootFolder = explorer::resolvedPath(*root);
    } catch (...) {
        fail(textOf(texts::kExplorerLoadFailed) + QString::fromStdString(orvane::errorText(std::current_exception())));
        co_return;
    }
    auto opening = runOpenFolder(*m_rootFolder);
    co_await opening;
}

// Lists a folder and makes it the current one only after the listing has succeeded. On a failure
// the previous folder and entries stay in place, so the path strip still shows the last folder
// that opened.
Task<> DataExplorerDialog::runOpenFolder(QString folder)
{
    m_isLoading = true;
    m_errorText.clear();
    render();
    // Links are followed before the comparison, so no link leads out of the root.
    if (m_rootFolder && !explorer::isInsideRoot(folder, *m_rootFolder)) {
        fail(textOf(texts::kExplorerAccessDenied));
        co_return;
    }
    const QString target = explorer::resolvedPath(folder);
    QPointer<DataExplorerDialog> self(this);
    // The handler may run after the dialog is gone, so it only keeps the exception. The error is
    // shown further down, once self has been tested.
    std::exception_ptr failure;
    std::vector<ExplorerEntry> listed;
    try {
        // Runs on a worker, so it captures just the path by value and touches no widget or member.
        auto listing = [target] { return explorer::listFolder(target); };
        auto pending = runOnWorker(std::move(listing));
        listed = co_await pending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        fail(textOf(texts::kExplorerListFailed) + QString::fromStdString(orvane::errorText(failure)));
        co_return;
    }
    m_currentFolder = target;
    m_entries = std::move(listed);
    // Tells fillList that its rows belong to the former folder and must be built again.
    m_entriesShown = false;
    m_isLoading = false;
    render();
}

// Ends a load with an error. The loading flag must be cleared before render(), which otherwise
// would keep showing the spinner.
void DataExplorerDialog::fail(const QString& text)
{
    m_errorText = text;
    m_isLoading = false;
    render();
}

void DataExplorerDialog::goUp()
{
    if (!m_currentFolder || !m_rootFolder || *m_currentFolder == *m_rootFolder)
        return;
    // The folder above in the path: from /data/env/a this is /data/env. It is still checked
    // against the root before it is opened.
    const QString parent = QFileInfo(*m_currentFolder).absolutePath();
    if (explorer::isInsideRoot(parent, *m_rootFolder))
        openFolder(parent);
}

void DataExplorerDialog::tapEntry(int index)
{
    // Taps during a load are ignored, as the entries are about to be replaced. The range test also
    // drops the -1 that stands for no current row.
    if (m_isLoading || index < 0 || index >= int(m_entries.size()))
        return;
    // Copied, because opening a folder replaces m_entries.
    const ExplorerEntry entry = m_entries[std::size_t(index)];
    if (entry.kind == EntryKind::folder) {
        openFolder(entry.path);
        return;
    }
    // Entries that are neither folder nor file do nothing when tapped.
    if (entry.kind != EntryKind::file)
        return;
    if (m_rootFolder && !explorer::isInsideRoot(entry.path, *m_rootFolder)) {
        fail(textOf(texts::kExplorerAccessDenied));
        return;
    }
    // The viewer is pushed on top and not awaited, so the explorer stays below it as it was. It
    // receives the root as well, to make its own check before reading.
    AppDialogs::push(new FileViewerDialog(entry.path, m_rootFolder),
                     RouteOptions{RouteKind::fullScreen, true, true, kAboutCard, QStringLiteral("fileViewer")});
}

bool DataExplorerDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // The row goes through tapEntry just as a click does. Returning true ends the key
            // event here, so the list does not act on it as well.
            tapEntry(m_list->currentIndex().row());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Brings every widget in line with the members and may be called at any time after construction.
// Loading wins over an error, an error over the entries, and the empty page is what remains.
void DataExplorerDialog::render()
{
    // Hidden until a folder has been opened; after that it is visible everywhere but disabled at
    // the root.
    m_upButton->setVisible(m_currentFolder && m_rootFolder);
    m_upButton->setEnabled(m_currentFolder && m_rootFolder && *m_currentFolder != *m_rootFolder);
    m_pathStrip->setVisible(m_currentFolder.has_value());
    m_pathLabel->setText(m_currentFolder ? QDir::toNativeSeparators(*m_currentFolder) : QString());
    m_errorLabel->setText(m_errorText);
    if (m_isLoading) {
        m_body->setCurrentIndex(kSpinnerPage);
    } else if (!m_errorText.isEmpty()) {
        m_body->setCurrentIndex(kErrorPage);
    } else if (!m_entries.empty()) {
        fillList();
        m_body->setCurrentIndex(kListPage);
    } else {
        m_body->setCurrentIndex(kEmptyPage);
    }
}

void DataExplorerDialog::fillList()
{
    // The rows are built once per listing; runOpenFolder clears the flag when it stores new
    // entries.
    if (m_entriesShown)
        return;
    m_entriesShown = true;
    m_list->clear();
    for (const ExplorerEntry& entry : m_entries) {
        // Row n must stand for m_entries[n], since tapEntry uses the row as an index.
        auto* item = new QListWidgetItem(explorer::entryName(entry.path));
        item->setData(Qt::UserRole, int(entry.kind));
        item->setData(kIndexRole, int(explorer::entryIconOf(entry)));
        item->setToolTip(entry.path);
        m_list->addItem(item);
    }
    m_list->scrollToTop();
}

FileViewerDialog::FileViewerDialog(QString path, std::optional<QString> root, QWidget* parent)
    : QWidget(parent), m_path(std::move(path)), m_root(std::move(root))
{
    setObjectName(QStringLiteral("fileViewer"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new QWidget;
    dialogBar(this, bar, explorer::entryName(m_path));
    layout->addWidget(bar);
    m_body = new QStackedWidget;
    m_body->insertWidget(kViewerSpinner, centred(new ProgressSpinner(36, 3)));
    m_text = new QPlainTextEdit;
    m_text->setObjectName(QStringLiteral("fileText"));
    m_text->setReadOnly(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Breaks inside a word when it has to, so a long unbroken line still fits the width without
    // sideways scrolling.
    m_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QFont mono;
    mono.setFamilies({QStringLiteral("monospace"), QStringLiteral("Courier New"), QStringLiteral("Monaco"),
                      QStringLiteral("Consolas"), QStringLiteral("Liberation Mono")});
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(kSmallTextPixels);
    m_text->setFont(mono);
    m_text->document()->setDocumentMargin(16);
    m_body->insertWidget(kViewerText, m_text);
    m_body->insertWidget(kViewerError, buildErrorPage());
    layout->addWidget(m_body, 1);
    // Started last, because read() switches pages and fills labels that must exist by then.
    spawn(read(), category::kInternal, "FileViewerDialog.read");
}

QWidget* FileViewerDialog::buildErrorPage()
{
    QWidget* page = errorColumn(m_errorLabel);
    static_cast<QVBoxLayout*>(page->layout())->addStretch(1);
    return page;
}

// What the viewer shows at the moment: nothing while it is still reading, then the error text if
// there is one, else the file's text.
QString FileViewerDialog::shownText() const
{
    if (m_isReading)
        return {};
    return m_errorText.isEmpty() ? m_text->toPlainText() : m_errorText;
}

// Reads the file on a worker and then shows either the text or the error page. A refused path is
// raised as an exception inside the try block, so it takes the same way out as a read error.
Task<> FileViewerDialog::read()
{
    m_body->setCurrentIndex(kViewerSpinner);
    QPointer<FileViewerDialog> self(this);
    std::exception_ptr failure;
    QString text;
    try {
        // Checked again here: the link may have changed since the folder was listed.
        if (m_root && !explorer::isInsideRoot(m_path, *m_root))
            throw std::runtime_error(textOf(texts::kExplorerAccessDenied).toStdString());
        // Resolved here and captured by value, so the worker reads this path without reaching into
        // the dialog.
        const QString target = explorer::resolvedPath(m_path);
        auto reading = [target] { return explorer::readUtf8File(target); };
        auto pending = runOnWorker(std::move(reading));
        text = co_await pending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Cleared only after the guard and for both outcomes, so shownText() stops answering with an
    // empty text.
    m_isReading = false;
    if (failure) {
        m_errorText = textOf(texts::kViewerReadFailed) + QString::fromStdString(orvane::errorText(failure));
        m_errorLabel->setText(m_errorText);
        m_body->setCurrentIndex(kViewerError);
        co_return;
    }
    m_text->setPlainText(text);
    m_body->setCurrentIndex(kViewerText);
}

// Completes when the explorer is closed; without a navigator it returns at once and builds
// nothing.
Task<> AppDialogs::openDataExplorer()
{
    if (!navigator())
        co_return;
    Route* route = push(new DataExplorerDialog,
                        RouteOptions{RouteKind::fullScreen, true, true, kAboutCard, QStringLiteral("dataExplorer")});
    auto closing = awaitRoute(route);
    co_await closing;
}

} // namespace orvane::ui
