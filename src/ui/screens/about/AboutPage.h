#pragma once

#include "async/Async.h"

#include <QFrame>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace orvane::ui {

class VersionSection;

// --- The small views the sections share.

// A card (elevation 1) with 16 px around its one child.
QFrame* buildSectionCard(QWidget* child);
// Icon (24), 8 px, the title filling the row, and a compact copy button when an action is given.
QWidget* buildSectionHeader(const char* icon, const QString& title, std::function<void()> copyAction = {},
                            const QString& copyTooltip = {});
// A muted label on the left and the value (weight 500) on the right.
QWidget* buildValueRow(const QString& label, const QString& value);
// The small label, 8 px, and the value filling the rest, aligned at the top.
QWidget* buildLabelValueRow(const QString& label, const QString& value);
// Puts the text on the clipboard and says so in the snack bar.
void copyToClipboard(const QString& text);
// Deletes every item of the layout (its widgets later).
void clearLayout(QVBoxLayout* layout);

// --- The sections.

// The readers the page was given, one per line, or the no-readers sentence.
// The framed card of an About section; returns the layout its rows go into.
QVBoxLayout* sectionCardBody(QFrame* section, int spacing);

class CardReadersSection final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CardReadersSection)
public:
    explicit CardReadersSection(QWidget* parent = nullptr);
    void setReaders(const std::vector<std::string>& names);
    // "Card Readers", then every name or the no-readers sentence, one per line.
    QString copyText() const;

private:
    void rebuild();

    std::vector<std::string> m_names;
    QVBoxLayout* m_body = nullptr;
};

// Model, operating system, serial number and screen resolution, read once when built.
class DeviceInfoSection final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceInfoSection)
public:
    explicit DeviceInfoSection(QWidget* parent = nullptr);
    bool isLoading() const { return m_loading; }
    QString copyText() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    Task<> load();
    void rebuild();
    // The window's size in device pixels, once the section is in the window.
    void takeResolution();
    QString shown(const std::optional<QString>& value, bool serial = false) const;

    std::optional<QString> m_model;
    std::optional<QString> m_os;
    std::optional<QString> m_serial;
    std::optional<QString> m_resolution;
    bool m_loading = true;
    bool m_resolutionPending = false;
    QVBoxLayout* m_body = nullptr;
};

// The About tab: what the program is, its version, the card readers and the computer. Its
// reader list is loaded when it is built and again each time it is shown.
class AboutPage final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AboutPage)
public:
    explicit AboutPage(QWidget* parent = nullptr);

    const std::vector<std::string>& readerNames() const { return m_readers; }
    bool isLoadingReaders() const { return m_loadingReaders; }
    VersionSection* versionSection() const { return m_version; }
    CardReadersSection* readersSection() const { return m_readersSection; }
    DeviceInfoSection* deviceSection() const { return m_device; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    Task<> loadReaders();
    void startReaderLoad();

    std::vector<std::string> m_readers;
    bool m_loadingReaders = false;
    QWidget* m_content = nullptr;
    VersionSection* m_version = nullptr;
    CardReadersSection* m_readersSection = nullptr;
    DeviceInfoSection* m_device = nullptr;
};

} // namespace orvane::ui
