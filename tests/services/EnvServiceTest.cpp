#include "services/env/EnvService.h"
#include "async/Files.h"
#include "base/Errors.h"
#include "support/LogCapture.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUid = "ABCD1234";
constexpr const char* kEnvId = "api.sandbox.example.rs";

constexpr const char* kGroupsList = R"([{"validFrom":"2024-01-01T00:00:00","groupId":3,"taxCategories":[
    {"name":"VAT","categoryType":0,"orderId":1,"taxRates":[{"label":"A","rate":20.0}]}]}])";

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

void writeRaw(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

std::string readText(const QString& path)
{
    return readFileWhole(path).toStdString();
}

Json envParameters(std::vector<std::string> languages = {"sr-Cyrl-RS", "en-US"})
{
    EnvironmentParameters p;
    p.organizationName = "Tax Office";
    p.endpoints.root = "https://verify.example.rs/";
    p.supportedLanguages = std::move(languages);
    return p.toJson();
}

// The call fails with an error of that type and exactly that message.
template <typename E, typename Fn>
void expectFailure(Fn call, const char* message)
{
    try {
        call();
        ADD_FAILURE() << "no failure, expected: " << message;
    } catch (const E& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

using test::LogCapture;

class EnvServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_files = std::make_shared<FileService>(m_tmp.path());
        m_env = EnvService::create(m_files, m_scheduler, [this](std::optional<std::string> code) -> Task<std::string> {
            m_mrcCodes.push_back(code);
            if (m_mrcDelay > 0ms)
                co_await m_scheduler->sleep(m_mrcDelay);
            co_return std::string(m_mrc); // a copy: QCoro moves from an lvalue co_returned
        });
    }

    QString data() const { return m_tmp.path() + QStringLiteral("/ORVD"); }
    QString uidFolder() const { return data() + QLatin1Char('/') + qs(kEnvId) + QLatin1Char('/') + qs(kUid); }
    QString fileOf(ConfigFileType kind) const
    {
        return uidFolder() + QLatin1Char('/') + qs(EnvService::dataFileName(kUid, kind));
    }
    void prepare() { ASSERT_TRUE(m_env->prepareEnvironmentFolders(kEnvId, kUid)); }
    void writeFile(ConfigFileType kind, const std::string& text)
    {
        writeRaw(fileOf(kind), QByteArray::fromStdString(text));
    }
    // A prepared environment with parameters and one tax-rate group.
    void configure()
    {
        prepare();
        writeFile(ConfigFileType::env, json::write(envParameters()));
        writeFile(ConfigFileType::rates, kGroupsList);
    }
    std::shared_ptr<EnvironmentContext> load(std::shared_ptr<SecureElementInfo> info
                                             = std::make_shared<SecureElementInfo>())
    {
        return test::runTask(m_env->loadEnvironmentContext(RsaPublicKey{{1, 2}, {1, 0, 1}}, std::move(info)));
    }
    Json configOnDisk() const { return *json::tryParse(readText(fileOf(ConfigFileType::config))); }
    void flush() { test::runTask(m_env->flushConfigWrites()); }

    QTemporaryDir m_tmp;
    std::shared_ptr<test::ManualScheduler> m_scheduler = test::ManualScheduler::create();
    std::shared_ptr<FileService> m_files;
    std::shared_ptr<EnvService> m_env;
    std::string m_mrc = "01-0001-12345678";
    std::chrono::milliseconds m_mrcDelay{0};
    std::vector<std::optional<std::string>> m_mrcCodes;
};

// --- Folders.

TEST_F(EnvServiceTest, PreparationCreatesFourFilesAndFiveFoldersAndClearsTheAuditFlag)
{
    m_env->setAuditRequired(true);
    prepare();
    EXPECT_FALSE(m_env->auditRequired());
    EXPECT_EQ(m_env->uid(), std::optional<std::string>(kUid));
    EXPECT_EQ(m_env->uidDirectory(), std::optional<QString>(uidFolder()));
    EXPECT_EQ(m_env->rootDirectory(), std::optional<QString>(data() + QLatin1Char('/') + qs(kEnvId)));
    for (ConfigFileType kind :
         {ConfigFileType::env, ConfigFileType::commands, ConfigFileType::rates, ConfigFileType::config}) {
        EXPECT_TRUE(QFileInfo(fileOf(kind)).isFile()) << configFileTypeName(kind);
        EXPECT_EQ(m_env->dataFile(kind), std::optional<QString>(fileOf(kind)));
    }
    for (DataType type : kAllDataTypes) {
        EXPECT_TRUE(QFileInfo(uidFolder() + QLatin1Char('/') + qs(std::string(dataTypeName(type)))).isDir());
        EXPECT_EQ(m_env->dataFolder(type), uidFolder() + QLatin1Char('/') + qs(std::string(dataTypeName(type))));
    }
    EXPECT_EQ(QDir(uidFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 9);

    // A second preparation keeps what the files hold.
    writeFile(ConfigFileType::config, R"({"a":1})");
    prepare();
    EXPECT_EQ(readText(fileOf(ConfigFileType::config)), R"({"a":1})");
}

TEST_F(EnvServiceTest, LegacyDataFilesMoveIntoPlaceUnlessTheCurrentOneHasContent)
{
    struct Case {
        ConfigFileType kind;
        const char* current; // nullptr: no current file
        const char* expected;
        bool legacyLeft;
    };
    const Case cases[] = {
        {ConfigFileType::rates, nullptr, "legacy rates", false},
        {ConfigFileType::commands, "", "legacy commands", false},
        {ConfigFileType::env, "current env", "current env", true},
        {ConfigFileType::results, nullptr, "legacy results", false},
    };
    for (const Case& c : cases) {
        writeRaw(fileOf(c.kind) + QStringLiteral(".json"), QByteArray("legacy ") + configFileTypeName(c.kind).data());
        if (c.current)
            writeRaw(fileOf(c.kind), c.current);
    }
    prepare();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(configFileTypeName(c.kind)));
        EXPECT_EQ(readText(fileOf(c.kind)), c.expected);
        EXPECT_EQ(QFileInfo::exists(fileOf(c.kind) + QStringLiteral(".json")), c.legacyLeft);
    }
}

