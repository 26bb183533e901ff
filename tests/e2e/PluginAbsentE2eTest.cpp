// The program without its card plug-in: everything that does not need TaxCore works, and
// it says that TaxCore cannot be reached.
#include "ProgramRun.h"

#include "card/PluginChannel.h"
#include "support/Wait.h"

#include <QDirIterator>

namespace orvane::test {
namespace {

class PluginAbsentE2eTest : public ProgramRun {
protected:
    void TearDown() override
    {
        ProgramRun::TearDown();
        qunsetenv(plugin_text::kPathVariable);
    }
    std::string errorLog() const
    {
        std::string lines;
        for (QDirIterator files(home.filePath(QStringLiteral("Documents/logs/errors")), {QStringLiteral("*.jsonl")});
             files.hasNext();)
            lines += readFileWhole(files.next()).toStdString();
        return lines;
    }
};

TEST_F(PluginAbsentE2eTest, StartsSignsAndSaysTaxCoreCannotBeReached)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    const QString missing = home.filePath(QStringLiteral("no-plugin/libveltra.so"));
    qputenv(plugin_text::kPathVariable, missing.toUtf8());
    startReady();
    const Answer signedInvoice = sign(PosProtocol::v3, 10, "without-plugin");
    ASSERT_EQ(signedInvoice.status, 200) << signedInvoice.body << programOutput();
    EXPECT_FALSE(signedInvoice.json()["signature"].get<std::string>().empty());

    const std::string said = std::string(plugin_text::kNotLoaded) + " (" + missing.toStdString() + ": ";
    EXPECT_NE(programOutput().find("[Application.loadCardPlugin] " + said), std::string::npos) << programOutput();
    EXPECT_NE(programOutput().find("messages: [" + said), std::string::npos) << "the application state shows it";
    // The error log has its entry, filed as a TaxCore failure.
    pollUntil([&] { return errorLog().find(said) != std::string::npos; }, std::chrono::seconds(10),
              std::chrono::milliseconds(50));
    const std::string log = errorLog();
    const std::size_t at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log << programOutput();
    const std::size_t lineStart = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    const Json entry = json::tryParse(log.substr(lineStart, log.find('\n', at) - lineStart)).value_or(Json());
    EXPECT_EQ(entry.value("category", ""), "TAXCORE_ERROR") << log;

    // A card removal resets the card's part of the state; the message stays, as the plug-in
    // is still missing, and it is there when the card is back.
    for (const char* action : {"remove", "insert"}) {
        const std::size_t before = programOutput().size();
        const std::string present = std::string("isCardPresent: ")
            + (action == std::string("remove") ? "false" : "true");
        controlCard(action);
        std::string after;
        pollUntil(
            [&] {
            after = programOutput().substr(before);
            return after.find(present) != std::string::npos;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(50));
        ASSERT_NE(after.find(present), std::string::npos) << action << programOutput();
        const std::size_t state = after.rfind("AppScreenState{");
        const std::string last = after.substr(state, after.find('\n', state) - state);
        EXPECT_NE(last.find("messages: [" + said), std::string::npos) << action << ": " << last;
    }
}

} // namespace
} // namespace orvane::test
