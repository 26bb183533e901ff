/*
 * Shows the program's version, build ids, staging badge and update controls in one card, and the
 * short version line of the navigation header. The card is drawn from member state alone: each
 * coroutine waits for the backend, stores its answer in members and calls rebuild, which replaces
 * every row. The loads started in the constructor can finish in any order, so values not there yet
 * are shown with a placeholder text. Enough quick taps on the version row switch the staging
 * track, which also starts a new patch check where code push is available.
 */
#include "ui/screens/about/VersionSection.h"

#include "async/Scheduler.h"
#include "services/errors/ErrorHandler.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/about/AboutPage.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/AboutTexts.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/ProgressSpinner.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvane::ui {
namespace {

constexpr const char* kCategory = category::kInternal;
constexpr const char* kAppsIcon = "\uE5C3";   // apps
constexpr const char* kFlaskIcon = "\uEA4B";  // science
constexpr const char* kUpdateIcon = "\uE923"; // update
constexpr int kCommitShown = 8;

// The version row takes taps for the hidden track switch.
class TapArea final : public QWidget {
public:
    // The layout makes the child part of this widget. The callback is a plain function, so the
    // class needs no signal of its own.
    TapArea(QWidget* child, std::function<void()> onTap) : m_onTap(std::move(onTap))
    {
        setObjectName(QStringLiteral("versionTapArea"));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(child);
    }

protected:
    // A tap counts on release and only inside the area, so dragging off before letting go cancels
    // it.
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (rect().contains(event->position().toPoint()) && m_onTap)
            m_onTap();
        event->accept();
    }
    // Qt sends the release to the widget that accepted the press. Left to the default, the press
    // would pass to the parent and mouseReleaseEvent would not be reached.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }

private:
    std::function<void()> m_onTap;
};

// Icon and text colour are set in the theme callback, so both take the current primary colour
// together. The icon pointer is kept by that callback and must outlive the button; the constants
// used here do.
QPushButton* textButton(const char* icon, int iconSize, const QString& text, const QString& name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setFlat(true);
    button->setIconSize(QSize(iconSize, iconSize));
    followTheme(button, [button, icon, iconSize] {
        const QColor primary = ThemeManager::current().scheme.primary;
        button->setIcon(glyphIcon(icon, primary, iconSize));
        button->setStyleSheet(QStringLiteral("QPushButton{color:%1;padding:4px 8px;}").arg(primary.name()));
    });
    return button;
}

// The stretch keeps the left widgets together at the start and moves the right one, if given, to
// the far edge.
QWidget* row(std::initializer_list<QWidget*> left, QWidget* right = nullptr)
{
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    for (QWidget* w : left)
        layout->addWidget(w);
    layout->addStretch(1);
    if (right)
        layout->addWidget(right);
    return box;
}

// Prefers the scheduler of the UI context to the system one, so tap timing follows the same clock
// as the context that is set.
std::int64_t nowMicros()
{
    auto scheduler = UiContext::current().scheduler ? UiContext::current().scheduler : Scheduler::system();
    return scheduler->clock().nowUtc().epochMicros();
}

} // namespace

// Adds the first eight characters of the commit: "b7" with "0123456789ab" gives "b7 (01234567)". A
// shorter commit id is used whole, and an empty one adds no brackets.
QString buildIdText(const QString& buildId, const QString& commitId)
{
    if (commitId.isEmpty())
        return buildId;
    return buildId + QStringLiteral(" (") + commitId.left(kCommitShown) + QLatin1Char(')');
}

VersionSection::VersionSection(QWidget* parent) : QFrame(parent)
{
    // The body comes first, because rebuild, reached from the language callback and from the tasks
    // below, fills it.
    m_body = sectionCardBody(this, 0);
    followLanguage(this, [this] { rebuild(); });
    spawn(loadVersionInfo(), kCategory, "VersionSection.loadVersionInfo");
    spawn(loadStagingFlag(), kCategory, "VersionSection.loadStagingFlag");
    if (backend().isCodePushAvailable())
        spawn(checkPatch(), kCategory, "VersionSection.checkPatch");
}