TEST_F(EnvServiceTest, EnvironmentIdBecomesOneFolderAndUnsafeNamesAreRefused)
{
    struct Case {
        std::string environmentId;
        std::string uid;
        const char* rootName; // nullptr: refused
    };
    const Case cases[] = {
        {"n/a", kUid, "n_a"},       {"host:8443/x", kUid, "host_8443_x"},
        {kEnvId, kUid, kEnvId},     {"..", kUid, nullptr},
        {"", kUid, nullptr},        {kEnvId, "../x", nullptr},
        {kEnvId, "a/b", nullptr},   {kEnvId, "..", nullptr},
        {kEnvId, ".", nullptr},     {kEnvId, "", nullptr},
        {kEnvId, "AB CD", nullptr}, {kEnvId, "\xff\xfe", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environmentId + " | " + c.uid);
        QTemporaryDir tmp;
        auto env = EnvService::create(std::make_shared<FileService>(tmp.path()), m_scheduler, {});
        ASSERT_TRUE(env->prepareEnvironmentFolders(kEnvId, kUid));
        LogCapture log;
        const bool ok = env->prepareEnvironmentFolders(c.environmentId, c.uid);
        EXPECT_EQ(ok, c.rootName != nullptr);
        const QStringList roots
            = QDir(tmp.path() + QStringLiteral("/ORVD")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Nothing is made outside the data folder, and never nested folders.
        EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("ORVD")});
        if (c.rootName) {
            EXPECT_TRUE(roots.contains(QString::fromUtf8(c.rootName)));
            EXPECT_EQ(env->rootDirectory(),
                      std::optional<QString>(tmp.path() + QStringLiteral("/ORVD/") + QString::fromUtf8(c.rootName)));
            EXPECT_TRUE(QFileInfo(*env->uidDirectory() + QStringLiteral("/outbox")).isDir());
        } else {
            EXPECT_EQ(roots, QStringList{qs(kEnvId)});
            EXPECT_EQ(
                QDir(tmp.path() + QStringLiteral("/ORVD/") + qs(kEnvId)).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                QStringList{qs(kUid)});
            // The previous card's environment is not left in use.
            EXPECT_FALSE(env->uid());
            EXPECT_FALSE(env->uidDirectory());
            EXPECT_TRUE(log.contains(c.uid == kUid ? env_text::kUnsafeEnvironmentId : env_text::kUnsafeUid));
        }
    }
}

