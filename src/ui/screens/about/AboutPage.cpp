/*
 * Builds the About tab: cards stacked in a scroll area, plus the card, header and row helpers that
 * VersionSection.cpp uses too. The reader and device cards keep their data in members and redraw
 * by emptying the body layout and filling it again from those members, on new data or a language
 * change. Data comes from backend() through coroutines started with spawn; each takes a QPointer
 * to its own object first and tests it after the wait, since the object may be gone by then. The
 * page loads the reader list and hands it to its card, while the device card loads its own values.
 */
#include "ui/screens/about/AboutPage.h"

#include "services/errors/ErrorHandler.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/Screens.h"
#include "ui/screens/about/VersionSection.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/ScrollablePage.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/AboutTexts.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/LanguageRebuilt.h"
#include "ui/widgets/ProgressSpinner.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace orvane::ui {
namespace {

constexpr const char* kCategory = category::kInternal;
constexpr const char* kPhoneIcon = "\uE324"; // phone_android
constexpr int kSectionGap = 16;

// The scale multiplies the label's default point size, so 1.15 turns 10 pt into 11.5 pt. The muted
// colour is handed over as a function, not as a finished string, so it can be worked out afresh
// for another theme.
QLabel* styledLabel(const QString& text, double scale, int weight, bool muted = false)
{
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(QFont::Weight(weight));
    label->setFont(font);
    if (muted)
        followThemeStyle(label, [] { return QStringLiteral("color:%1;").arg(mutedColor().name()); });
    return label;
}

QString line(const Text& label, const QString& value)
{
    return textOf(label) + QStringLiteral(": ") + value;
}

} // namespace

// --- Shared views.

QFrame* buildSectionCard(QWidget* child)
{
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("sectionCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(child);
    return card;
}

// The icon pointer is kept by the theme callback, not copied, so it must outlive the row; string
// constants do. An empty copyAction leaves out the button, and copyTooltip is then unused.
QWidget* buildSectionHeader(const char* icon, const QString& title, std::function<void()> copyAction,
                            const QString& copyTooltip)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("sectionHeader"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* iconLabel = new QLabel;
    followTheme(iconLabel, [iconLabel, icon] {
        iconLabel->setPixmap(glyphPixmap(icon, ThemeManager::current().scheme.primary, 24));
    });
    layout->addWidget(iconLabel);
    auto* titleLabel = styledLabel(title, 1.15, 500);
    titleLabel->setObjectName(QStringLiteral("sectionTitle"));
    layout->addWidget(titleLabel, 1);
    if (copyAction) {
        auto* copy = new QToolButton;
        copy->setObjectName(QStringLiteral("copyButton"));
        copy->setAutoRaise(true);
        followTheme(copy, [copy] { copy->setIcon(glyphIcon(glyph::kCopy, mutedColor(), 18)); });
        copy->setIconSize(QSize(18, 18));
        copy->setToolTip(copyTooltip);
        // With the row as context object the connection ends when the row is destroyed, so the
        // action can't run for a header that a rebuild has deleted.
        QObject::connect(copy, &QToolButton::clicked, row, [action = std::move(copyAction)] { action(); });
        layout->addWidget(copy);
    }
    return row;
}

// The stretch between the two labels pushes the value to the right edge. The value can be selected
// with the mouse, one row at a time, beside the header's copy of everything.
QWidget* buildValueRow(const QString& label, const QString& value)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("valueRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(styledLabel(label, 1.0, 400, true));
    layout->addStretch(1);
    auto* valueLabel = styledLabel(value, 1.0, 500);
    valueLabel->setObjectName(QStringLiteral("rowValue"));
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(valueLabel);
    return row;
}

QWidget* buildLabelValueRow(const QString& label, const QString& value)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("labelValueRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(styledLabel(label, 0.9, 400), 0, Qt::AlignTop);
    auto* valueLabel = styledLabel(value, 1.0, 400);
    valueLabel->setObjectName(QStringLiteral("rowValue"));
    valueLabel->setWordWrap(true);
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(valueLabel, 1, Qt::AlignTop);
    return row;
}

void copyToClipboard(const QString& text)
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
    AppDialogs::showSnackMessage(textOf(texts::kCopiedToClipboard));
}

// Takes the items out from the front until takeAt returns null. Deleting a layout item doesn't
// delete its widget, so widgets are dealt with on their own. Nested layouts are emptied only if
// they are a QVBoxLayout; a row with another kind of layout should therefore be added as a widget
// that holds it, as the rows here are.
void clearLayout(QVBoxLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop, because a rebuild can start from the click of a
            // button that is being cleared. Hiding it at once keeps the old row from showing
            // beside the new ones until then.
            widget->hide();
            widget->deleteLater();
        } else if (auto* inner = qobject_cast<QVBoxLayout*>(item->layout())) {
            clearLayout(inner);
        }
        delete item;
    }
}

// --- About section.

