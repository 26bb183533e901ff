/*
 * Drives an EnvService through the life of one card's environment: folders are prepared for an
 * environment id and uid, a context is loaded on top of them, and reset drops both. The checks
 * compare what the service reports with real files on disk, so a test usually writes a file first
 * and then asks the service to read it. Folder preparation has to come before loading, since the
 * context takes its paths from it. The loaded context is shared with the service, and several
 * tests rely on later changes showing through a pointer taken earlier.
 */
#include "services/env/EnvService.h"

#include "services/CardStoreTest.h"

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
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

using EnvServiceTest = CardStoreTest;

// --- Folders.

TEST_F(EnvServiceTest, PreparationCreatesFourFilesAndFiveFoldersAndClearsTheAuditFlag)
{
    // Raised first, so that the check after the preparation shows the flag being lowered and not
    // merely its initial value.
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
    // Four files and five folders make 9 entries. The exact count also catches a stray item that
    // the checks by name above would miss.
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
    // An empty current file counts as no content, so the commands row still takes the legacy text.
    // The env row has content, so its legacy file stays where it was. The results row shows that
    // the move also covers a kind that is not among the four files a preparation creates.
    const Case cases[] = {
        {ConfigFileType::rates, nullptr, "legacy rates", false},
        {ConfigFileType::commands, "", "legacy commands", false},
        {ConfigFileType::env, "current env", "current env", true},
        {ConfigFileType::results, nullptr, "legacy results", false},
    };
    for (const Case& c : cases) {
        // The legacy path is the current path with .json appended. The text names its own kind, so
        // rates gets "legacy rates", and a move that mixed up two files would show in the
        // comparison.
        writeRaw(fileOf(c.kind) + QStringLiteral(".json"), QByteArray("legacy ") + configFileTypeName(c.kind).data());
        if (c.current)
            writeRaw(fileOf(c.kind), c.current);
    }
    // The move is part of the preparation, so both the legacy and the current files must be on
    // disk before this call.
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
    // Separators in an environment id are replaced one by one: "host:8443/x" becomes
    // "host_8443_x", a single folder. A uid gets no such rewriting, so "a/b" is refused and does
    // not turn into "a_b". The last uid holds bytes that are not valid UTF-8.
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
        // Each row has its own service and temporary folder, so the folder listings below hold
        // nothing from earlier rows.
        auto env = EnvService::create(std::make_shared<FileService>(tmp.path()), m_scheduler, {});
        // A good environment is put in use first. Without it, the empty uid checked after a
        // refusal would prove nothing, because a new service has none anyway.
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
            // The folder of the first preparation is still there, so an accepted row may list two
            // roots. That is why this looks for membership and not for an equal list.
            EXPECT_TRUE(roots.contains(QString::fromUtf8(c.rootName)));
            EXPECT_EQ(env->rootDirectory(),
                      std::optional<QString>(tmp.path() + QStringLiteral("/ORVD/") + QString::fromUtf8(c.rootName)));
            EXPECT_TRUE(QFileInfo(*env->uidDirectory() + QStringLiteral("/outbox")).isDir());
        } else {
            // A refusal must come before anything is created: the one root and the one uid folder
            // are those of the first preparation.
            EXPECT_EQ(roots, QStringList{qs(kEnvId)});
            EXPECT_EQ(
                QDir(tmp.path() + QStringLiteral("/ORVD/") + qs(kEnvId)).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                QStringList{qs(kUid)});
            // The previous card's environment is not left in use.
            EXPECT_FALSE(env->uid());
            EXPECT_FALSE(env->uidDirectory());
            // In the refused rows that use kUid the environment id is at fault, and in the others
            // the uid is. Comparing the uid is therefore enough to pick the expected message.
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
    // An item is blocked by putting the wrong kind of entry at its path: a file where a folder
    // belongs, or a folder where a file belongs. The rows cover the root, a data folder and a data
    // file.
    const Case cases[] = {
        {"root is a file", data() + QLatin1Char('/') + qs(kEnvId), false},
        {"outbox is a file", uidFolder() + QStringLiteral("/outbox"), false},
        {"config is a folder", fileOf(ConfigFileType::config), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one data folder, so the previous blocker has to go. The file left at the
        // root's path by the first row would otherwise stand in the way of the paths used by the
        // next two.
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
    // The file name is built from the uid and the kind alone, so it can be asked for before any
    // preparation.
    EXPECT_EQ(EnvService::dataFileName("U1", ConfigFileType::results), "U1.results");
    EXPECT_FALSE(m_env->dataFile(ConfigFileType::config));
    // Without an environment the two lookups differ: dataFile returns an empty optional, while
    // dataFolder throws. Callers of dataFolder must be ready for the exception.
    expectFailure<std::runtime_error>([&] { m_env->dataFolder(DataType::outbox); }, env_text::kDataDirectoryNotFound);
    prepare();
    // A reset has to bring back the same answers as before the first preparation, although the
    // folders are still on disk.
    m_env->reset();
    EXPECT_FALSE(m_env->dataFile(ConfigFileType::config));
    EXPECT_THROW(m_env->dataFolder(DataType::bad), std::runtime_error);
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

    // One MRC lookup is recorded for the load, made with the code "2". The test after this one
    // loads without a certificate of its own and records nullopt.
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
    // The PIN is set on the caller's own record after the load. Service and context see it at once
    // because they hold the same object, not a copy, so no second load is needed once a PIN is
    // verified.
    info->pin = "1234";
    EXPECT_TRUE(m_env->hasVerifiedPin());
    EXPECT_TRUE(context->isReadyToSign());
    EXPECT_EQ(m_env->requireEnvironmentContext(), context);

    m_env->reset();
    EXPECT_FALSE(m_env->isConfigured());
    // A plain try block is used because the response code matters here as well as the exception
    // type.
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
    // Rates are supplied so that the missing parameters are what keeps the environment
    // unconfigured.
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
    // The delay holds the load at the MRC lookup, which opens a gap in which the card can be
    // swapped.
    m_mrcDelay = 50ms;
    auto loading = m_env->loadEnvironmentContext({}, std::make_shared<SecureElementInfo>());
    m_env->reset();
    // The folders for the second card are ready before the load goes on. The load must therefore
    // fail because the environment changed, not because folders are missing, which has a different
    // message.
    ASSERT_TRUE(m_env->prepareEnvironmentFolders(kEnvId, "OTHER1"));
    m_scheduler->advance(50ms);
    expectFailure<std::runtime_error>([&] { runTask(std::move(loading)); }, env_text::kEnvironmentChanged);
    // The late load must not install its context, or the new card would be used with the data of
    // the old one.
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
    // A file with nothing but whitespace counts as blank, just like a deleted one. In all three
    // rows the answer must be a plain false and not an exception.
    for (const Case& c :
         {Case{ConfigFileType::env, " \n"}, Case{ConfigFileType::rates, nullptr}, Case{ConfigFileType::env, nullptr}}) {
        SCOPED_TRACE(std::string(configFileTypeName(c.kind)));
        // Puts the files back, so that each row has its own fault and not that of the row before.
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
    // Completeness depends on the MRC, the URL and at least one tax group. Readiness to sign also
    // needs a PIN that is present and not empty, so the last two rows are complete but not ready.
    const Case cases[] = {
        {"M", "https://v/", true, "1234", true, true},
        {"", "https://v/", true, "1234", false, false},
        {"M", "", true, "1234", false, false},
        {"M", "https://v/", false, "1234", false, false},
        {"M", "https://v/", true, std::nullopt, true, false},
        {"M", "https://v/", true, "", true, false},
    };
    // kGroupsList is a bare array, while fromJson is given an object, so the list is wrapped under
    // its key first.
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
    // Here the MRC, the URL and the rates are all filled in, but the root folder does not exist
    // and there is no card record. The answer must be false, without following the null pointer.
    EnvironmentContext gone{
        kUid, m_tmp.path() + QStringLiteral("/missing"), *m_env->uidDirectory(), {}, "M", "u", rates, nullptr};
    EXPECT_FALSE(gone.isComplete());
}

TEST_F(EnvServiceTest, TaxRatesReadBothFormsAndLeaveTheContextAloneOnNothingUsable)
{
    configure();
    const auto context = load();
    // A copy by value, so it keeps the loaded rates even if the context's own are replaced later.
    const TaxRates original = context->taxRates;

    // The file may hold either the bare list or an object with the list under taxRateGroups. Both
    // must give equal results.
    const std::string objectForm = R"({"taxRateGroups":)" + std::string(kGroupsList) + "}";
    writeFile(ConfigFileType::rates, objectForm);
    const TaxRates fromObject = m_env->loadTaxRateGroups();
    writeFile(ConfigFileType::rates, kGroupsList);
    EXPECT_EQ(m_env->loadTaxRateGroups(), fromObject);
    EXPECT_EQ(fromObject, original);

    // Some of these are not JSON, some are JSON of the wrong shape, and some are valid but empty.
    // The last one does contain a group, yet it gives no groups at all, not a partly filled one.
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
        // Unusable text gives an empty result instead of an exception, and the context keeps its
        // rates, so a damaged file does not wipe out rates that are already loaded.
        EXPECT_TRUE(m_env->loadTaxRateGroups().taxRateGroups.empty());
        EXPECT_EQ(context->taxRates, original);
    }
    QFile::remove(fileOf(ConfigFileType::rates));
    EXPECT_TRUE(m_env->loadTaxRateGroups().taxRateGroups.empty());

    const std::string newer = R"([{"validFrom":"2024-07-01T00:00:00","groupId":9,"taxCategories":[]}])";
    writeFile(ConfigFileType::rates, newer);
    EXPECT_EQ(m_env->loadTaxRateGroups().taxRateGroups.at(0).groupId, 9);
    // A usable file does change the context in place: the pointer taken before the write now shows
    // group 9 where it had group 3.
    EXPECT_EQ(context->taxRates.taxRateGroups.at(0).groupId, 9);
}

TEST_F(EnvServiceTest, EnvironmentParametersNeedContent)
{
    // The error is the same with no environment at all and with a freshly prepared one whose file
    // has had nothing written to it.
    for (bool prepared : {false, true}) {
        if (prepared)
            prepare();
        expectFailure<std::runtime_error>([&] { m_env->getEnvironmentParameters(); }, env_text::kEnvParametersNotFound);
    }
    // This is valid JSON with a number as the name, which is reported as a format error and not as
    // missing parameters.
    writeFile(ConfigFileType::env, "{\"organizationName\":1}");
    EXPECT_THROW(m_env->getEnvironmentParameters(), FormatError);
    writeFile(ConfigFileType::env, json::write(envParameters()));
    EXPECT_EQ(m_env->getEnvironmentParameters().toJson(), envParameters());
}

// --- Config map.

// --- Data files.

// --- Stored invoices.

} // namespace
