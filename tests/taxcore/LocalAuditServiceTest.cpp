/*
 * Plays through an audit without a network. The export copies the outbox packages and the card's
 * audit request to a folder on the media, the simulated TaxCore answers that folder with a command
 * file, and the install applies the commands to card and device. The local audit record links the
 * halves: a whole export made with the card writes the boundary invoice and the exported file
 * names, and an accepted proof uses it up. Tests therefore export before they ask for an answer,
 * and judge the outcome by the card's sum, the outbox and trash folders, the record and the
 * results.
 */
#include "TaxCoreFixture.h"

#include "secure_element/SignInvoice.h"
#include "services/state/AppStateManager.h"
#include "support/SampleSale.h"
#include "support/SerbianLocale.h"
#include "taxcore/AuditCycleService.h"
#include "taxcore/CommandImportService.h"
#include "taxcore/LocalAuditService.h"
#include "taxcoresim/core/SimulatedTaxCore.h"

#include <QDir>

#include <gmock/gmock.h>

namespace orvane::test {
namespace {

using ::testing::HasSubstr;

// The card's uid stands twice before the counter, as in AB12CD34-AB12CD34-2.
std::string invoiceNumber(int counter)
{
    return std::string(kCardUid) + "-" + kCardUid + "-" + std::to_string(counter);
}

std::string packageFile(int counter)
{
    return invoiceNumber(counter) + ".json";
}

QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

// Sorted as text to match filesIn, so the order of the counters given does not matter: 10 would
// come before 2.
QStringList packageFiles(std::initializer_list<int> counters)
{
    QStringList out;
    for (int counter : counters)
        out << QString::fromStdString(packageFile(counter));
    out.sort();
    return out;
}

// The export and the import over the simulated card, the real environment store and the
// TaxCore client of the fixture; the media is a temporary folder.
class LocalAuditServiceTest : public TaxCoreFixture {
protected:
    // The base goes first because the scheduler it provides is used right away, for the state
    // manager and for the clock. The other collaborators are lambdas that look up the member when
    // called.
    void SetUp() override
    {
        TaxCoreFixture::SetUp();
        ASSERT_TRUE(media.isValid());
        state = AppStateManager::create(scheduler, ServiceRegistry::instance());
        cycle = std::make_shared<AuditCycleService>(AuditCycleService::Collaborators{
            [this] { return env; }, [this] { return secureElement; },
            [this] { return std::shared_ptr<TaxCoreApi>(service); }, [this] { return state; }, scheduler});
        audit = makeService();
    }
    void TearDown() override
    {
        // Configuration writes still queued are finished before the base fixture is taken down.
        runTask(env->flushConfigWrites());
        TaxCoreFixture::TearDown();
    }
    // Also used to put the regular service back after a case has replaced it with one that has no
    // card.
    std::shared_ptr<LocalAuditService> makeService()
    {
        return std::make_shared<LocalAuditService>(LocalAuditService::Collaborators{
            [this] { return env; }, [this] { return secureElement; }, [this] { return service; },
            [this] { return cycle; }, [this] { return state; }, &scheduler->clock()});
    }

    // The card signs an invoice; its package is stored in the outbox unless told not to.
    int sign(bool store = true)
    {
        // Returns the card's total counter, which starts at 1 in each test; that is why the tests
        // can name packages as 1, 2, 3. With store false the card has counted the invoice but the
        // outbox holds no file for it.
        const SignInvoiceRequest request = sampleCardSale(scheduler->clock().nowUtc());
        const int counter = runTask(secureElement->signInvoice(request)).signResult.totalCounter;
        if (store)
            storePackage(counter);
        return counter;
    }
    void storePackage(int counter)
    {
        const AuditPackage package{"iv-" + std::to_string(counter), "key", "payload", invoiceNumber(counter),
                                   std::nullopt};
        env->packages().save(DataType::outbox, package.invoiceNumber, package.toJson());
    }

