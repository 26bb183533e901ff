#include "fiscal_service/SigningReadiness.h"

#include "async/Files.h"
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
        writeFileWhole(road.uidFolder() + QLatin1Char('/') + QString::fromStdString(FiscalRoad::keys().identity.uid)
                           + QStringLiteral(".env"),
                       QByteArray::fromStdString(parameters));
        return SigningReadiness::of(*road.env);
    }
    static std::string parametersWith(std::vector<std::string> languages)
    {
        EnvironmentParameters parameters = EnvironmentParameters::fromJson(Json::parse(test::roadEnvironment()));
        parameters.supportedLanguages = std::move(languages);
        return json::write(parameters.toJson());
    }

    FiscalRoad road;
};

TEST_F(SigningReadinessTest, JournalLanguageIsTheFirstSupportedPartOfTheHeader)
{
    road.readyToSign();
    EXPECT_THROW(readinessWith("no parameters").journalLanguageFor("en-US"), std::runtime_error);
    const SigningReadiness ready = readinessWith(parametersWith({"sr-Cyrl-RS", "en-US"}));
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

} // namespace
} // namespace orvane