// Both readings are awaited before any member is set, so the card gets all three values in one
// rebuild, and a throw in either leaves all three as they were. Nothing of the section is used
// between the waits, so one test of self after them is enough.
Task<> VersionSection::loadVersionInfo()
{
    QPointer<VersionSection> self(this);
    auto reading = backend().packageVersion();
    const UiBackend::PackageVersion version = co_await reading;
    auto resolving = backend().installedBuildId();
    const std::optional<std::string> installed = co_await resolving;
    if (!self)
        co_return;
    m_version = version.version;
    m_buildNumber = version.buildNumber;
    m_installedBuildId = installed;
    rebuild();
}

// Kept apart from the version load, so a slow or failed answer in one doesn't hold back the other.
Task<> VersionSection::loadStagingFlag()
{
    QPointer<VersionSection> self(this);
    auto reading = backend().isStagingTrack();
    const bool staging = co_await reading;
    if (!self)
        co_return;
    m_staging = staging;
    rebuild();
}

// Gives two rows when the installed build is known and differs from the running one, for example
// installed "b8" while "b7" still runs. Otherwise there is one row, also while the installed id is
// not yet known. The comparison uses the bare build id, as the commit suffix is for display.
std::vector<VersionSection::IdRow> VersionSection::buildIdRows() const
{
    const UiBackend::BuildSettings settings = backend().buildSettings();
    const QString running = buildIdText(settings.buildId, settings.commitId);
    if (m_installedBuildId && QString::fromStdString(*m_installedBuildId) != settings.buildId) {
        return {IdRow{textOf(texts::kInstalledBuildId), QString::fromStdString(*m_installedBuildId)},
                IdRow{textOf(texts::kRunningBuildId), running}};
    }
    return {IdRow{textOf(texts::kBuildId), running}};
}

// Takes its id lines from buildIdRows, as rebuild does, so the copied ids match the rows on the
// card.
QString VersionSection::copyText() const
{
    const QString unknown = textOf(texts::kNotYetKnown);
    QStringList lines{textOf(texts::kVersionTitle),
                      textOf(texts::kVersionLabel) + QStringLiteral(": ") + m_version.value_or(unknown),
                      textOf(texts::kBuildLabel) + QStringLiteral(": ") + m_buildNumber.value_or(unknown)};
    for (const IdRow& id : buildIdRows())
        lines << id.label + QStringLiteral(": ") + id.value;
    return lines.join(QLatin1Char('\n'));
}

// Draws the whole card again from the members, so a method that changes one of them has to call
// this for the change to be seen. The old widgets are deleted in clearLayout, so pointers to rows
// must not be kept between calls.
void VersionSection::rebuild()
{
    clearLayout(m_body);
    const QString unknown = textOf(texts::kNotYetKnown);
    m_body->addWidget(buildSectionHeader(
        kAppsIcon, textOf(texts::kVersionTitle), [this] { copyToClipboard(copyText()); },
        textOf(texts::kCopyAllInformation)));
    m_body->addSpacing(8);
    m_body->addWidget(new TapArea(buildValueRow(textOf(texts::kVersionLabel), m_version.value_or(unknown)),
                                  [this] { onVersionTap(); }));
    m_body->addSpacing(4);
    m_body->addWidget(buildValueRow(textOf(texts::kBuildLabel), m_buildNumber.value_or(unknown)));
    for (const IdRow& id : buildIdRows()) {
        m_body->addSpacing(4);
        m_body->addWidget(buildValueRow(id.label, id.value));
    }
    if (m_staging) {
        auto* badge = new QFrame;
        badge->setObjectName(QStringLiteral("stagingBadge"));
        // The id selector limits the fill to the badge and leaves its labels alone. HexArgb is
        // needed because the default colour name leaves out the alpha, which would make the badge
        // solid.
        followThemeStyle(badge, [] {
            return QStringLiteral("#stagingBadge{background:%1;border-radius:12px;}")
                .arg(withOpacity(ThemeManager::current().status.warning, 0.15).name(QColor::HexArgb));
        });
        auto* layout = new QHBoxLayout(badge);
        layout->setContentsMargins(8, 4, 8, 4);
        layout->setSpacing(4);
        auto* icon = new QLabel;
        followTheme(icon,
                    [icon] { icon->setPixmap(glyphPixmap(kFlaskIcon, ThemeManager::current().status.warning, 14)); });
        layout->addWidget(icon);
        layout->addWidget(new QLabel(textOf(texts::kStagingBadge)));
        m_body->addSpacing(8);
        m_body->addWidget(badge, 0, Qt::AlignLeft);
    }
    // This button asks the update feed through checkForUpdates and answers in the snack bar. It is
    // separate from the patch check, whose state is shown in the status row below.
    if (backend().buildSettings().hasUpdateFeed) {
        auto* check = textButton(kUpdateIcon, 18, textOf(texts::kCheckForUpdates), QStringLiteral("checkUpdates"));
        connect(check, &QPushButton::clicked, this,
                [this] { spawn(checkForUpdates(), kCategory, "VersionSection.checkForUpdates"); });
        m_body->addSpacing(8);
        m_body->addWidget(check, 0, Qt::AlignRight);
    }
    if (backend().isCodePushAvailable()) {
        if (const auto patch = backend().currentPatchNumber()) {
            m_body->addSpacing(4);
            m_body->addWidget(buildValueRow(textOf(texts::kPatch), QString::number(*patch)));
        }
        m_body->addSpacing(8);
        m_body->addWidget(buildStatusRow());
    }
}

