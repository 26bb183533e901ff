#pragma once

#include "async/Async.h"

#include <QFrame>
#include <QLabel>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

class QVBoxLayout;

namespace orvane::ui {

// The build id, and " (" + the first eight characters of the commit id + ")" when the
// commit id is not empty.
QString buildIdText(const QString& buildId, const QString& commitId);

// The version, build and build ids, the staging badge, the application's update check and,
// where code-push patches exist, the patch rows. Seven quick taps on the version row switch
// the patch track between stable and staging.
class VersionSection final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VersionSection)
public:
    // Taps more than this far apart start the count again.
    static constexpr std::int64_t kTapGapMicros = 2'000'000;
    static constexpr int kTapsToToggle = 7;

    explicit VersionSection(QWidget* parent = nullptr);

    bool isChecking() const { return m_checking; }
    std::optional<bool> updateAvailable() const { return m_updateAvailable; }
    bool isDownloaded() const { return m_downloaded; }
    bool isStaging() const { return m_staging; }
    int tapCount() const { return m_tapCount; }

    void onVersionTap();
    Task<> toggleStaging();
    Task<> checkPatch();
    Task<> downloadPatch();
    Task<> checkForUpdates();
    // "Version", then label ": " value for the version, the build and each build-id row.
    QString copyText() const;

private:
    struct IdRow {
        QString label;
        QString value;
    };
    Task<> loadVersionInfo();
    Task<> loadStagingFlag();
    std::vector<IdRow> buildIdRows() const;
    QWidget* buildStatusRow();
    void rebuild();

    std::optional<QString> m_version;
    std::optional<QString> m_buildNumber;
    std::optional<std::string> m_installedBuildId;
    bool m_checking = false;
    std::optional<bool> m_updateAvailable;
    bool m_downloaded = false;
    bool m_staging = false;
    bool m_updateCheckRunning = false;
    int m_tapCount = 0;
    std::optional<std::int64_t> m_lastTapMicros;
    QVBoxLayout* m_body = nullptr;
};

// Version, " (", build number, ")", " · " and the build id, once the version is known;
// nothing before.
class VersionLabel final : public QLabel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VersionLabel)
public:
    explicit VersionLabel(QWidget* parent = nullptr);

    // The text as drawn: on one line, cut with "…" where the label is too narrow for it.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Task<> load();
};

} // namespace orvane::ui