    LocalAuditExport exportTo(const QString& chosen, LocalAuditService::Progress onProgress = {},
                              LocalAuditService::Status onStatus = {})
    {
        return runTask(audit->exportAuditPackages(chosen, std::move(onProgress), std::move(onStatus)));
    }
    // The export does not write into the chosen folder itself but into a subfolder named after the
    // card's uid.
    QString exportFolder() const { return media.filePath(QString::fromLatin1(kCardUid)); }
    QString outbox() const { return env->dataFolder(DataType::outbox); }

    // The simulated TaxCore's answer to the export, as a command file on the media.
    QString answerExport()
    {
        // Reads what the export left on the media, so an export must have come first. It uses the
        // TaxCore key belonging to the fixture's card, so that the card can accept the proof. The
        // file name is the same each time: a second call overwrites the first answer.
        taxcore::SimulatedTaxCore taxCore(cardKeys().taxCoreKey);
        const std::string commands = taxCore.answerExport(exportFolder().toStdString()).dump();
        const QString path = media.filePath(QString::fromLatin1(kCardUid) + QStringLiteral(".commands"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::fromStdString(commands));
        return path;
    }
    std::optional<CommandInstall> install(const QString& path) { return runTask(audit->installCommands(path)); }

    QTemporaryDir media;
    std::shared_ptr<AppStateManager> state;
    std::shared_ptr<AuditCycleService> cycle;
    std::shared_ptr<LocalAuditService> audit;
};

TEST_F(LocalAuditServiceTest, RoundTripResetsTheCardAndMovesExactlyTheExportedPackages)
{
    for (int i = 0; i < 3; ++i)
        sign();
    // Signed before the audit request, its package stored only after the outbox was listed:
    // the card's boundary covers it, the media does not hold it.
    const int lateStored = sign(false);
    std::vector<std::pair<int, int>> progress;
    std::vector<std::string> steps;
    const LocalAuditExport exported = exportTo(
        media.path(), [&progress](int done, int total) { progress.emplace_back(done, total); },
        [&](const std::string& step) {
        // The status callback doubles as a hook into the middle of the export. By this step the
        // outbox has been listed, so package 4 lands in the folder without being part of the
        // export.
        steps.push_back(step);
        if (step == local_audit_text::kSelectLocation)
            storePackage(lateStored);
        });
    EXPECT_TRUE(exported.succeeded) << exported.message;
    EXPECT_EQ(exported.message, "Successfully exported 3 files");
    EXPECT_EQ(exported.folder, exportFolder());
    // The total is fixed by the listing and counts packages only; neither package 4 nor the audit
    // request appears in it.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(steps.front(), "Locating outbox directory...");
    EXPECT_EQ(steps.back(), "Copying APR file...");
    QStringList onMedia = packageFiles({1, 2, 3});
    onMedia << QStringLiteral("AB12CD34.arp");
    onMedia.sort();
    EXPECT_EQ(filesIn(exportFolder()), onMedia);
    EXPECT_EQ(QFile(exportFolder() + QStringLiteral("/") + QString::fromStdString(packageFile(2))).size(),
              QFile(outbox() + QStringLiteral("/") + QString::fromStdString(packageFile(2))).size());
    const auto record = env->localAudit().read();
    ASSERT_TRUE(record);
    // Boundary and list differ on purpose: the card's audit reaches to invoice 4, the media holds
    // 1 to 3. Whoever clears the outbox must go by the list, because going by the boundary would
    // put package 4 in the trash though TaxCore never received it.
    EXPECT_EQ(record->boundary, invoiceNumber(lateStored));
    EXPECT_EQ(record->exported, (std::vector<std::string>{packageFile(1), packageFile(2), packageFile(3)}));
    EXPECT_EQ(cycle->state().lastAuditStartInvoiceNumber, invoiceNumber(lateStored));

    // Invoice 5 comes after the audit request, so it is in neither the boundary nor the list.
    const int afterExport = sign();
    EXPECT_GT(card->state().sum, 0u);
    const auto installed = install(answerExport());
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->imported, 1u);
    EXPECT_EQ(installed->applied, 1u);
    EXPECT_EQ(installed->failed, 0u);
    EXPECT_EQ(card->state().sum, 0u) << "End Audit took TaxCore's proof";
    // 4 was covered by the boundary but not exported, 5 was signed later; both still have to reach
    // TaxCore.
    EXPECT_EQ(filesIn(outbox()), packageFiles({lateStored, afterExport}));
    EXPECT_EQ(filesIn(env->dataFolder(DataType::trash)), packageFiles({1, 2, 3}));
    EXPECT_FALSE(env->localAudit().read()) << "the online audits resume";
    // The results go beside the command file, for the operator to carry back.
    const QString results = media.filePath(QStringLiteral("AB12CD34.results"));
    EXPECT_EQ(installed->resultsPath, results);
    EXPECT_EQ(installed->resultsError, std::nullopt);
    QFile file(results);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json written = json::parse(file.readAll().toStdString());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["success"], true);
}

TEST_F(LocalAuditServiceTest, AFailedCopyOrNoAuditRequestOnTheMediaFailsTheExport)
{
    sign();
    sign();
    struct Case {
        const char* what;
        std::function<void()> before;
        LocalAuditService::Progress onProgress;
        bool withCard;
        std::string message;
        int exported;
    };
    // Each case breaks the export at a different point: while a package is copied, between the
    // packages and the audit request, and before anything is copied. The exported counts 1, 2 and
    // 0 show how far it got.
    const QString arpFile = dataPath(ConfigFileType::arp);
    const std::vector<Case> cases = {
        {"a package that cannot be written",
         [this] { QDir().mkpath(exportFolder() + QStringLiteral("/") + QString::fromStdString(packageFile(2))); },
         {}, true, "Export incomplete: 1 audit package(s) could not be copied", 1},
        {"the audit request gone before it is copied", {},
         [&arpFile](int done, int total) {
             // The last progress call comes after the final package and before the request is
             // copied, the one moment at which removing the file hits only that step.
             if (done == total)
                 QFile::remove(arpFile);
         },
         true, "ARP file missing from disk — export contains no proof-of-audit request", 2},
        {"no card and no audit request on disk", [&arpFile] { QFile::remove(arpFile); }, {}, false,
         "Could not read the Secure Element to generate the ARP, and none exists on disk. Ensure the card is "
         "connected and retry.",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Packages already on the media count as exported, so leftovers would spoil the next
        // case's count. This also clears the folder that the first case puts in the way of package
        // 2, and must therefore run before c.before.
        QDir(exportFolder()).removeRecursively();
        if (c.before)
            c.before();
        // A service whose card lookup returns null; the regular one is restored at the end of the
        // loop body.
        if (!c.withCard)
            audit = std::make_shared<LocalAuditService>(LocalAuditService::Collaborators{
                [this] { return env; }, [] { return std::shared_ptr<SecureElementService>(); },
                [this] { return service; }, [this] { return cycle; }, [this] { return state; }, &scheduler->clock()});
        const LocalAuditExport result = exportTo(media.path(), c.onProgress);
        EXPECT_FALSE(result.succeeded);
        // The message counts what failed, here one package, while exported counts what did get
        // copied.
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.exported, c.exported);
        EXPECT_FALSE(env->localAudit().read()) << "no local audit without a whole export";
        EXPECT_EQ(filesIn(outbox()), packageFiles({1, 2}));
        audit = makeService();
    }
    // The operator's message gives only a number; the log names the file. The reason after the
    // colon comes from the failed copy and is left open here.
    const auto entries = logged(3);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const ErrorLogEntry& entry) {
        return entry.category == "AUDIT_ERROR"
            && entry.message.starts_with("[LocalAuditService.exportAuditPackages.copyPackage] Failed to copy audit "
                                         "package AB12CD34-AB12CD34-2.json to export media: ");
    }));
}

