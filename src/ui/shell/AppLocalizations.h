#pragma once

#include "ui/texts/Text.h"

#include <QLocale>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

class QAbstractButton;
class QLabel;
class QWidget;

namespace orvane::ui {

// The localisation object of one language of the window. Apart from the restart failure it
// carries no texts: every screen keeps its own {English, Serbian} pairs (texts/).
class AppLocalizations {
public:
    virtual ~AppLocalizations() = default;
    // "en" or "sr".
    virtual QString localeName() const = 0;
    virtual QString restartFailed(const QString& error) const = 0;
    bool isSerbian() const { return localeName() == QLatin1String("sr"); }
    // Serbian in Latin script; QLocale("sr") alone is Cyrillic.
    QLocale locale() const;

    // The window has one language at a time: every widget's localisation is the current one.
    static const AppLocalizations& of(const QWidget* context);
    static const AppLocalizations& current();
    static void setCurrent(const QString& languageCode);
};

class AppLocalizationsEn final : public AppLocalizations {
public:
    QString localeName() const override { return QStringLiteral("en"); }
    QString restartFailed(const QString& error) const override;
};

class AppLocalizationsSr final : public AppLocalizations {
public:
    QString localeName() const override { return QStringLiteral("sr"); }
    QString restartFailed(const QString& error) const override;
};

class UnsupportedLocale : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which languages the window supports, and their localisation objects.
struct AppLocalizationsDelegate {
    // After the standard replacement of deprecated language subtags ("iw" → "he", ...).
    static QString normalizedLanguage(const QString& code);
    static bool isSupported(const QString& code);
    // Throws UnsupportedLocale ("AppLocalizations.delegate failed to load unsupported locale ...").
    static std::unique_ptr<AppLocalizations> load(const QString& code);
};

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QString& code);

// Runs `retext` now and again after every change of the window's language, while the widget
// lives. A screen sets its texts in `retext`, never once at construction, so a language
// that arrives after the screen was built reaches it.
void followLanguage(QWidget* widget, std::function<void()> retext);
// A label's or a button's text, or a widget's tool tip, in the window's language from now on.
void followText(QLabel* label, Text text);
void followText(QAbstractButton* button, Text text);
void followToolTip(QWidget* widget, Text text);

// Makes the language current and, when it is another one, sets every text of the window again
// in it: the followers of followLanguage run and every window gets QEvent::LanguageChange.
void applyLanguage(const QString& languageCode);

// Plural rule of the window's languages: true when n takes the singular word. English: n
// is 1. Serbian: the last digit is 1 and the last two digits are not 11.
bool takesSingular(long long n, const QString& localeName);

} // namespace orvane::ui
