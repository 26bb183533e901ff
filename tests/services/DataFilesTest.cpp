#include "services/env/DataFiles.h"

#include "services/CardStoreTest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

class DataFilesTest : public CardStoreTest {};

TEST_F(DataFilesTest, ParametersAreReadAgainWheneverTheirFileChanges)
{
    prepare();
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
    };
    const Case cases[] = {
        {"rewritten in place", [this](const std::string& text) { writeFile(ConfigFileType::env, text); }},
        {"replaced whole",
         [this](const std::string& text) { writeFileWhole(fileOf(ConfigFileType::env), qs(text).toUtf8()); }},
    };
    for (const Case& c : cases) {
        // The same length each time: only the content tells the two apart.
        c.write(json::write(envParameters({"sr-Cyrl-RS"})));
        EXPECT_EQ(m_env->dataFiles().environmentParameters().supportedLanguages, std::vector<std::string>{"sr-Cyrl-RS"})
            << c.name;
        c.write(json::write(envParameters({"sr-Latn-RS"})));
        EXPECT_EQ(m_env->dataFiles().environmentParameters().supportedLanguages, std::vector<std::string>{"sr-Latn-RS"})
            << c.name;
    }
    ASSERT_TRUE(QFile::remove(fileOf(ConfigFileType::env)));
    EXPECT_THROW(m_env->dataFiles().environmentParameters(), std::runtime_error);
    EXPECT_FALSE(m_env->isConfigured());
}

TEST_F(DataFilesTest, ConfigThatIsNoMapReadsEmptyAndTheNextUpdateHoldsOnlyItsKeys)
{
    EXPECT_EQ(m_env->dataFiles().readConfig(), Json::object());
    prepare();
    const char* texts[] = {"", "  \n\t", "[1,2]", "\"text\"", "null", "{broken"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        writeFile(ConfigFileType::config, text);
        EXPECT_EQ(m_env->dataFiles().readConfig(), Json::object());
        m_env->dataFiles().updateConfig(Json{{"lastSyncTime", "2024-05-01T10:00:00.000"}});
        flush();
        EXPECT_EQ(configOnDisk(), (Json{{"lastSyncTime", "2024-05-01T10:00:00.000"}}));
    }
    QFile::remove(fileOf(ConfigFileType::config));
    LogCapture log;
    EXPECT_EQ(m_env->dataFiles().readConfig(), Json::object());
    EXPECT_TRUE(log.contains(env_text::kFailedToReadConfig));
}

TEST_F(DataFilesTest, QueuedUpdatesAllLandInOrder)
{
    prepare();
    writeFile(ConfigFileType::config, R"({"kept":true,"a":0})");
    m_env->dataFiles().updateConfig(Json{{"a", 1}});
    m_env->dataFiles().updateConfig(Json{{"b", nullptr}});
    m_env->dataFiles().updateConfig(Json{{"a", 2}, {"c", "x"}});
    EXPECT_TRUE(m_env->dataFiles().hasPendingConfigWrite());
    flush();
    EXPECT_FALSE(m_env->dataFiles().hasPendingConfigWrite());
    EXPECT_EQ(configOnDisk(), (Json{{"kept", true}, {"a", 2}, {"b", nullptr}, {"c", "x"}}));
    EXPECT_EQ(m_env->dataFiles().readConfig(), configOnDisk());
    EXPECT_FALSE(QFileInfo::exists(fileOf(ConfigFileType::config) + QStringLiteral(".tmp")));
    // A flush with nothing queued completes at once.
    flush();
}

TEST_F(DataFilesTest, FailedUpdateIsLoggedAndTheChainGoesOn)
{
    LogCapture log;
    m_env->dataFiles().updateConfig(Json{{"lost", 1}}); // no UID folder yet
    flush();
    EXPECT_TRUE(log.contains(std::string(env_text::kFailedToUpdateConfig) + env_text::kConfigFileNotFound));

    prepare();
    m_env->dataFiles().updateConfig(Json::array({1}));
    m_env->dataFiles().updateConfig(Json{{"a", 1}});
    flush();
    EXPECT_TRUE(log.contains(env_text::kConfigChangesNotAMap));
    EXPECT_EQ(configOnDisk(), (Json{{"a", 1}}));
}

