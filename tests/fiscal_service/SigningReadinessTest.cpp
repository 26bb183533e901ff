/*
 * Checks when a card is ready to sign and which language its journal uses. The first fixture
 * writes an environment parameters file for the test card, builds a readiness from it and asks for
 * a language. The second takes one card environment from no files to a full context, then removes
 * parts of it, comparing each refusal with the expected JSON text.
 */
#include "fiscal_service/SigningReadiness.h"

#include "async/Files.h"
#include "services/CardStoreTest.h"
#include "support/FiscalRoad.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {
namespace {

using test::FiscalRoad;

class SigningReadinessTest : public ::testing::Test {
protected:
    // The readiness of the signing card once its environment parameters are the text given.
    SigningReadiness readinessWith(const std::string& parameters)
    {
        writeFileWhole(road.uidFolder() + QLatin1Char('/') + QString::fromStdString(test::cardKeys().identity.uid)
                           + QStringLiteral(".env"),
                       QByteArray::fromStdString(parameters));
        return SigningReadiness::of(*road.env);
    }
    static std::string parametersWith(std::vector<std::string> languages)
    {
        // Starts from the complete road environment and swaps only the languages, so a failure
        // comes from the list itself.
        EnvironmentParameters parameters = EnvironmentParameters::fromJson(Json::parse(test::roadEnvironment()));
        parameters.supportedLanguages = std::move(languages);
        return json::write(parameters.toJson());
    }

    FiscalRoad road;
};

TEST_F(SigningReadinessTest, JournalLanguageIsTheFirstSupportedPartOfTheHeader)
{
    road.configureAndEnterPin();
    EXPECT_THROW(readinessWith("no parameters").journalLanguageFor("en-US"), std::runtime_error);
    const SigningReadiness ready = readinessWith(parametersWith({"sr-Cyrl-RS", "en-US"}));
    // No header, an empty one and an unsupported one fall back to the first supported language. In
    // " fr ; en-US ;sr-Cyrl-RS" the parts are trimmed, fr is passed over and en-US wins by its
    // place in the header, although sr-Cyrl-RS comes first in the supported list.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "sr-Cyrl-RS"},
        {"", "sr-Cyrl-RS"},
        {"en-US", "en-US"},
        {" fr ; en-US ;sr-Cyrl-RS", "en-US"},
        {"sr-Cyrl-RS,en;q=0.9", "sr-Cyrl-RS"},
        {"de", "sr-Cyrl-RS"},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(ready.journalLanguageFor(header), expected) << header.value_or("(none)");
    test::expectFailure<std::runtime_error>([&] { readinessWith(parametersWith({})).journalLanguageFor("en-US"); },
                                            env_text::kNoSupportedLanguage);
}

// The signing guard over a card environment on disk whose context a case then changes.
class SigningGuardTest : public test::CardStoreTest {
protected:
    // The message of the guard's failure; empty when it lets the card sign.
    std::string guardFailure()
    {
        try {
            ensureReadyToSign(*m_env);
            return {};
        } catch (const ErrorResponse& e) {
            return json::write(e.toJson());
        }
    }
};

constexpr const char* kNotConfigured
    = R"({"message":"Device not configured","modelState":[{"property":"","errors":["2400"]}]})";
constexpr const char* kPinRequired
    = R"({"message":"PIN code required","modelState":[{"property":"","errors":["1500"]}]})";
constexpr const char* kNotPresent
    = R"({"message":"Secure element not present","modelState":[{"property":"","errors":["1300"]}]})";

TEST_F(SigningGuardTest, RefusesUntilTheCardCanSign)
{
    EXPECT_EQ(guardFailure(), kNotConfigured);
    configure();
    EXPECT_EQ(guardFailure(), kNotConfigured); // files there, no context yet

    auto info = std::make_shared<SecureElementInfo>();
    const auto context = load(info);
    ASSERT_TRUE(m_env->isConfigured());
    EXPECT_EQ(guardFailure(), kPinRequired);
    // The loaded context shares this object, so the PIN set here reaches the guard without another
    // load.
    info->pin = "1234";
    EXPECT_EQ(guardFailure(), "");
    context->mrc.clear(); // configured, PIN held, environment not complete
    EXPECT_EQ(guardFailure(), kNotPresent);
    context->mrc = "01-0001-12345678";
    // The PIN was held in this info, yet the refusal is 1300 and not 1500: a missing element is
    // reported ahead of a missing PIN. The mrc is restored first so that only the info is lacking.
    context->secureElementInfo.reset();
    EXPECT_EQ(guardFailure(), kNotPresent);
}

} // namespace
} // namespace orvane