// The order of the cases matters. Checking comes first because a download sets that flag too.
// Downloaded comes before the availability tests because downloadPatch also sets m_updateAvailable
// to false, which would otherwise read as up to date.
QWidget* VersionSection::buildStatusRow()
{
    QWidget* status = nullptr;
    if (m_checking) {
        status = row({new ProgressSpinner(16, 2), new QLabel(textOf(texts::kCheckingForUpdates))});
    } else if (m_downloaded) {
        auto* tick = new QLabel;
        followTheme(tick,
                    [tick] { tick->setPixmap(glyphPixmap(glyph::kTick, ThemeManager::current().status.success, 16)); });
        status = row({tick, new QLabel(textOf(texts::kPatchDownloaded))});
    } else if (m_updateAvailable == true) {
        auto* text = new QLabel(textOf(texts::kUpdateAvailable));
        followThemeStyle(text,
                         [] { return QStringLiteral("color:%1;").arg(ThemeManager::current().scheme.primary.name()); });
        auto* update = textButton(glyph::kDownload, 16, textOf(texts::kUpdateButton), QStringLiteral("downloadPatch"));
        connect(update, &QPushButton::clicked, this,
                [this] { spawn(downloadPatch(), kCategory, "VersionSection.downloadPatch"); });
        status = row({text}, update);
    } else if (m_updateAvailable == false) {
        auto* check = textButton(glyph::kRefresh, 16, textOf(texts::kCheckForUpdates), QStringLiteral("checkPatch"));
        connect(check, &QPushButton::clicked, this,
                [this] { spawn(checkPatch(), kCategory, "VersionSection.checkPatch"); });
        status = row({new QLabel(textOf(texts::kUpToDate))}, check);
    } else {
        status = new QWidget;
    }
    status->setObjectName(QStringLiteral("updateStatusRow"));
    return status;
}

// Counts taps whose gap to the previous tap, not to the first, is small enough. Taps at 0, 1.5 and
// 3.5 s count as three; one at 6 s comes 2.5 s after the last and starts again at one.
void VersionSection::onVersionTap()
{
    const std::int64_t now = nowMicros();
    // A gap of exactly two seconds still counts.
    if (!m_lastTapMicros || now - *m_lastTapMicros > kTapGapMicros)
        m_tapCount = 0;
    m_lastTapMicros = now;
    if (++m_tapCount < kTapsToToggle)
        return;
    // Reset before the switch starts, so the next switch takes a full series of taps again.
    m_tapCount = 0;
    spawn(toggleStaging(), kCategory, "VersionSection.toggleStaging");
}

// The new value is fixed before the wait and shown after it has been stored. If storing throws,
// the badge and m_staging stay as they were.
Task<> VersionSection::toggleStaging()
{
    QPointer<VersionSection> self(this);
    const bool staging = !m_staging;
    auto storing = backend().setStagingTrack(staging);
    co_await storing;
    if (!self)
        co_return;
    m_staging = staging;
    rebuild();
    AppDialogs::showSnackMessage(textOf(staging ? texts::kStagingEnabled : texts::kStagingDisabled));
    // The earlier patch answer was for the other track, so it is asked for again.
    if (backend().isCodePushAvailable())
        spawn(checkPatch(), kCategory, "VersionSection.checkPatch");
}