TEST_F(LocalAuditServiceTest, WithoutACardTheAuditRequestOnDiskIsExportedButNoLocalAuditRecorded)
{
    sign();
    // Written by hand, since there is no card to produce a request. With the file on disk the
    // export can go ahead, unlike the case without card and file in the test above.
    writeData(ConfigFileType::arp, R"({"auditRequestPayload":"AAAA","limit":1,"sum":0})");
    audit = std::make_shared<LocalAuditService>(LocalAuditService::Collaborators{
        [this] { return env; }, [] { return std::shared_ptr<SecureElementService>(); }, [this] { return service; },
        [this] { return cycle; }, [this] { return state; }, &scheduler->clock()});
    const LocalAuditExport result = exportTo(media.path());
    EXPECT_TRUE(result.succeeded) << result.message;
    EXPECT_TRUE(QFile::exists(exportFolder() + QStringLiteral("/AB12CD34.arp")));
    EXPECT_FALSE(env->localAudit().read()) << "the boundary of that request is not known";
}

TEST_F(LocalAuditServiceTest, NothingToExportCancelledOrUnwritableMediaEndEarly)
{
    // This has to come before the first sign(), while the outbox is still empty.
    EXPECT_EQ(exportTo(media.path()).message, "No audit packages to export");
    EXPECT_TRUE(QDir(media.path()).isEmpty());
    EXPECT_TRUE(simulator->commands().empty()) << "the card is not asked";
    sign();
    // An empty path is what a cancelled folder choice looks like.
    EXPECT_EQ(exportTo(QString()).message, "Export cancelled");
    const QString notAFolder = media.filePath(QStringLiteral("plain-file"));
    // The temporary creates the file and closes it at once. No folder can be made beneath a plain
    // file, so the export cannot write there.
    QFile(notAFolder).open(QIODevice::WriteOnly);
    const LocalAuditExport unwritable = exportTo(notAFolder);
    EXPECT_FALSE(unwritable.succeeded);
    EXPECT_EQ(unwritable.message, "Cannot write to selected directory. Please choose a different location.");
    EXPECT_FALSE(env->localAudit().read());
    // The media is tried before the card is asked to start an audit; the other way round, a bad
    // choice of folder would leave a request pending on the card.
    EXPECT_EQ(card->state().pendingAuditRequest, Bytes()) << "no audit started on the card";
}