TEST_F(DataFilesTest, StaleTemporaryFileFromACrashLeavesTheOldConfigAndTheNextUpdateWorks)
{
    prepare();
    writeFile(ConfigFileType::config, R"({"old":1})");
    writeRaw(fileOf(ConfigFileType::config) + QStringLiteral(".tmp"), R"({"old":1,"new":)");
    EXPECT_EQ(m_env->dataFiles().readConfig(), (Json{{"old", 1}}));
    m_env->dataFiles().updateConfig(Json{{"new", 2}});
    flush();
    EXPECT_EQ(configOnDisk(), (Json{{"old", 1}, {"new", 2}}));
    EXPECT_FALSE(QFileInfo::exists(fileOf(ConfigFileType::config) + QStringLiteral(".tmp")));
}

TEST_F(DataFilesTest, QueuedChangesStayWithTheCardTheyWereMadeFor)
{
    prepare();
    m_env->dataFiles().updateConfig(Json{{"x", 1}});
    m_env->dataFiles().updateConfig(Json{{"y", 2}});
    ASSERT_TRUE(m_env->prepareEnvironmentFolders(kEnvId, "OTHER1"));
    flush();
    EXPECT_EQ(configOnDisk(), (Json{{"x", 1}, {"y", 2}}));
    EXPECT_EQ(m_env->dataFiles().readConfig(), Json::object());
}

TEST_F(DataFilesTest, DataFilesAreWrittenWholeAndConfigIsRefused)
{
    expectFailure<std::runtime_error>([&] { m_env->dataFiles().write(ConfigFileType::commands, Json::array()); },
                                      env_text::kConfigFileNotFound);
    prepare();
    writeFile(ConfigFileType::config, R"({"a":1})");
    expectFailure<ArgumentError>(
        [&] {
        m_env->dataFiles().write(ConfigFileType::config, Json{{"b", 2}});
        },
        env_text::kUseUpdateConfigData);
    EXPECT_EQ(readText(fileOf(ConfigFileType::config)), R"({"a":1})");

    struct Case {
        ConfigFileType kind;
        Json content;
        std::string written;
    };
    const Case cases[] = {
        {ConfigFileType::commands, Json::array({Json{{"commandId", "c1"}}}), R"([{"commandId":"c1"}])"},
        {ConfigFileType::rates, Json{{"taxRateGroups", Json::array()}}, R"({"taxRateGroups":[]})"},
        {ConfigFileType::env, Json{{"r", 20.0}}, R"({"r":20.0})"},
        {ConfigFileType::results, Json::array(), "[]"},
        {ConfigFileType::arp, "payload text", "payload text"},
        {ConfigFileType::key, "key text", "key text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(configFileTypeName(c.kind)));
        writeFile(c.kind, std::string(200, 'z'));
        m_env->dataFiles().write(c.kind, c.content);
        EXPECT_EQ(readText(fileOf(c.kind)), c.written);
        EXPECT_FALSE(QFileInfo::exists(fileOf(c.kind) + QStringLiteral(".tmp")));
    }
}

TEST_F(DataFilesTest, CommandResultsFailuresAreSwallowedButAuditRequestFailuresPropagate)
{
    EXPECT_NO_THROW(m_env->dataFiles().saveCommandResults(Json::array()));
    EXPECT_NO_THROW(m_env->dataFiles().saveProofOfAuditRequest(Json::object()));
    prepare();
    const Json results = Json::array(
        {Json{{"commandId", "c1"}, {"success", true}, {"dateAndTime", "2024-05-01T10:00:00.000"}}});
    m_env->dataFiles().saveCommandResults(results);
    EXPECT_EQ(readText(fileOf(ConfigFileType::results)), json::write(results));
    const Json request{{"auditRequestPayload", "AAEC"}, {"limit", 100}, {"sum", 5}};
    m_env->dataFiles().saveProofOfAuditRequest(request);
    EXPECT_EQ(readText(fileOf(ConfigFileType::arp)), json::write(request));

    // Folders where the files should be make both writes fail.
    QFile::remove(fileOf(ConfigFileType::results));
    QFile::remove(fileOf(ConfigFileType::arp));
    QDir().mkpath(fileOf(ConfigFileType::results));
    QDir().mkpath(fileOf(ConfigFileType::arp));
    LogCapture log;
    EXPECT_NO_THROW(m_env->dataFiles().saveCommandResults(results));
    EXPECT_TRUE(log.contains(env_text::kFailedToPersistResults));
    EXPECT_THROW(m_env->dataFiles().saveProofOfAuditRequest(request), std::runtime_error);
}

} // namespace