TEST_F(EnvServiceTest, PreparationFailsWhenAnItemCannotBeMade)
{
    struct Case {
        const char* what;
        QString blockedBy; // a file or folder standing where an item should be
        bool asFolder;
    };
    const Case cases[] = {
        {"root is a file", data() + QLatin1Char('/') + qs(kEnvId), false},
        {"outbox is a file", uidFolder() + QStringLiteral("/outbox"), false},
        {"config is a folder", fileOf(ConfigFileType::config), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(data()).removeRecursively();
        if (c.asFolder)
            QDir().mkpath(c.blockedBy);
        else
            writeRaw(c.blockedBy, "x");
        LogCapture log;
        EXPECT_FALSE(m_env->prepareEnvironmentFolders(kEnvId, kUid));
        EXPECT_TRUE(log.contains(env_text::kPreparationFailed));
        // A half-prepared environment is not used.
        EXPECT_FALSE(m_env->uidDirectory());
        EXPECT_FALSE(m_env->dataFile(ConfigFileType::config));
    }
}

TEST_F(EnvServiceTest, NamesAndFoldersNeedAPreparedEnvironment)
{
    EXPECT_EQ(EnvService::dataFileName("U1", ConfigFileType::results), "U1.results");
    EXPECT_FALSE(m_env->dataFile(ConfigFileType::config));
    expectFailure<std::runtime_error>([&] { m_env->dataFolder(DataType::outbox); }, env_text::kDataDirectoryNotFound);
    prepare();
    m_env->reset();
    EXPECT_FALSE(m_env->dataFile(ConfigFileType::config));
    EXPECT_THROW(m_env->dataFolder(DataType::bad), std::runtime_error);
}

TEST(EnvServiceNamesTest, WithJsonSuffixAppendsOnlyWhenMissing)
{
    const std::pair<const char*, const char*> cases[] = {
        {"abc", "abc.json"}, {"abc.json", "abc.json"}, {"json", "json.json"},     {"a", "a.json"},
        {"", ".json"},       {".json", ".json"},       {"x.JSON", "x.JSON.json"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(EnvService::withJsonSuffix(name), expected) << name;
}

// --- Environment context.

TEST_F(EnvServiceTest, LoadedContextCarriesTheEnvironmentAndSharesTheCardRecord)
{
    configure();
    auto certificate = std::make_shared<CertificateInfo>();
    certificate->extensions.push_back({std::string(kTaxCoreArc) + ".4.2.6", "x"});
    auto info = std::make_shared<SecureElementInfo>();
    info->certificateInfo = certificate;
    const auto context = load(info);

    EXPECT_EQ(m_mrcCodes, (std::vector<std::optional<std::string>>{std::string("2")}));
    EXPECT_EQ(context, m_env->environmentContext());
    EXPECT_EQ(context->uid, kUid);
    EXPECT_EQ(context->uidDirectory, uidFolder());
    EXPECT_EQ(context->mrc, m_mrc);
    EXPECT_EQ(context->verificationUrl, "https://verify.example.rs/");
    EXPECT_EQ(context->taxCorePublicKey.exponent, (Bytes{1, 0, 1}));
    ASSERT_EQ(context->taxRates.taxRateGroups.size(), 1u);
    EXPECT_EQ(context->taxRates.taxRateGroups[0].groupId, 3);
    EXPECT_TRUE(m_env->isConfigured());
    EXPECT_TRUE(m_env->isEnvironmentComplete());
    EXPECT_FALSE(m_env->hasVerifiedPin());
    info->pin = "1234";
    EXPECT_TRUE(m_env->hasVerifiedPin());
    EXPECT_TRUE(context->isReadyToSign());
    EXPECT_EQ(m_env->requireEnvironmentContext(), context);

    m_env->reset();
    EXPECT_FALSE(m_env->isConfigured());
    try {
        m_env->requireEnvironmentContext();
        FAIL() << "context after reset";
    } catch (const SdcException& e) {
        EXPECT_EQ(e.code(), ResponseCode::seIsNotPresent);
    }
}

TEST_F(EnvServiceTest, ContextWithoutParametersHasNoVerificationUrlAndIsNotComplete)
{
    prepare();
    writeFile(ConfigFileType::rates, kGroupsList);
    const auto context = load();
    EXPECT_EQ(m_mrcCodes, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(context->verificationUrl, "");
    EXPECT_FALSE(m_env->isConfigured());
    EXPECT_FALSE(m_env->isEnvironmentComplete());
}

TEST_F(EnvServiceTest, LoadingFailsWithoutFoldersOrWhenTheCardChangesMeanwhile)
{
    expectFailure<std::runtime_error>([&] { load(); }, env_text::kFoldersNotPrepared);

    configure();
    m_mrcDelay = 50ms;
    auto loading = m_env->loadEnvironmentContext({}, std::make_shared<SecureElementInfo>());
    m_env->reset();
    ASSERT_TRUE(m_env->prepareEnvironmentFolders(kEnvId, "OTHER1"));
    m_scheduler->advance(50ms);
    expectFailure<std::runtime_error>([&] { test::runTask(std::move(loading)); }, env_text::kEnvironmentChanged);
    EXPECT_FALSE(m_env->environmentContext());
}

TEST_F(EnvServiceTest, ConfiguredNeedsNonBlankParametersAndRatesAndNeverThrows)
{
    configure();
    load();
    ASSERT_TRUE(m_env->isConfigured());
    struct Case {
        ConfigFileType kind;
        const char* text; // nullptr: file deleted
    };
    for (const Case& c :
         {Case{ConfigFileType::env, " \n"}, Case{ConfigFileType::rates, nullptr}, Case{ConfigFileType::env, nullptr}}) {
        SCOPED_TRACE(std::string(configFileTypeName(c.kind)));
        configure();
        if (c.text)
            writeFile(c.kind, c.text);
        else
            QFile::remove(fileOf(c.kind));
        EXPECT_FALSE(m_env->isConfigured());
        EXPECT_FALSE(m_env->isEnvironmentComplete());
        EXPECT_FALSE(m_env->hasVerifiedPin());
    }
}

TEST_F(EnvServiceTest, ReadyToSignNeedsMrcUrlGroupsAndPin)
{
    prepare();
    struct Case {
        std::string mrc;
        std::string url;
        bool withGroup;
        std::optional<std::string> pin;
        bool complete;
        bool ready;
    };
    const Case cases[] = {
        {"M", "https://v/", true, "1234", true, true},
        {"", "https://v/", true, "1234", false, false},
        {"M", "", true, "1234", false, false},
        {"M", "https://v/", false, "1234", false, false},
        {"M", "https://v/", true, std::nullopt, true, false},
        {"M", "https://v/", true, "", true, false},
    };
    const TaxRates rates = TaxRates::fromJson(Json{{"taxRateGroups", *json::tryParse(kGroupsList)}});
    for (const Case& c : cases) {
        EnvironmentContext context{kUid,
                                   *m_env->rootDirectory(),
                                   *m_env->uidDirectory(),
                                   {},
                                   c.mrc,
                                   c.url,
                                   c.withGroup ? rates : TaxRates{},
                                   std::make_shared<SecureElementInfo>()};
        context.secureElementInfo->pin = c.pin;
        EXPECT_EQ(context.isComplete(), c.complete) << c.mrc << "|" << c.url;
        EXPECT_EQ(context.isReadyToSign(), c.ready) << c.mrc << "|" << c.url;
    }
    EnvironmentContext gone{
        kUid, m_tmp.path() + QStringLiteral("/missing"), *m_env->uidDirectory(), {}, "M", "u", rates, nullptr};
    EXPECT_FALSE(gone.isComplete());
}

TEST_F(EnvServiceTest, TaxRatesReadBothFormsAndLeaveTheContextAloneOnNothingUsable)
{
    configure();
    const auto context = load();
    const TaxRates original = context->taxRates;

    const std::string objectForm = R"({"taxRateGroups":)" + std::string(kGroupsList) + "}";
    writeFile(ConfigFileType::rates, objectForm);
    const TaxRates fromObject = m_env->loadTaxRateGroups();
    writeFile(ConfigFileType::rates, kGroupsList);
    EXPECT_EQ(m_env->loadTaxRateGroups(), fromObject);
    EXPECT_EQ(fromObject, original);

    const char* unusable[] = {
        "[]",
        R"({"taxRateGroups":[]})",
        "",
        "not json",
        "{}",
        "7",
        R"([{"validFrom":"2024-01-01T00:00:00","groupId":3,"taxCategories":[{"name":"V","categoryType":0,"orderId":1,"taxRates":[{"rate":20.0}]}]}])",
    };
    for (const char* text : unusable) {
        SCOPED_TRACE(text);
        writeFile(ConfigFileType::rates, text);
        EXPECT_TRUE(m_env->loadTaxRateGroups().taxRateGroups.empty());
        EXPECT_EQ(context->taxRates, original);
    }
    QFile::remove(fileOf(ConfigFileType::rates));
    EXPECT_TRUE(m_env->loadTaxRateGroups().taxRateGroups.empty());

    const std::string newer = R"([{"validFrom":"2024-07-01T00:00:00","groupId":9,"taxCategories":[]}])";
    writeFile(ConfigFileType::rates, newer);
    EXPECT_EQ(m_env->loadTaxRateGroups().taxRateGroups.at(0).groupId, 9);
    EXPECT_EQ(context->taxRates.taxRateGroups.at(0).groupId, 9);
}

TEST_F(EnvServiceTest, EnvironmentParametersNeedContent)
{
    for (bool prepared : {false, true}) {
        if (prepared)
            prepare();
        expectFailure<std::runtime_error>([&] { m_env->getEnvironmentParameters(); }, env_text::kEnvParametersNotFound);
    }
    writeFile(ConfigFileType::env, "{\"organizationName\":1}");
    EXPECT_THROW(m_env->getEnvironmentParameters(), FormatError);
    writeFile(ConfigFileType::env, json::write(envParameters()));
    EXPECT_EQ(m_env->getEnvironmentParameters().toJson(), envParameters());
}

TEST_F(EnvServiceTest, ParametersAreReadAgainWheneverTheirFileChanges)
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
        EXPECT_EQ(m_env->getEnvironmentParameters().supportedLanguages, std::vector<std::string>{"sr-Cyrl-RS"})
            << c.name;
        c.write(json::write(envParameters({"sr-Latn-RS"})));
        EXPECT_EQ(m_env->getEnvironmentParameters().supportedLanguages, std::vector<std::string>{"sr-Latn-RS"})
            << c.name;
    }
    ASSERT_TRUE(QFile::remove(fileOf(ConfigFileType::env)));
    EXPECT_THROW(m_env->getEnvironmentParameters(), std::runtime_error);
    EXPECT_FALSE(m_env->isConfigured());
}

TEST_F(EnvServiceTest, JournalLanguageIsTheFirstSupportedPartOfTheHeader)
{
    prepare();
    EXPECT_THROW(m_env->journalLanguageFor("en-US"), std::runtime_error);
    writeFile(ConfigFileType::env, json::write(envParameters()));
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "sr-Cyrl-RS"},
        {"", "sr-Cyrl-RS"},
        {"en-US", "en-US"},
        {" fr ; en-US ;sr-Cyrl-RS", "en-US"},
        {"sr-Cyrl-RS,en;q=0.9", "sr-Cyrl-RS"},
        {"de", "sr-Cyrl-RS"},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(m_env->journalLanguageFor(header), expected) << header.value_or("(none)");
    writeFile(ConfigFileType::env, json::write(envParameters({})));
    expectFailure<std::runtime_error>([&] { m_env->journalLanguageFor("en-US"); }, env_text::kNoSupportedLanguage);
}

// --- Config map.

TEST_F(EnvServiceTest, ConfigThatIsNoMapReadsEmptyAndTheNextUpdateHoldsOnlyItsKeys)
{
    EXPECT_EQ(m_env->readConfigData(), Json::object());
    prepare();
    const char* texts[] = {"", "  \n\t", "[1,2]", "\"text\"", "null", "{broken"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        writeFile(ConfigFileType::config, text);
        EXPECT_EQ(m_env->readConfigData(), Json::object());
        m_env->updateConfigData(Json{{"lastSyncTime", "2024-05-01T10:00:00.000"}});
        flush();
        EXPECT_EQ(configOnDisk(), (Json{{"lastSyncTime", "2024-05-01T10:00:00.000"}}));
    }
    QFile::remove(fileOf(ConfigFileType::config));
    LogCapture log;
    EXPECT_EQ(m_env->readConfigData(), Json::object());
    EXPECT_TRUE(log.contains(env_text::kFailedToReadConfig));
}

TEST_F(EnvServiceTest, QueuedUpdatesAllLandInOrder)
{
    prepare();
    writeFile(ConfigFileType::config, R"({"kept":true,"a":0})");
    m_env->updateConfigData(Json{{"a", 1}});
    m_env->updateConfigData(Json{{"b", nullptr}});
    m_env->updateConfigData(Json{{"a", 2}, {"c", "x"}});
    EXPECT_TRUE(m_env->hasPendingConfigWrite());
    flush();
    EXPECT_FALSE(m_env->hasPendingConfigWrite());
    EXPECT_EQ(configOnDisk(), (Json{{"kept", true}, {"a", 2}, {"b", nullptr}, {"c", "x"}}));
    EXPECT_EQ(m_env->readConfigData(), configOnDisk());
    EXPECT_FALSE(QFileInfo::exists(fileOf(ConfigFileType::config) + QStringLiteral(".tmp")));
    // A flush with nothing queued completes at once.
    flush();
}

TEST_F(EnvServiceTest, FailedUpdateIsLoggedAndTheChainGoesOn)
{
    LogCapture log;
    m_env->updateConfigData(Json{{"lost", 1}}); // no UID folder yet
    flush();
    EXPECT_TRUE(log.contains(std::string(env_text::kFailedToUpdateConfig) + env_text::kConfigFileNotFound));

    prepare();
    m_env->updateConfigData(Json::array({1}));
    m_env->updateConfigData(Json{{"a", 1}});
    flush();
    EXPECT_TRUE(log.contains(env_text::kConfigChangesNotAMap));
    EXPECT_EQ(configOnDisk(), (Json{{"a", 1}}));
}

TEST_F(EnvServiceTest, StaleTemporaryFileFromACrashLeavesTheOldConfigAndTheNextUpdateWorks)
{
    prepare();
    writeFile(ConfigFileType::config, R"({"old":1})");
    writeRaw(fileOf(ConfigFileType::config) + QStringLiteral(".tmp"), R"({"old":1,"new":)");
    EXPECT_EQ(m_env->readConfigData(), (Json{{"old", 1}}));
    m_env->updateConfigData(Json{{"new", 2}});
    flush();
    EXPECT_EQ(configOnDisk(), (Json{{"old", 1}, {"new", 2}}));
    EXPECT_FALSE(QFileInfo::exists(fileOf(ConfigFileType::config) + QStringLiteral(".tmp")));
}

TEST_F(EnvServiceTest, QueuedChangesStayWithTheCardTheyWereMadeFor)
{
    prepare();
    m_env->updateConfigData(Json{{"x", 1}});
    m_env->updateConfigData(Json{{"y", 2}});
    ASSERT_TRUE(m_env->prepareEnvironmentFolders(kEnvId, "OTHER1"));
    flush();
    EXPECT_EQ(configOnDisk(), (Json{{"x", 1}, {"y", 2}}));
    EXPECT_EQ(m_env->readConfigData(), Json::object());
}

// --- Data files.

TEST_F(EnvServiceTest, DataFilesAreWrittenWholeAndConfigIsRefused)
{
    expectFailure<std::runtime_error>([&] { m_env->writeDataFile(ConfigFileType::commands, Json::array()); },
                                      env_text::kConfigFileNotFound);
    prepare();
    writeFile(ConfigFileType::config, R"({"a":1})");
    expectFailure<ArgumentError>(
        [&] {
        m_env->writeDataFile(ConfigFileType::config, Json{{"b", 2}});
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
        m_env->writeDataFile(c.kind, c.content);
        EXPECT_EQ(readText(fileOf(c.kind)), c.written);
        EXPECT_FALSE(QFileInfo::exists(fileOf(c.kind) + QStringLiteral(".tmp")));
    }
}

TEST_F(EnvServiceTest, CommandResultsFailuresAreSwallowedButAuditRequestFailuresPropagate)
{
    EXPECT_NO_THROW(m_env->saveCommandResults(Json::array()));
    EXPECT_NO_THROW(m_env->saveProofOfAuditRequest(Json::object()));
    prepare();
    const Json results = Json::array(
        {Json{{"commandId", "c1"}, {"success", true}, {"dateAndTime", "2024-05-01T10:00:00.000"}}});
    m_env->saveCommandResults(results);
    EXPECT_EQ(readText(fileOf(ConfigFileType::results)), json::write(results));
    const Json request{{"auditRequestPayload", "AAEC"}, {"limit", 100}, {"sum", 5}};
    m_env->saveProofOfAuditRequest(request);
    EXPECT_EQ(readText(fileOf(ConfigFileType::arp)), json::write(request));

    // Folders where the files should be make both writes fail.
    QFile::remove(fileOf(ConfigFileType::results));
    QFile::remove(fileOf(ConfigFileType::arp));
    QDir().mkpath(fileOf(ConfigFileType::results));
    QDir().mkpath(fileOf(ConfigFileType::arp));
    LogCapture log;
    EXPECT_NO_THROW(m_env->saveCommandResults(results));
    EXPECT_TRUE(log.contains(env_text::kFailedToPersistResults));
    EXPECT_THROW(m_env->saveProofOfAuditRequest(request), std::runtime_error);
}

// --- Stored invoices.

class SignedInvoiceLookupTest : public EnvServiceTest {
protected:
    void store(const std::string& fileName, const std::string& invoiceNumber)
    {
        SignedInvoiceRecord record;
        record.result.invoiceNumber = invoiceNumber;
        writeRaw(m_env->dataFolder(DataType::response) + QLatin1Char('/') + qs(fileName),
                 QByteArray::fromStdString(json::write(record.toJson())));
    }
};

TEST_F(SignedInvoiceLookupTest, TheFolderIndexKnowsEveryNameAndTheNewestFromOneListingAndEachWrite)
{
    prepare();
    const QString uidFolder = m_env->uidDirectory().value();
    const QString response = m_env->dataFolder(DataType::response);
    // Records of an earlier run, the newest last modified.
    store("Older.json", "N-1");
    store("newer.json", "N-2");
    QFile older(response + QStringLiteral("/Older.json"));
    ASSERT_TRUE(older.open(QIODevice::ReadWrite));
    ASSERT_TRUE(older.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    older.close();
    prepare();
    EXPECT_EQ(m_env->newestRecordPath(), response + QStringLiteral("/newer.json"));
    EXPECT_TRUE(m_env->hasRecordNamed(uidFolder, "OLDER"));
    EXPECT_EQ(m_env->findSignedInvoice("older")->result.invoiceNumber, "N-1");
    EXPECT_FALSE(m_env->hasRecordNamed(uidFolder, "old"));

    // A record written through the index is found and is the newest.
    EnvService::saveToDataFolderOf(uidFolder, DataType::response, "Third", SignedInvoiceRecord{}.toJson());
    m_env->recordStored(uidFolder, "Third");
    EXPECT_TRUE(m_env->hasRecordNamed(uidFolder, "third"));
    EXPECT_EQ(m_env->newestRecordPath(), response + QStringLiteral("/Third.json"));

    // A record gone from the disk frees its name.
    ASSERT_TRUE(QFile::remove(response + QStringLiteral("/newer.json")));
    EXPECT_FALSE(m_env->hasRecordNamed(uidFolder, "newer"));
}

TEST_F(SignedInvoiceLookupTest, MatchesTheWholeFileNameWithoutRegardToCase)
{
    EXPECT_FALSE(m_env->findSignedInvoice("12"));
    prepare();
    store("112.json", "N-112");
    store("abc-Def.json", "N-abc");
    store("broken.json", "x");
    writeRaw(m_env->dataFolder(DataType::response) + QStringLiteral("/broken.json"), "{not json");
    writeRaw(m_env->dataFolder(DataType::response) + QStringLiteral("/12"), "not the record");
    QDir().mkpath(m_env->dataFolder(DataType::response) + QStringLiteral("/13.json"));
    writeRaw(m_env->dataFolder(DataType::outbox) + QStringLiteral("/77.json"), "{}");
    prepare(); // the folder's index is built when the card's folders are prepared

    struct Case {
        std::string id;
        std::optional<std::string> invoiceNumber;
    };
    const Case cases[] = {
        {"112", "N-112"},
        {"12", std::nullopt},
        {"1", std::nullopt},
        {"ABC-def", "N-abc"},
        {"abc", std::nullopt},
        {"112.json", std::nullopt},
        {"broken", std::nullopt},
        {"13", std::nullopt},
        {"77", std::nullopt},
        {"../response/112", std::nullopt},
        {"../outbox/77", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"*", std::nullopt},
        {"11?", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto found = m_env->findSignedInvoice(c.id);
        ASSERT_EQ(found.has_value(), c.invoiceNumber.has_value());
        if (found) {
            EXPECT_EQ(found->result.invoiceNumber, *c.invoiceNumber);
        }
    }

    store("12.json", "N-12");
    ASSERT_TRUE(m_env->findSignedInvoice("12"));
    EXPECT_EQ(m_env->findSignedInvoice("12")->result.invoiceNumber, "N-12");
}

} // namespace
