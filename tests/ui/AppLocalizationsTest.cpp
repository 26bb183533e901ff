/*
 * Checks the language layer and the theme colours through their static functions, without a
 * window. A language code is normalised, then either accepted or refused: load() throws for an
 * unsupported one, while setCurrent() falls back to English. The current language is process-wide,
 * and textOf() reads it at the moment of the call, so the order of the setCurrent() calls decides
 * what each later text looks like.
 */
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/Theme.h"
#include "ui/texts/Text.h"

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using namespace orvane::ui;

// The codes "sr_Latn_RS" and "sh" count as supported because they are normalised before the
// lookup. Normalising does not imply support: "iw" becomes "he", which is still refused.
TEST(AppLocalizationsTest, TheDelegateSupportsEnglishAndSerbianAfterNormalisingTheCode)
{
    struct Case {
        const char* code;
        bool supported;
    };
    for (const Case c : {Case{"en", true}, Case{"sr", true}, Case{"sr_Latn_RS", true}, Case{"sh", true},
                         Case{"de", false}, Case{"", false}, Case{"iw", false}})
        EXPECT_EQ(AppLocalizationsDelegate::isSupported(QString::fromLatin1(c.code)), c.supported) << c.code;
    EXPECT_EQ(AppLocalizationsDelegate::normalizedLanguage(QStringLiteral("iw")), QStringLiteral("he"));
    EXPECT_EQ(AppLocalizationsDelegate::load(QStringLiteral("sr"))->localeName(), QStringLiteral("sr"));
    try {
        AppLocalizationsDelegate::load(QStringLiteral("de"));
        FAIL() << "an unsupported locale loaded";
    } catch (const UnsupportedLocale& e) {
        // rfind with position 0 can match only at the start, so a result of 0 means that the
        // message begins with this text.
        EXPECT_EQ(std::string(e.what()).rfind("AppLocalizations.delegate failed to load unsupported locale", 0), 0u);
        EXPECT_NE(std::string(e.what()).find("de"), std::string::npos);
    }
}

TEST(AppLocalizationsTest, TheRestartFailureAndTheTextsFollowTheActiveLanguage)
{
    AppLocalizations::setCurrent(QStringLiteral("sr"));
    EXPECT_EQ(AppLocalizations::current().restartFailed(QStringLiteral("x")),
              QStringLiteral("Neuspešno restartovanje servisa: x"));
    EXPECT_EQ(textOf(Text{"Close", "Zatvori"}), QStringLiteral("Zatvori"));
    // Serbian in Latin script: QLocale("sr") alone would be Cyrillic.
    EXPECT_EQ(AppLocalizations::current().locale().script(), QLocale::LatinScript);
    // Besides testing the fallback, this leaves the shared language in English for the tests that
    // follow.
    AppLocalizations::setCurrent(QStringLiteral("de")); // unsupported: English
    EXPECT_EQ(AppLocalizations::current().restartFailed(QStringLiteral("x")),
              QStringLiteral("Failed to restart services: x"));
    EXPECT_EQ(textOf(Text{"Close", "Zatvori"}), QStringLiteral("Close"));
}

// English takes the singular for 1 alone. Serbian takes it for numbers ending in 1 but not in 11:
// 21 and 101 are singular, 11 and 111 are not.
TEST(AppLocalizationsTest, PluralCategoryOneOfEachLanguage)
{
    struct Case {
        long long n;
        bool en, sr;
    };
    for (const Case c :
         {Case{0, false, false}, Case{1, true, true}, Case{2, false, false}, Case{4, false, false},
          Case{11, false, false}, Case{21, false, true}, Case{111, false, false}, Case{101, false, true}}) {
        EXPECT_EQ(takesSingular(c.n, QStringLiteral("en")), c.en) << c.n;
        EXPECT_EQ(takesSingular(c.n, QStringLiteral("sr")), c.sr) << c.n;
    }
}

TEST(ThemeTest, LightAndDarkDifferOnlyInTheShadowAndTheInputSlots)
{
    const StatusColors light = buildLightTheme().status;
    const StatusColors dark = buildDarkTheme().status;
    EXPECT_EQ(light.accent, dark.accent);
    EXPECT_EQ(light.warning, dark.warning);
    EXPECT_EQ(light.success, dark.success);
    EXPECT_EQ(light.error, dark.error);
    EXPECT_EQ(light.onStatus, dark.onStatus);
    EXPECT_EQ(light.focus, dark.focus);
    EXPECT_NE(light.shadow, dark.shadow);
    EXPECT_NE(light.inputFill, dark.inputFill);
    EXPECT_NE(light.inputBorder, dark.inputBorder);
    EXPECT_EQ(light.inputFill, QColor::fromRgba(0xFFEEEEEE));
    EXPECT_EQ(dark.inputBorder, QColor::fromRgba(0xFF616161));
    // At 1.0 the blend must land exactly on its second argument; inputFill is a slot in which the
    // two themes differ, so the comparison can tell them apart.
    EXPECT_EQ(StatusColors::lerp(light, dark, 1.0).inputFill, dark.inputFill);
    EXPECT_EQ(StatusColors::lerp(light, dark, 0.0).focus, light.focus);
}

} // namespace
} // namespace orvane::test
