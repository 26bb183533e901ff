/*
 * Pins what EnvironmentParameters reads and writes: its own JSON, the legacy JSON and the display
 * text, mostly compared as whole strings so that key order, number format and line breaks count.
 * The tests build on one good document, kWritten, which parsed turns into Json and sample into an
 * object. Strict reading is checked by spoiling one thing at a time in a fresh copy of that
 * document and expecting a FormatError.
 */
#include "fiscal/EnvironmentParameters.h"

#include "base/Errors.h"
#include "base/Json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvane;

namespace {

// A text that does not parse is recorded as a failure but does not stop the test, since a function
// that returns a value cannot use ASSERT; the caller goes on with a null Json.
Json parsed(const std::string& text)
{
    auto j = json::tryParse(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j.value_or(Json());
}

// The ".env" document in the written key order.
const std::string kWritten
    = R"({"organizationName":"Poreska uprava","serverTimeZone":"Central Europe Standard Time",)"
      R"("street":"Save Maškovića 3-5","city":"Beograd","country":"Srbija",)"
      R"("endpoints":{"taxpayerAdminPortal":"https://tap.sandbox.example:443/",)"
      R"("taxCoreApi":"https://api.sandbox.example:443/","vsdc":"https://vsdc.sandbox.example:443/",)"
      R"("root":"https://sandbox.example:443/v/"},)"
      R"("environmentName":"Sandbox","logo":"data:image/png;base64,iVBO",)"
      R"("ntpServer":"pool.ntp.org","supportedLanguages":["sr-Cyrl-RS","en-US"]})";

// Builds a new object on each call, so a test may change its copy without touching another's.
EnvironmentParameters sample()
{
    return EnvironmentParameters::fromJson(parsed(kWritten));
}

// Takes the group id first for readability, while the braces need the date first. A date that does
// not parse silently becomes a default DateTime.
TaxRateGroup group(long long groupId, const char* validFrom, std::vector<TaxCategory> categories)
{
    return {DateTime::parse(validFrom).value_or(DateTime()), groupId, std::move(categories)};
}

} // namespace

TEST(EnvironmentParametersTest, ReadsAnyKeyOrderDropsUnknownKeysAndWritesItsOwnOrder)
{
    // The keys of kWritten in reverse, in the outer object and in endpoints alike, with one
    // unknown key added at each level ("extra" and "unused").
    const std::string input
        = R"({"supportedLanguages":["sr-Cyrl-RS","en-US"],"ntpServer":"pool.ntp.org",)"
          R"("logo":"data:image/png;base64,iVBO","environmentName":"Sandbox","extra":{"x":1},)"
          R"("endpoints":{"root":"https://sandbox.example:443/v/","vsdc":"https://vsdc.sandbox.example:443/",)"
          R"("taxCoreApi":"https://api.sandbox.example:443/","unused":"u",)"
          R"("taxpayerAdminPortal":"https://tap.sandbox.example:443/"},)"
          R"("country":"Srbija","city":"Beograd","street":"Save Maškovića 3-5",)"
          R"("serverTimeZone":"Central Europe Standard Time","organizationName":"Poreska uprava"})";

    const auto parameters = EnvironmentParameters::fromJson(parsed(input));
    // Compared as text, so this fails on a changed key order or a surviving unknown key, which a
    // comparison of objects might not show.
    EXPECT_EQ(json::write(parameters.toJson()), kWritten);
    EXPECT_EQ(EnvironmentParameters::fromJson(parameters.toJson()), parameters);
    EXPECT_EQ(json::write(parameters.endpoints.toJson()),
              R"({"taxpayerAdminPortal":"https://tap.sandbox.example:443/",)"
              R"("taxCoreApi":"https://api.sandbox.example:443/","vsdc":"https://vsdc.sandbox.example:443/",)"
              R"("root":"https://sandbox.example:443/v/"})");
}

TEST(EnvironmentParametersTest, AnEmptyLanguageListReadsAndWritesAsAnEmptyArray)
{
    // The changed document serves as both input and expected output. That works because kWritten
    // already has the written order and only the value of an existing key is replaced.
    Json document = parsed(kWritten);
    document["supportedLanguages"] = Json::array();
    const auto parameters = EnvironmentParameters::fromJson(document);
    EXPECT_TRUE(parameters.supportedLanguages.empty());
    EXPECT_EQ(json::write(parameters.toJson()), json::write(document));
}

TEST(EnvironmentParametersTest, EveryKeyIsRequiredWithItsJsonType)
{
    // The changes are lambdas without captures, so they convert to plain function pointers; what
    // names the row when it fails.
    struct Case {
        const char* what;
        void (*change)(Json&);
    };
    // Each row leaves valid JSON with one missing key or one wrong type. The bad languages are
    // appended after two good ones, so a reader that checked just the first element would be
    // caught.
    const Case cases[] = {
        {"endpoints without vsdc", [](Json& j) { j["endpoints"].erase("vsdc"); }},
        {"endpoint root null", [](Json& j) { j["endpoints"]["root"] = nullptr; }},
        {"endpoint taxCoreApi a number", [](Json& j) { j["endpoints"]["taxCoreApi"] = 443; }},
        {"endpoints a string", [](Json& j) { j["endpoints"] = "https://api.example"; }},
        {"endpoints an array", [](Json& j) { j["endpoints"] = Json::array(); }},
        {"endpoints null", [](Json& j) { j["endpoints"] = nullptr; }},
        {"city null", [](Json& j) { j["city"] = nullptr; }},
        {"logo a boolean", [](Json& j) { j["logo"] = false; }},
        {"ntpServer an object", [](Json& j) { j["ntpServer"] = Json::object(); }},
        {"languages a string", [](Json& j) { j["supportedLanguages"] = "en-US"; }},
        {"languages null", [](Json& j) { j["supportedLanguages"] = nullptr; }},
        {"a language a number", [](Json& j) { j["supportedLanguages"].push_back(1); }},
        {"a language null", [](Json& j) { j["supportedLanguages"].push_back(nullptr); }},
        {"the document an array", [](Json& j) { j = Json::array({j}); }},
    };
    for (const auto& c : cases) {
        // Parsed anew for each row, so that one change cannot hide behind an earlier one.
        Json document = parsed(kWritten);
        c.change(document);
        EXPECT_THROW(EnvironmentParameters::fromJson(document), FormatError) << c.what;
    }

    // The loop walks full and erases from a separate copy, as erasing from the object being walked
    // would upset the iteration. Keys come from the document itself, so one added to kWritten is
    // covered without a new row.
    const Json full = parsed(kWritten);
    for (const auto& [key, value] : full.items()) {
        Json document = parsed(kWritten);
        document.erase(key);
        EXPECT_THROW(EnvironmentParameters::fromJson(document), FormatError) << "without " << key;
    }
    // The same for the nested object, whose keys are each required too.
    for (const auto& [key, value] : full["endpoints"].items()) {
        Json document = parsed(kWritten);
        document["endpoints"].erase(key);
        EXPECT_THROW(EnvironmentParameters::fromJson(document), FormatError) << "without endpoint " << key;
    }
}

TEST(EnvironmentParametersTest, LegacyFormCarriesEveryGivenGroupAndNoLanguages)
{
    // In a category the type comes before the id: {"Excise", 2, 3, {}} is written with
    // CategoryType "2" and CategoryId 3. The second group has a lower id and an earlier date, to
    // show that groups are neither filtered nor sorted.
    const std::vector<TaxRateGroup> groups = {
        group(7, "2024-07-01T00:00:00", {{"VAT", 0, 1, {{"A", 20}, {"Ђ", 10.5}}}, {"Excise", 2, 3, {}}}),
        group(6, "2024-01-01T00:00:00", {{"No VAT", 4, 2, {{"E", 0}}}}),
    };
    // The category type is written as a string and the rate as a number with a decimal part (20
    // becomes 20.0). RateId is null for every rate, and the groups' start dates do not appear.
    const std::string expected
        = R"({"OrganizationName":"Poreska uprava","ServerTimeZone":"Central Europe Standard Time",)"
          R"("Street":"Save Maškovića 3-5","City":"Beograd","Country":"Srbija",)"
          R"("Endpoints":{"TaxpayerAdminPoortal":"https://tap.sandbox.example:443/",)"
          R"("TaxCoreApi":"https://api.sandbox.example:443/","VSDC":"https://vsdc.sandbox.example:443/",)"
          R"("Root":"https://sandbox.example:443/v/"},)"
          R"("EnvironmentName":"Sandbox","Logo":"data:image/png;base64,iVBO","NTPServer":"pool.ntp.org",)"
          R"("ActiveTaxRateGroup":[)"
          R"({"GroupId":7,"TaxCategories":[)"
          R"({"CategoryId":1,"Name":"VAT","CategoryType":"0","TaxRates":[)"
          R"({"RateId":null,"Rate":20.0,"Label":"A"},{"RateId":null,"Rate":10.5,"Label":"Ђ"}]},)"
          R"({"CategoryId":3,"Name":"Excise","CategoryType":"2","TaxRates":[]}]},)"
          R"({"GroupId":6,"TaxCategories":[)"
          R"({"CategoryId":2,"Name":"No VAT","CategoryType":"4","TaxRates":[{"RateId":null,"Rate":0.0,"Label":"E"}]}]}]})";
    EXPECT_EQ(json::write(sample().toLegacyJson(groups)), expected);

    // With no groups the key stays, holding an empty array. Only the end is compared, as the part
    // before it does not depend on the groups.
    const std::string none = json::write(sample().toLegacyJson({}));
    EXPECT_TRUE(none.ends_with(R"("NTPServer":"pool.ntp.org","ActiveTaxRateGroup":[]})")) << none;
}

TEST(EnvironmentParametersTest, DisplayTextShowsAddressesWithoutSchemeAndDefaultPort)
{
    EXPECT_EQ(sample().toDisplayText(),
              "Organization: \nPoreska uprava\n\n"
              "Time Zone: \nCentral Europe Standard Time\n\n"
              "Address: \nSave Maškovića 3-5, Beograd, Srbija\n\n"
              "Environment: Sandbox\n"
              "NTP Server: pool.ntp.org\n\n"
              "Supported Languages: \nsr-Cyrl-RS, en-US\n\n"
              "Endpoints: \n"
              "TaxPayer Admin: \ntap.sandbox.example\n\n"
              "TaxCore API: \napi.sandbox.example\n\n"
              "VSDC: \nvsdc.sandbox.example\n\n"
              "Invoice verification URL: \nsandbox.example/v/\n");
}

TEST(EnvironmentParametersTest, DisplayTextOfEndpointAndLanguageVariants)
{
    struct Case {
        const char* what;
        Endpoints endpoints;
        std::vector<std::string> languages;
        const char* expectedTail; // from "Supported Languages" on
    };
    const Case cases[] = {
        {"no languages, addresses without port",
         {"https://tap.example/", "https://api.example", "http://vsdc.example/", "https://example/v/"},
         {},
         "Supported Languages: \n\n\nEndpoints: \nTaxPayer Admin: \ntap.example/\n\n"
         "TaxCore API: \napi.example\n\nVSDC: \nhttp://vsdc.example/\n\n"
         "Invoice verification URL: \nexample/v/\n"},
        {"a port other than 443 stays; a port without slash is kept for services but not for the root",
         {"https://tap.example:8443/", "https://api.example:443", "vsdc.example:443/x", "https://example:443"},
         {"en-US"},
         "Supported Languages: \nen-US\n\nEndpoints: \nTaxPayer Admin: \ntap.example:8443/\n\n"
         "TaxCore API: \napi.example:443\n\nVSDC: \nvsdc.examplex\n\n"
         "Invoice verification URL: \nexample\n"},
        {"every occurrence goes",
         {"https://https://a:443/:443/", "", "", "https://r:443/v/https://x:443"},
         {"a", "b", "c"},
         "Supported Languages: \na, b, c\n\nEndpoints: \nTaxPayer Admin: \na\n\n"
         "TaxCore API: \n\n\nVSDC: \n\n\nInvoice verification URL: \nr/v/x\n"},
    };
    for (const auto& c : cases) {
        // Only the endpoints and languages vary, so the text before the languages heading is left
        // to the full comparison in the previous test.
        auto parameters = sample();
        parameters.endpoints = c.endpoints;
        parameters.supportedLanguages = c.languages;
        const std::string text = parameters.toDisplayText();
        const auto at = text.find("Supported Languages: ");
        // Must stop the test here: substr with npos would throw instead of naming the row.
        ASSERT_NE(at, std::string::npos) << c.what;
        EXPECT_EQ(text.substr(at), c.expectedTail) << c.what;
    }
}