namespace {

QWidget* buildAboutSection()
{
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->addWidget(buildSectionHeader(glyph::kInfo, textOf(texts::kAboutTitle)));
    auto* description = new QLabel(textOf(texts::kAboutDescription));
    description->setObjectName(QStringLiteral("aboutDescription"));
    description->setWordWrap(true);
    layout->addWidget(description);
    auto* card = buildSectionCard(body);
    // Replaces the name given by buildSectionCard. The page's style sheet lists both names, so the
    // card keeps its frame.
    card->setObjectName(QStringLiteral("aboutSection"));
    return card;
}

} // namespace

// The framed card of an About section: 16 px inside, and the body its rows go into.
QVBoxLayout* sectionCardBody(QFrame* section, int spacing)
{
    section->setObjectName(QStringLiteral("sectionCard"));
    auto* outer = new QVBoxLayout(section);
    outer->setContentsMargins(16, 16, 16, 16);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(spacing);
    outer->addLayout(body);
    return body;
}

// --- Card readers.

CardReadersSection::CardReadersSection(QWidget* parent) : QFrame(parent)
{
    // The body must exist before the callback is registered, as rebuild works on it.
    m_body = sectionCardBody(this, 0);
    followLanguage(this, [this] { rebuild(); });
}

void CardReadersSection::setReaders(const std::vector<std::string>& names)
{
    // The order counts in this comparison: the same readers listed in another order are drawn
    // again. An unchanged list keeps its widgets, so showing the tab again doesn't needlessly
    // replace the rows.
    if (names == m_names)
        return;
    m_names = names;
    rebuild();
}

// Works from m_names and not from the labels, so the text matches the rows that rebuild makes from
// the same list. With no readers it is two lines: the title and the sentence.
QString CardReadersSection::copyText() const
{
    QStringList lines{textOf(texts::kCardReadersTitle)};
    for (const std::string& name : m_names)
        lines << QString::fromStdString(name);
    if (m_names.empty())
        lines << textOf(texts::kNoCardReaders);
    return lines.join(QLatin1Char('\n'));
}

void CardReadersSection::rebuild()
{
    clearLayout(m_body);
    // The copy action calls copyText at the click, so it takes the names and language of that
    // moment.
    m_body->addWidget(buildSectionHeader(
        glyph::kDevices, textOf(texts::kCardReadersTitle), [this] { copyToClipboard(copyText()); },
        textOf(texts::kCopyAllInformation)));
    m_body->addSpacing(8);
    if (m_names.empty()) {
        auto* none = new QLabel(textOf(texts::kNoCardReaders));
        none->setObjectName(QStringLiteral("noReaders"));
        m_body->addWidget(none);
        return;
    }
    for (const std::string& name : m_names) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("readerRow"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 4);
        layout->setSpacing(8);
        auto* icon = new QLabel;
        followTheme(icon, [icon] { icon->setPixmap(glyphPixmap(glyph::kUsb, mutedColor(), 16)); });
        layout->addWidget(icon);
        layout->addWidget(new QLabel(QString::fromStdString(name)), 1);
        m_body->addWidget(row);
    }
}

// --- Device information.

DeviceInfoSection::DeviceInfoSection(QWidget* parent) : QFrame(parent)
{
    m_body = sectionCardBody(this, 8);
    followLanguage(this, [this] { rebuild(); });
    spawn(load(), kCategory, "DeviceInfoSection.load");
}

// Runs once, from the constructor. Success and failure both end in m_loading = false and a
// rebuild, so the spinner goes away either way.
Task<> DeviceInfoSection::load()
{
    QPointer<DeviceInfoSection> self(this);
    try {
        auto reading = backend().deviceInfo();
        const UiBackend::DeviceInfo info = co_await reading;
        if (!self)
            co_return;
        m_model = info.model;
        m_os = info.operatingSystem;
        m_serial = info.serialNumber;
        // The size is only worth reading once the section sits in its window. If it is visible now
        // it is read here; otherwise the flag leaves it to showEvent. A throw skips this step, so
        // the resolution stays absent too.
        m_resolutionPending = true;
        if (isVisible())
            takeResolution();
    } catch (...) {
        // The values stay absent: "Unknown" and "N/A".
    }
    // Needed again after the catch: the reading may also have failed after the section was
    // destroyed.
    if (!self)
        co_return;
    m_loading = false;
    rebuild();
}

// Turns the window's logical size into device pixels and drops any fraction: 1280 x 800 at a ratio
// of 1.5 gives "1920 x 1200". It is taken once, so resizing the window later doesn't change the
// shown value.
void DeviceInfoSection::takeResolution()
{
    m_resolutionPending = false;
    const QWidget* top = window();
    const qreal ratio = top->devicePixelRatioF();
    m_resolution = QStringLiteral("%1 x %2").arg(int(top->width() * ratio)).arg(int(top->height() * ratio));
}

// Built before the window holds it, the section reads the window's size when first shown.
void DeviceInfoSection::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    // Before the load has finished the flag is still false and showing does nothing more; load
    // then finds the section visible and reads the size itself.
    if (m_resolutionPending) {
        takeResolution();
        rebuild();
    }
}

