/*
 * Checks how TaxCore command files are read, on two levels. importCommands judges the file by
 * extension, size and name, then its content, and throws CommandImportException when the file is
 * refused or yields no command. _parseCommands judges the elements one by one, logs and drops
 * those that do not check out and keeps the others in order. Failures are compared by their text,
 * dropped elements by the log captured for that case.
 */
#include "taxcore/CommandImportService.h"

#include "support/LogCapture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::LogCapture;
using ::testing::HasSubstr;

constexpr const char* kId1 = "0b7f6c1e-1d2a-4c3b-9e8f-1a2b3c4d5e6f";
constexpr const char* kId2 = "7c1a2b3c-4d5e-4f60-8a9b-0c1d2e3f4a5b";

// The payload is a string even when it carries JSON itself, so rates and environments go in as
// JSON text inside JSON. The type is a plain int, which lets a case pass a number that is no
// command type, such as 3.
std::string commandJson(const char* id, int type, const std::string& payload)
{
    return json::write(Json{{"commandId", id}, {"type", type}, {"payload", payload}, {"uid", nullptr}});
}

class CommandImportServiceTest : public ::testing::Test {
protected:
    // Truncating lets the cases of a loop reuse one file name without leftovers of a longer file.
    // The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }
    // The import's failure text, or "" when it imported.
    static std::string failureOf(const QString& path)
    {
        // Only the import's own exception becomes text; another type would escape and fail the
        // test. A nullopt result also gives "", so the case of no file picked is checked directly
        // and not through this helper.
        try {
            CommandImportService::importCommands(path);
        } catch (const CommandImportException& e) {
            return e.message();
        }
        return {};
    }
    QTemporaryDir dir;
};

TEST_F(CommandImportServiceTest, TheFileIsCheckedByExtensionSizeAndName)
{
    const std::string one = "[" + commandJson(kId1, 1, "https://ntp.test/") + "]";
    // Padded with blanks to the size wanted: still one command.
    const auto sized = [&one](qsizetype size) {
        QByteArray bytes = QByteArray::fromStdString(one);
        // Blanks after the closing bracket are still valid JSON, so size is the only thing that
        // changes. The size asked for must not be below that of the command itself.
        bytes.append(QByteArray(size - bytes.size(), ' '));
        return bytes;
    };
    // The size limit is inclusive: a file of exactly kMaxCommandFileBytes passes, one byte more is
    // refused. The extension is compared without regard to case, but a lower-case name or
    // extension draws the pattern warning, and the import goes on regardless. A wrong or absent
    // extension is refused without that warning.
    const struct {
        const char* name;
        QByteArray bytes;
        std::string failure;
        bool patternWarning;
    } cases[] = {
        {"ABCD1234.commands", sized(kMaxCommandFileBytes), "", false},
        {"ABCD1234.json", sized(kMaxCommandFileBytes + 1), "File too large. Maximum size: 10MB", false},
        {"abcd1234.json", QByteArray::fromStdString(one), "", true},
        {"ABCD1234.TXT", QByteArray::fromStdString(one), "", true},
        {"ABCD1234.xml", QByteArray::fromStdString(one),
         "Invalid file type. Allowed extensions: .commands, .json, .txt", false},
        {"ABCD1234", QByteArray::fromStdString(one), "Invalid file type. Allowed extensions: .commands, .json, .txt",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = write(QString::fromLatin1(c.name), c.bytes);
        // A fresh capture for each case, so a warning from an earlier name is not counted here.
        LogCapture log;
        EXPECT_EQ(failureOf(path), c.failure);
        EXPECT_EQ(log.contains(std::string("File name does not match expected pattern: ") + c.name), c.patternWarning);
    }
    EXPECT_EQ(failureOf(dir.filePath(QStringLiteral("MISSING1.json"))), "File not found");
    EXPECT_EQ(CommandImportService::importCommands(QString()), std::nullopt) << "no file picked";

    const auto imported = CommandImportService::importCommands(
        write(QStringLiteral("ABCD1234.txt"), QByteArray::fromStdString(one)));
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->filePath, dir.filePath(QStringLiteral("ABCD1234.txt")));
    ASSERT_EQ(imported->commands.size(), 1u);
    // The null uid of the file arrives as nullopt, a command addressed to no particular card.
    EXPECT_EQ(imported->commands[0],
              (TaxCoreCommand{kId1, CommandType::setTimeServerUrl, "https://ntp.test/", std::nullopt}));
}

