/*
 * Holds the window's one current language and sets its texts again when it changes. setCurrent
 * swaps the localisation object, and textOf reads it to pick one half of a Text pair. Widgets
 * register through followLanguage or its shortcuts. applyLanguage swaps the object first, then
 * runs the followers and then sends the language event to the windows, so both find the new
 * language in place. The object and the follower list are function-local statics shared by the
 * functions here.
 */
#include "ui/shell/AppLocalizations.h"

#include "ui/shell/WidgetFollowers.h"
#include "ui/texts/Text.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QHash>
#include <QLabel>

namespace orvane::ui {
namespace {

std::unique_ptr<AppLocalizations>& active()
{
    // Created on first use as English, so textOf works before a language has been set.
    static std::unique_ptr<AppLocalizations> localizations = std::make_unique<AppLocalizationsEn>();
    return localizations;
}

WidgetFollowers& languageFollowers()
{
    static WidgetFollowers list;
    return list;
}

} // namespace

void followLanguage(QWidget* widget, std::function<void()> retext)
{
    // The call comes before the registration because the function is moved from there.
    retext();
    languageFollowers().add(widget, std::move(retext));
}

void followText(QLabel* label, Text text)
{
    followLanguage(label, [label, text] { label->setText(textOf(text)); });
}

void followText(QAbstractButton* button, Text text)
{
    followLanguage(button, [button, text] { button->setText(textOf(text)); });
}

void followToolTip(QWidget* widget, Text text)
{
    followLanguage(widget, [widget, text] { widget->setToolTip(textOf(text)); });
}

void applyLanguage(const QString& languageCode)
{
    // Kept as a copy: setCurrent destroys the object that current() referred to. Names are
    // compared, not codes, so "de" while English is current falls back to English and changes
    // nothing.
    const QString before = AppLocalizations::current().localeName();
    AppLocalizations::setCurrent(languageCode);
    if (AppLocalizations::current().localeName() == before)
        return;
    languageFollowers().runAll();
    // The widgets that set their texts again on the event (it goes down to every child).
    for (QWidget* window : QApplication::topLevelWidgets()) {
        QEvent changed(QEvent::LanguageChange);
        QCoreApplication::sendEvent(window, &changed);
    }
}

QString textOf(const Text& text)
{
    return QString::fromUtf8(AppLocalizations::current().isSerbian() ? text.sr : text.en);
}

QLocale AppLocalizations::locale() const
{
    if (isSerbian())
        return QLocale(QLocale::Serbian, QLocale::LatinScript, QLocale::Serbia);
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

const AppLocalizations& AppLocalizations::of(const QWidget*)
{
    return current();
}

const AppLocalizations& AppLocalizations::current()
{
    // The reference ends with the next setCurrent, so do not keep it.
    return *active();
}

void AppLocalizations::setCurrent(const QString& languageCode)
{
    // The check keeps load from throwing: an unsupported code becomes English here.
    active() = AppLocalizationsDelegate::isSupported(languageCode) ? AppLocalizationsDelegate::load(languageCode)
                                                                   : std::make_unique<AppLocalizationsEn>();
}

QString AppLocalizationsEn::restartFailed(const QString& error) const
{
    return QStringLiteral("Failed to restart services: ") + error;
}

QString AppLocalizationsSr::restartFailed(const QString& error) const
{
    return QStringLiteral("Neuspešno restartovanje servisa: ") + error;
}

QString AppLocalizationsDelegate::normalizedLanguage(const QString& code)
{
    // The deprecated language subtags of the IANA registry and their replacements.
    static const QHash<QString, QString> replaced{
        {QStringLiteral("in"), QStringLiteral("id")},  {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("ji"), QStringLiteral("yi")},  {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},  {QStringLiteral("sh"), QStringLiteral("sr")},
        {QStringLiteral("tl"), QStringLiteral("fil")},
    };
    // Cuts at the first underscore or hyphen: "sh-Latn" becomes "sh" and is then replaced by "sr".
    // A language not in the table is returned as it is, in lower case.
    QString language = code.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0).toLower();
    return replaced.value(language, language);
}

bool AppLocalizationsDelegate::isSupported(const QString& code)
{
    const QString language = normalizedLanguage(code);
    return language == QLatin1String("en") || language == QLatin1String("sr");
}

std::unique_ptr<AppLocalizations> AppLocalizationsDelegate::load(const QString& code)
{
    return lookupAppLocalizations(code);
}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QString& code)
{
    const QString language = AppLocalizationsDelegate::normalizedLanguage(code);
    if (language == QLatin1String("en"))
        return std::make_unique<AppLocalizationsEn>();
    if (language == QLatin1String("sr"))
        return std::make_unique<AppLocalizationsSr>();
    throw UnsupportedLocale("AppLocalizations.delegate failed to load unsupported locale \"" + code.toStdString()
                            + "\". This is likely an issue with the localizations generation tool.");
}

bool takesSingular(long long n, const QString& localeName)
{
    if (localeName == QLatin1String("sr")) {
        // The sign is dropped, since % would give -1 for -21. So 1, 21 and 101 take the singular;
        // 11 and 111 do not.
        const long long last = (n < 0 ? -n : n);
        return last % 10 == 1 && last % 100 != 11;
    }
    return n == 1;
}

} // namespace orvane::ui
