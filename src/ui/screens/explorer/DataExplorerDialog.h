#pragma once

#include "async/Async.h"
#include "ui/screens/explorer/ExplorerFiles.h"

#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QStackedWidget;
class QToolButton;

namespace orvane::ui {

class ElidedLabel;

// The read-only explorer of the inserted card's environment folder: it lists one folder at
// a time and never leaves the environment's root, links included. Created anew on every
// opening; it starts loading the root at once.
class DataExplorerDialog final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DataExplorerDialog)
public:
    explicit DataExplorerDialog(QWidget* parent = nullptr);

    const std::optional<QString>& rootFolder() const { return m_rootFolder; }
    const std::optional<QString>& currentFolder() const { return m_currentFolder; }
    const std::vector<explorer::ExplorerEntry>& entries() const { return m_entries; }
    bool isLoading() const { return m_isLoading; }
    const QString& errorText() const { return m_errorText; }
    QListWidget* entryList() const { return m_list; }

    // The load procedure: the root from the environment, then its listing.
    void load();
    void openFolder(const QString& folder);
    // To the parent of the current folder while that stays inside the root.
    void goUp();
    // A folder opens, a file opens in the viewer, anything else does nothing.
    void tapEntry(int index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Task<> runLoad();
    Task<> runOpenFolder(QString folder);
    void fail(const QString& text);
    void render();
    void fillList();
    QWidget* buildBar();
    QWidget* buildPathStrip();
    QWidget* buildErrorPage();

    std::optional<QString> m_rootFolder;
    std::optional<QString> m_currentFolder;
    std::vector<explorer::ExplorerEntry> m_entries;
    bool m_entriesShown = false;
    bool m_isLoading = true;
    QString m_errorText;

    QToolButton* m_upButton = nullptr;
    QWidget* m_pathStrip = nullptr;
    ElidedLabel* m_pathLabel = nullptr;
    QStackedWidget* m_body = nullptr;
    QLabel* m_errorLabel = nullptr;
    QListWidget* m_list = nullptr;
};

// One file of the explorer as UTF-8 text, full screen over the explorer. With a root it
// refuses a file that lies outside it, however it was reached.
class FileViewerDialog final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileViewerDialog)
public:
    explicit FileViewerDialog(QString path, std::optional<QString> root = std::nullopt, QWidget* parent = nullptr);

    const QString& path() const { return m_path; }
    bool isReading() const { return m_isReading; }
    // The text shown, or the error line; empty while reading.
    QString shownText() const;
    bool hasError() const { return !m_errorText.isEmpty(); }

private:
    Task<> read();
    QWidget* buildErrorPage();

    QString m_path;
    std::optional<QString> m_root;
    bool m_isReading = true;
    QString m_errorText;
    QStackedWidget* m_body = nullptr;
    QPlainTextEdit* m_text = nullptr;
    QLabel* m_errorLabel = nullptr;
};

} // namespace orvane::ui