TEST_F(CommandImportServiceTest, AFileThatIsNoListOfCommandsIsRefused)
{
    // The failures are compared as prefixes, since the parser's own words follow "Invalid file
    // format: ". The last two lists do hold elements, but all of them are dropped, so they end
    // with the same message as the empty list.
    const struct {
        const char* what;
        std::string content;
        std::string failure;
    } cases[] = {
        {"an object", "{\"commands\":[]}", "Invalid file format. Expected JSON array of commands"},
        {"not JSON", "[{", "Invalid file format: "},
        {"empty", "", "Invalid file format: "},
        {"an empty list", "[]", "No valid commands found in file"},
        {"only an element without payload", R"([{"commandId":")" + std::string(kId1) + R"(","type":1}])",
         "No valid commands found in file"},
        {"only a non-object", "[1, \"x\"]", "No valid commands found in file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(failureOf(write(QStringLiteral("ABCD1234.json"), QByteArray::fromStdString(c.content))),
                    ::testing::StartsWith(c.failure));
    }
}

TEST_F(CommandImportServiceTest, CommandsThatDoNotCheckOutAreSkippedAndTheRestKept)
{
    // Complete except for endpoints, so the log must name exactly that field.
    const Json env = {{"organizationName", "Tax Office"}, {"serverTimeZone", "CET"}, {"environmentName", "Sandbox"}};
    const struct {
        const char* what;
        std::string element;
        std::string logged; // empty: accepted
    } cases[] = {
        {"missing commandId", R"({"type":1,"payload":"x"})", "Command at index 0 missing commandId"},
        {"null type", R"({"commandId":")" + std::string(kId1) + R"(","type":null,"payload":"x"})",
         "Command at index 0 missing type"},
        {"commandId not a UUID", R"({"commandId":"42","type":1,"payload":"https://a.test/"})",
         "Invalid commandId format at index 0: 42"},
        {"type a text", R"({"commandId":")" + std::string(kId1) + R"(","type":"1","payload":"x"})",
         "Invalid type at index 0: must be an integer"},
        {"type 3", commandJson(kId1, 3, "x"), "Invalid command type at index 0: 3"},
        {"payload not a text", R"({"commandId":")" + std::string(kId1) + R"(","type":1,"payload":5})",
         "Error parsing command at index 0: "},
        {"rates an object", commandJson(kId1, 0, "{}"), "Invalid tax rates payload at index 0: expected JSON array"},
        {"rates not JSON", commandJson(kId1, 0, "[x"), "Invalid tax rates payload at index 0: "},
        {"relative address", commandJson(kId1, 2, "/verify"), "Invalid URL in command at index 0: /verify"},
        {"address with a fragment", commandJson(kId1, 2, "https://v.test/#x"),
         "Invalid URL in command at index 0: https://v.test/#x"},
        {"env without endpoints", commandJson(kId1, 7, json::write(env)),
         "Tax core env at index 0 missing required field: endpoints"},
        {"env a list", commandJson(kId1, 7, "[]"), "Invalid tax core env payload at index 0: expected JSON object"},
        {"empty proof", commandJson(kId1, 5, ""), "Empty payload for command at index 0"},
        {"empty directive", commandJson(kId1, 8, ""), "Empty payload for command at index 0"},
        {"a proof", commandJson(kId1, 5, "AAAA"), ""},
        {"an address", commandJson(kId1, 2, "https://verify.test/v"), ""},
    };
    // The element under test comes first, hence "index 0" in the texts, and this good one second.
    // It must survive whatever happens to the first, so one bad element does not cost the rest of
    // the file.
    const std::string kept = commandJson(kId2, 1, "https://ntp.test/");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const auto commands = CommandImportService::_parseCommands("[" + c.element + "," + kept + "]");
        // Two commands when the first is accepted, one when it is dropped. It is an ASSERT because
        // back() on an empty list would be undefined.
        ASSERT_EQ(commands.size(), c.logged.empty() ? 2u : 1u);
        EXPECT_EQ(commands.back().commandId, kId2);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged)) << (log.lines().empty() ? "" : log.lines().back());
        }
    }
}

// The two share only the id; type and payload differ. So the id alone decides, and the first one
// in the file wins.
TEST_F(CommandImportServiceTest, ASecondCommandOfTheSameIdIsSkipped)
{
    LogCapture log;
    const auto commands = CommandImportService::_parseCommands("[" + commandJson(kId1, 1, "https://a.test/") + ","
                                                               + commandJson(kId1, 2, "https://b.test/") + "]");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].payload, "https://a.test/");
    EXPECT_TRUE(log.contains(std::string("Duplicate command ID found: ") + kId1));
}

} // namespace
} // namespace orvane