// The serial flag picks the text for an absent value: "N/A" for the serial number, "Unknown" for
// the others. A present but empty value is shown as it is.
QString DeviceInfoSection::shown(const std::optional<QString>& value, bool serial) const
{
    return value ? *value : textOf(serial ? texts::kNotAvailable : texts::kUnknown);
}

QString DeviceInfoSection::copyText() const
{
    return QStringList{textOf(texts::kDeviceInfoTitle),
                       line(texts::kModelLabel, shown(m_model)),
                       line(texts::kOsLabel, shown(m_os)),
                       line(texts::kSerialNumberLabel, shown(m_serial, true)),
                       line(texts::kScreenResolutionLabel, shown(m_resolution)),
                       line(texts::kAvailableMemoryLabel, textOf(texts::kNotAvailable))}
        .join(QLatin1Char('\n'));
}

void DeviceInfoSection::rebuild()
{
    clearLayout(m_body);
    // While loading, the spinner stands alone without a header, so there is no copy button that
    // could copy absent values.
    if (m_loading) {
        m_body->addWidget(new ProgressSpinner(24, 3), 0, Qt::AlignCenter);
        return;
    }
    m_body->addWidget(buildSectionHeader(
        kPhoneIcon, textOf(texts::kDeviceInfoTitle), [this] { copyToClipboard(copyText()); },
        textOf(texts::kCopyAllInformation)));
    m_body->addSpacing(8);
    const QString colon = QStringLiteral(":");
    m_body->addWidget(buildLabelValueRow(textOf(texts::kModelLabel) + colon, shown(m_model)));
    m_body->addWidget(buildLabelValueRow(textOf(texts::kOsLabel) + colon, shown(m_os)));
    m_body->addWidget(buildLabelValueRow(textOf(texts::kSerialNumberLabel) + colon, shown(m_serial, true)));
    m_body->addWidget(buildLabelValueRow(textOf(texts::kScreenResolutionLabel) + colon, shown(m_resolution)));
    // No memory reading is taken; the row has a fixed text, the same as in copyText.
    m_body->addWidget(buildLabelValueRow(textOf(texts::kAvailableMemoryLabel) + colon, textOf(texts::kNotAvailable)));
}

// --- The page.

AboutPage::AboutPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("aboutPage"));
    // A style sheet set here also reaches the child widgets, so a card gets its background and
    // border just by its object name. A card with a name not listed here is drawn without them.
    followThemeStyle(this, [] {
        const Theme& theme = ThemeManager::current();
        return QStringLiteral("QFrame#sectionCard,QFrame#aboutSection{background:%1;border:1px solid %2;"
                              "border-radius:12px;}")
            .arg(theme.scheme.surfaceContainer.name(), theme.scheme.outlineVariant.name());
    });
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_content = new QWidget;
    auto* layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSectionGap);
    // This card has no class that follows the language, so the builder function itself is passed
    // on to be called again. The other sections rebuild themselves.
    layout->addWidget(rebuiltInEachLanguage(buildAboutSection));
    m_version = new VersionSection;
    layout->addWidget(m_version);
    m_readersSection = new CardReadersSection;
    layout->addWidget(m_readersSection);
    m_device = new DeviceInfoSection;
    layout->addWidget(m_device);
    // The page frame the Home tab has too: padding by width, at most 900 px, centred.
    auto* scroll = new ScrollablePage(m_content);
    scroll->setObjectName(QStringLiteral("aboutScroll"));
    outer->addWidget(scroll);
    // Starts the listing before the page is first shown. If that showing comes while the listing
    // still runs, the guard in startReaderLoad drops the second request.
    startReaderLoad();
}

// Opening the tab again lists the readers again; the reader service keeps its own short cache.
void AboutPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. They don't count as opening the tab.
    if (!event->spontaneous())
        startReaderLoad();
}

void AboutPage::startReaderLoad()
{
    // One listing at a time: a request made while another runs is dropped, not queued.
    if (m_loadingReaders)
        return;
    spawn(loadReaders(), kCategory, "AboutPage.loadReaders");
}

// Sets the flag that startReaderLoad tests and clears it after success and failure alike, so a
// failed listing doesn't block the next one.
Task<> AboutPage::loadReaders()
{
    QPointer<AboutPage> self(this);
    m_loadingReaders = true;
    try {
        auto listing = backend().listReaders();
        std::vector<std::string> names = co_await listing;
        // The result waits in a local until this test, because m_readers and the section are gone
        // if the page was destroyed during the wait.
        if (!self)
            co_return;
        m_readers = std::move(names);
        m_readersSection->setReaders(m_readers);
    } catch (...) {
        // The previous list stays.
    }
    if (self)
        m_loadingReaders = false;
}

// --- What the shell places.

QWidget* createAboutPage()
{
    return new AboutPage;
}

QWidget* createVersionLabel()
{
    return new VersionLabel;
}

} // namespace orvane::ui