TEST_F(LocalAuditServiceTest, ASecondExportToTheSameMediaKeepsThePackagesThereAndCountsThem)
{
    sign();
    sign();
    ASSERT_TRUE(exportTo(media.path()).succeeded);
    const QString kept = exportFolder() + QStringLiteral("/") + QString::fromStdString(packageFile(1));
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Content the export would never write itself, so a fresh copy over this file would show.
    file.write("already there");
    // Closed so that the same object can be reopened for reading after the second export.
    file.close();
    const QString firstAnswer = media.filePath(QStringLiteral("FIRST001.commands"));
    // answerExport writes to the same path each time, so the first answer is moved aside before
    // the second one is made.
    ASSERT_TRUE(QFile::rename(answerExport(), firstAnswer));
    sign();
    const LocalAuditExport again = exportTo(media.path());
    EXPECT_TRUE(again.succeeded);
    // Two packages found on the media plus the new one.
    EXPECT_EQ(again.exported, 3);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "already there");
    EXPECT_EQ(env->localAudit().read()->boundary, invoiceNumber(3)) << "the later export's boundary";

    // The first export's answer is for a request the card no longer holds: nothing moves.
    const std::uint64_t sum = card->state().sum;
    // The install itself returns a result, since the file is well formed; it is the card's sum,
    // the outbox and the record that must stay as they were.
    ASSERT_TRUE(install(firstAnswer));
    EXPECT_EQ(card->state().sum, sum);
    EXPECT_EQ(filesIn(outbox()), packageFiles({1, 2, 3}));
    EXPECT_TRUE(env->localAudit().read());
    ASSERT_TRUE(install(answerExport()));
    EXPECT_EQ(card->state().sum, 0u);
    // The second record also lists the packages that were already on the media, so all three leave
    // the outbox.
    EXPECT_TRUE(filesIn(outbox()).isEmpty());
}