// Rebuilds twice: first to put the spinner in the status row, then to show the answer. The spinner
// row has no button, so a second check can't be started from it meanwhile.
Task<> VersionSection::checkPatch()
{
    QPointer<VersionSection> self(this);
    m_checking = true;
    rebuild();
    auto checking = backend().checkForPatch();
    const bool available = co_await checking;
    if (!self)
        co_return;
    m_checking = false;
    m_updateAvailable = available;
    rebuild();
}

// Shares m_checking with checkPatch, so the same spinner and text are shown during a download.
// Afterwards m_downloaded makes buildStatusRow show the tick.
Task<> VersionSection::downloadPatch()
{
    QPointer<VersionSection> self(this);
    m_checking = true;
    rebuild();
    auto downloading = backend().downloadPatch();
    co_await downloading;
    if (!self)
        co_return;
    m_checking = false;
    m_updateAvailable = false;
    m_downloaded = true;
    rebuild();
}

// This program has no updater window of its own, so the answer is told here.
Task<> VersionSection::checkForUpdates()
{
    // The button stays on the card during the check, as no rebuild is done here. This flag makes
    // further clicks do nothing until the answer is in.
    if (m_updateCheckRunning)
        co_return;
    QPointer<VersionSection> self(this);
    m_updateCheckRunning = true;
    // The outcome is held in locals, and the catch block logs without using the section, so both
    // work even if the section is destroyed during the wait.
    std::optional<PendingUpdate> update;
    bool failed = false;
    try {
        auto checking = backend().checkForUpdates();
        update = co_await checking;
    } catch (...) {
        qWarning().noquote() << QStringLiteral("VersionSection: update check failed: ")
                + QString::fromStdString(errorText(std::current_exception()));
        failed = true;
    }
    if (!self)
        co_return;
    m_updateCheckRunning = false;
    // Failure is tested first because update is empty in that case too and would otherwise be
    // reported as up to date.
    if (failed)
        AppDialogs::showSnackMessage(textOf(texts::kUpdateCheckFailed));
    else if (update)
        AppDialogs::showSnackMessage(textOf(texts::kUpdateAvailable) + QStringLiteral(": ")
                                     + QString::fromStdString(update->newVersion));
    else
        AppDialogs::showSnackMessage(textOf(texts::kUpToDate));
}

// --- The navigation header's version line.

VersionLabel::VersionLabel(QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("versionLabel"));
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    setFont(small);
    // The muted colour goes into the palette because paintEvent draws with the WindowText colour
    // from there.
    followTheme(this, [this] {
        QPalette muted = palette();
        muted.setColor(QPalette::WindowText, mutedColor());
        setPalette(muted);
    });
    // An empty box until the version is known.
    setFixedSize(0, 0);
    spawn(load(), kCategory, "VersionLabel.load");
}

// Makes a line such as "1.4.0 (27) · b7" from version, build number and build id. If the reading
// throws, the label keeps its zero size and takes no room.
Task<> VersionLabel::load()
{
    QPointer<VersionLabel> self(this);
    auto reading = backend().packageVersion();
    const UiBackend::PackageVersion version = co_await reading;
    if (!self)
        co_return;
    setText(version.version + QStringLiteral(" (") + version.buildNumber + QStringLiteral(") \u00B7 ")
            + backend().buildSettings().buildId);
    // setFixedSize(0, 0) had set both the minimum and the maximum, so the maximum must be lifted
    // for the text to show. updateGeometry tells the surrounding layout to ask for the size again.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    updateGeometry();
}

// Shortens the line with an ellipsis at the right to fit the current width; text() keeps the full
// line.
QString VersionLabel::shownText() const
{
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

// Draws the text itself in place of QLabel's own painting, which would cut a long line off without
// an ellipsis. The shortening is worked out at each paint, so it follows a resize.
void VersionLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, shownText());
}

} // namespace orvane::ui
