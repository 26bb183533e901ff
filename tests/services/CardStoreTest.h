/*
 * Sets up an environment service over a temporary folder and a manual scheduler for the tests
 * derived from it. A test prepares the folders, writes the configuration files and then loads the
 * context, in that order; the path helpers lead to the files on disk, so results can be checked
 * without going through the service.
 */
#pragma once

// A card's environment and store in a scratch folder, prepared as the program prepares them:
// the fixture of the environment's tests and of each store's.

#include "async/Files.h"
#include "base/Errors.h"
#include "services/env/EnvService.h"
#include "support/LogCapture.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"
#include "support/TestFiles.h"
#include "support/TestText.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

inline constexpr const char* kUid = "ABCD1234";
inline constexpr const char* kEnvId = "api.sandbox.example.rs";

inline QByteArray readRaw(const QString& path)
{
    return readFileWhole(path);
}

inline Json envParameters(std::vector<std::string> languages = {"sr-Cyrl-RS", "en-US"})
{
    EnvironmentParameters p;
    p.organizationName = "Tax Office";
    p.endpoints.root = "https://verify.example.rs/";
    p.supportedLanguages = std::move(languages);
    return p.toJson();
}

inline constexpr const char* kGroupsList = R"([{"validFrom":"2024-01-01T00:00:00","groupId":3,"taxCategories":[
    {"name":"VAT","categoryType":0,"orderId":1,"taxRates":[{"label":"A","rate":20.0}]}]}])";

// Only the invoice number and the version vary, so two packages made with the same arguments are
// equal.
inline AuditPackage package(const std::string& invoiceNumber, std::optional<std::string> version = std::nullopt)
{
    return AuditPackage{"aXY=", "a2V5", "cGF5bG9hZA==", invoiceNumber, std::move(version)};
}

class CardStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first because the file service is rooted in this folder.
        ASSERT_TRUE(m_tmp.isValid());
        m_files = std::make_shared<FileService>(m_tmp.path());
        // The callback reads the code and the delay when it is called, so a test can still change
        // them after the setup. It also records each argument it receives.
        m_env = EnvService::create(m_files, m_scheduler, [this](std::optional<std::string> code) -> Task<std::string> {
            m_mrcCodes.push_back(code);
            // With no delay the callback does not suspend, and the test need not move the clock.
            if (m_mrcDelay > std::chrono::milliseconds(0))
                co_await m_scheduler->sleep(m_mrcDelay);
            co_return std::string(m_mrc); // a copy: QCoro moves from an lvalue co_returned
        });
    }

    QString data() const { return m_tmp.path() + QStringLiteral("/ORVD"); }
    // The levels are data folder, environment and card, as in
    // ORVD/api.sandbox.example.rs/ABCD1234.
    QString uidFolder() const { return data() + QLatin1Char('/') + qs(kEnvId) + QLatin1Char('/') + qs(kUid); }
    QString folder(DataType type) const { return uidFolder() + QLatin1Char('/') + qs(dataTypeName(type)); }
    QString fileIn(DataType type, const char* name) const
    {
        return folder(type) + QLatin1Char('/') + QString::fromUtf8(name);
    }
    QString fileOf(ConfigFileType kind) const
    {
        return uidFolder() + QLatin1Char('/') + qs(EnvService::dataFileName(kUid, kind));
    }
    // A failed assertion in a helper leaves only the helper, so the calling test would run on,
    // already marked as failed.
    void prepare() { ASSERT_TRUE(m_env->prepareEnvironmentFolders(kEnvId, kUid)); }
    void writeFile(ConfigFileType kind, const std::string& text)
    {
        writeRaw(fileOf(kind), QByteArray::fromStdString(text));
    }
    // A prepared environment with parameters and one tax-rate group.
    void configure()
    {
        // The folders have to exist before the two files are written into them.
        prepare();
        writeFile(ConfigFileType::env, json::write(envParameters()));
        writeFile(ConfigFileType::rates, kGroupsList);
    }
    std::shared_ptr<EnvironmentContext> load(std::shared_ptr<SecureElementInfo> info
                                             = std::make_shared<SecureElementInfo>())
    {
        return runTask(m_env->loadEnvironmentContext(RsaPublicKey{{1, 2}, {1, 0, 1}}, std::move(info)));
    }
    // Requires a config file with valid JSON, as the parsed value is dereferenced directly.
    Json configOnDisk() const { return *json::tryParse(readText(fileOf(ConfigFileType::config))); }
    void flush() { runTask(m_env->flushConfigWrites()); }

    // Sets the file's last modification time to the scheduler's now minus the age.
    void setAge(const QString& path, std::chrono::hours age)
    {
        // The clock counts microseconds and the file time milliseconds, hence the division. An age
        // of 2 hours then takes off 7,200,000.
        const auto nowMs = m_scheduler->clock().nowUtc().epochMicros() / 1000;
        QFile file(path);
        // The file has to be open for its time to be set, and this mode keeps its content.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Append));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
        ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(nowMs - ms), QFileDevice::FileModificationTime));
    }

    // Declared before the services and so destroyed after them; the folder is removed only when
    // they have been released.
    QTemporaryDir m_tmp;
    std::shared_ptr<ManualScheduler> m_scheduler = ManualScheduler::create();
    std::shared_ptr<FileService> m_files;
    std::shared_ptr<EnvService> m_env;
    std::string m_mrc = "01-0001-12345678";
    std::chrono::milliseconds m_mrcDelay{0};
    std::vector<std::optional<std::string>> m_mrcCodes;
};

} // namespace orvane::test