TEST_F(LocalAuditServiceTest, ImportedCommandsForAnotherCardAreRefused)
{
    sign();
    sign();
    ASSERT_TRUE(exportTo(media.path()).succeeded);
    // TaxCore's own answer, but addressed to another card, and rates for that card.
    Json commands = json::parse(
        taxcore::SimulatedTaxCore(cardKeys().taxCoreKey).answerExport(exportFolder().toStdString()).dump());
    // Only the address is changed. The proof is still the one this card is waiting for, so the uid
    // alone must stop it.
    commands[0]["uid"] = kOtherUid;
    // A second kind of command, so the check is shown to cover rates kept on the device as well as
    // the proof meant for the card.
    commands.push_back(TaxCoreCommand{"5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d", CommandType::setTaxRates,
                                      json::write(rates(9, 1.0)), std::string(kOtherUid)}
                           .toJson());
    const QString path = media.filePath(QStringLiteral("AB12CD34.json"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(json::write(commands)));
    file.close();
    // Taken after the export, so the comparison below sees only what the install did.
    const std::string oldRates = readData(ConfigFileType::rates);
    const std::uint64_t sum = card->state().sum;

    const auto installed = install(path);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->imported, 2u);
    // What the operator is told: nothing of the file was applied.
    EXPECT_EQ(installed->applied, 0u);
    EXPECT_EQ(installed->failed, 2u);
    EXPECT_EQ(card->state().sum, sum);
    EXPECT_EQ(readData(ConfigFileType::rates), oldRates);
    EXPECT_EQ(filesIn(outbox()), packageFiles({1, 2}));
    EXPECT_TRUE(env->localAudit().read()) << "the local audit is still under way";
    // Refused commands are reported too: each gets a result with success false, and the results
    // file is still written to the media.
    for (const Json& result : json::parse(readData(ConfigFileType::results)))
        EXPECT_EQ(result["success"], false);
    EXPECT_TRUE(QFile::exists(media.filePath(QStringLiteral("AB12CD34.results"))));
}

TEST_F(LocalAuditServiceTest, ResultsThatCannotBeWrittenBesideTheFileAreKeptOnTheDevice)
{
    sign();
    ASSERT_TRUE(exportTo(media.path()).succeeded);
    const QString commandFile = answerExport();
    // A folder of that name stands where the results file should go, so writing it fails while the
    // command file stays readable.
    QDir().mkpath(media.filePath(QStringLiteral("AB12CD34.results")));
    const auto installed = install(commandFile);
    ASSERT_TRUE(installed);
    // Path and error exclude each other here: no path, but an error to show the operator. The
    // commands are applied regardless, and the device keeps the results that the media could not
    // take.
    EXPECT_EQ(installed->resultsPath, std::nullopt);
    EXPECT_TRUE(installed->resultsError);
    EXPECT_EQ(card->state().sum, 0u) << "the commands were applied";
    EXPECT_THAT(readData(ConfigFileType::results), HasSubstr("\"success\":true"));
    // No such file exists on the media, yet the complaint is about its type: the extension is
    // looked at before the file is.
    EXPECT_EQ(failureOf(audit->installCommands(media.filePath(QStringLiteral("AB12CD34.xml")))),
              "Invalid file type. Allowed extensions: .commands, .json, .txt");
}

TEST(LocalAuditFormatTest, BytesAreWrittenInTheLargestUnitBelowTheirSize)
{
    // The unit is picked from the byte count before rounding. 1536 / 1024 gives "1.5 KB";
    // 1073741823 is one byte short of a gigabyte, stays in MB and rounds to "1024.0 MB". Below
    // 1024 the number is written whole, without a decimal.
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {{0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},      {1536, "1.5 KB"},
                 {1048576, "1.0 MB"}, {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}};
    for (const auto& c : cases)
        EXPECT_EQ(LocalAuditService::formatBytes(c.bytes), c.text) << c.bytes;
    // A shop's locale writes decimal commas; the text keeps its full stop.
    const SerbianLocale serbian;
    // Without this locale in force the second loop would merely repeat the first and prove
    // nothing, so the test stops here.
    ASSERT_TRUE(serbian.active());
    for (const auto& c : cases)
        EXPECT_EQ(LocalAuditService::formatBytes(c.bytes), c.text) << c.bytes << " under " << SerbianLocale::kName;
}

} // namespace
} // namespace orvane::test
