// Fault runs of the built program: killed at moments spread over the signing, pcscd killed
// while invoices are signed, the data folder on a small disk until it is full, read-only
// invoice folders. In every case each signature the card made ends as a stored record and
// an audit package that opens to it, and each POS can find its invoice by request id.
#include "ProgramRun.h"

#include "fiscal_service/InvoiceService.h"
#include "support/AuditPackageReader.h"
#include "support/Wait.h"

#include <QDirIterator>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <utility>

using namespace orvane;

namespace {

using namespace orvane::test;

// How long the simulated card holds every sign command: a window wide enough to kill in.
constexpr int kSlowSignMs = 150;

struct Sent {
    std::string requestId;
    Answer answer;
};

// Runs a command of the machine (mount, umount); its exit code.
int run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// A mount of the test's own, taken away however the test ends.
struct Mount {
    QString target;
    ~Mount()
    {
        if (!target.isEmpty())
            run(QStringLiteral("umount"), {QStringLiteral("-l"), target});
    }
};

std::uint64_t freeBytes(const QString& path)
{
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return std::uint64_t(info.f_bavail) * info.f_frsize;
}

class FaultRunE2eTest : public ProgramRun {
protected:
    // The card's last total counter as the status reads it from the card; -1 when unknown.
    int cardCounter()
    {
        const Answer status = request("GET", "/api/v3/status");
        const std::string number = status.json().value("lastInvoiceNumber", std::string());
        const auto dash = number.rfind('-');
        return dash == std::string::npos ? -1 : std::stoi(number.substr(dash + 1));
    }

    // Ready, one invoice signed (the counter before it in `from`), sign commands held back.
    void startWithSlowSigning(std::vector<Sent>& sent, int& from)
    {
        startReady();
        sent.push_back({"warm-0", sign(PosProtocol::v3, 1, "warm-0")});
        ASSERT_EQ(sent.back().answer.status, 200) << sent.back().answer.body << programOutput();
        from = cardCounter() - 1;
        controlCard("slow-sign " + std::to_string(kSlowSignMs));
    }

    std::string body(int n) const { return json::write(saleBody(10 + n, PosProtocol::v3)); }

    Json parsedFile(const QString& path) const
    {
        return json::tryParse(readFileWhole(path).toStdString()).value_or(Json());
    }

    // The stored records by total counter.
    std::map<int, Json> records() const
    {
        std::map<int, Json> byCounter;
        for (const QString& name : QDir(folder("response")).entryList({QStringLiteral("*.json")}, QDir::Files)) {
            const Json record = parsedFile(folder("response") + QLatin1Char('/') + name);
            byCounter[record["result"]["totalCounter"].get<int>()] = record;
        }
        return byCounter;
    }

    // The outbox packages opened with the simulated TaxCore's key, by total counter.
    std::map<int, Json> openedPackages() const
    {
        const PKey key = simulatorTaxCoreKey();
        std::map<int, Json> byCounter;
        if (!key)
            return byCounter;
        for (const QString& name : QDir(folder("outbox")).entryList({QStringLiteral("*.json")}, QDir::Files)) {
            const Json package = parsedFile(folder("outbox") + QLatin1Char('/') + name);
            const Json opened = *json::tryParse(
                openAuditPackage(key, package["key"], package["iv"], package["payload"]));
            byCounter[opened["result"]["totalCounter"].get<int>()] = opened;
        }
        return byCounter;
    }

    // pcscd started again after a kill; once the program has the card back, the PIN is
    // entered. A pcscd back within a poll period keeps the card and its PIN; a later one has
    // the card read again, asking for its PIN. Either way the PIN entry resolves a signing
    // that the kill cut.
    void startPcscdAndEnterPin(PcscdBack& restore, const std::string& when)
    {
        ASSERT_EQ(runCardFixture("pcscd-start"), 0);
        restore.needed = false;
        QThread::msleep(1500);
        const std::vector<int> back = statusCodesOnce([](const std::vector<int>& c) { return !holds(c, 1300); });
        ASSERT_FALSE(holds(back, 1300)) << when << ", codes " << json::write(Json(back)) << programOutput();
        ASSERT_EQ(request("POST", "/api/v3/pin", json::write(Json{{"pin", kProgramPin}})).json(), Json("0100"));
    }

    // Every signature after `from` up to `to` has its record and a package that opens to
    // it, nothing else is stored, every 200 answer has its record and every request id
    // leads a POS to the invoice the card signed for it. Prints the figures.
    void expectEverySignatureKept(const char* run, int from, int to, const std::vector<Sent>& sent)
    {
        const std::map<int, Json> stored = records();
        const std::map<int, Json> packages = openedPackages();
        std::printf("%s: signatures by the card %d, records %zu, audit packages %zu, POS requests %zu\n", run,
                    to - from, stored.size(), packages.size(), sent.size());
        EXPECT_EQ(int(stored.size()), to - from) << run;
        EXPECT_EQ(int(packages.size()), to - from) << run;
        for (int counter = from + 1; counter <= to; ++counter) {
            const auto record = stored.find(counter);
            ASSERT_NE(record, stored.end()) << run << ": no record of signature " << counter;
            const auto package = packages.find(counter);
            ASSERT_NE(package, packages.end()) << run << ": no audit package of signature " << counter;
            Json audit = record->second;
            audit["result"].erase("verificationQRCode");
            EXPECT_EQ(package->second, audit) << run << ": package of " << counter << " differs from its record";
        }
        int found = 0;
        int foundAfterFailure = 0;
        for (const Sent& s : sent) {
            const Answer byId = request("GET", "/api/v3/invoices/" + s.requestId);
            if (s.answer.status == 200) {
                ASSERT_EQ(byId.status, 200) << run << ": answered 200 but not stored: " << s.requestId;
                EXPECT_EQ(byId.json()["invoiceNumber"], s.answer.json()["invoiceNumber"]) << s.requestId;
            }
            if (byId.status == 200) {
                ++found;
                foundAfterFailure += s.answer.status != 200;
                const int counter = byId.json()["totalCounter"].get<int>();
                EXPECT_TRUE(counter > from && counter <= to) << s.requestId;
            }
        }
        // Each signature belongs to one request: all of them are found by their ids.
        EXPECT_EQ(found, to - from) << run;
        std::printf("%s: %d signed invoices whose POS got no answer or a failure, each found by its request id\n", run,
                    foundAfterFailure);
    }
};

TEST_F(FaultRunE2eTest, KilledAtMomentsSpreadOverTheSigningLosesNoSignedInvoice)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    std::vector<Sent> sent;
    int from = 0;
    ASSERT_NO_FATAL_FAILURE(startWithSlowSigning(sent, from));

    // When the intent appears, when the record is written and when the POS has its answer,
    // counted from the request.
    QElapsedTimer timer;
    timer.start();
    auto measuring = startRequest("POST", invoicePath(PosProtocol::v3), body(0), "measure");
    const QString intent = cardFolder() + QStringLiteral("/signing-intent.json");
    const QString record = folder("response") + QStringLiteral("/measure.json");
    int intentMs = -1;
    int storedMs = -1;
    while (!measuring->waitForFinished(1)) {
        if (intentMs < 0 && QFile::exists(intent))
            intentMs = int(timer.elapsed());
        if (storedMs < 0 && QFile::exists(record))
            storedMs = int(timer.elapsed());
    }
    const int answeredMs = int(timer.elapsed());
    sent.push_back({"measure", finishRequest(*measuring)});
    ASSERT_EQ(sent.back().answer.status, 200) << sent.back().answer.body;
    ASSERT_GT(intentMs, 0);
    ASSERT_GT(storedMs, intentMs);

    // Kills before the sign command, while the card holds it, and packed into the
    // milliseconds around the writes: after the signature, between the two files.
    std::vector<int> offsets;
    for (int i = 0; i < 5; ++i)
        offsets.push_back(intentMs * i / 5);
    for (int i = 0; i < 5; ++i)
        offsets.push_back(intentMs + (storedMs - intentMs) * i / 5);
    for (int i = 0; i < 10; ++i)
        offsets.push_back(storedMs - 7 + i);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const std::string id = "kill-" + std::to_string(i);
        auto curl = startRequest("POST", invoicePath(PosProtocol::v3), body(int(i) + 1), id);
        QThread::msleep(offsets[i]);
        ::kill(static_cast<pid_t>(program.processId()), SIGKILL);
        program.waitForFinished(10000);
        sent.push_back({id, finishRequest(*curl)});

        startReady();
        const std::string warm = "warm-" + std::to_string(i + 1);
        sent.push_back({warm, sign(PosProtocol::v3, 1, warm)});
        ASSERT_EQ(sent.back().answer.status, 200) << sent.back().answer.body << programOutput();
    }
    controlCard("slow-sign 0");
    const int to = cardCounter();
    std::printf("kill -9: intent after %d ms, record after %d ms, answer after %d ms; %zu kills\n", intentMs, storedMs,
                answeredMs, offsets.size());
    expectEverySignatureKept("kill -9", from, to, sent);
}

TEST_F(FaultRunE2eTest, PcscdKilledWhileInvoicesAreSignedLosesNoSignedInvoice)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    std::vector<Sent> sent;
    int from = 0;
    ASSERT_NO_FATAL_FAILURE(startWithSlowSigning(sent, from));

    PcscdBack restore;
    const int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        // Three tills at once; pcscd dies at a moment that moves through the first signing.
        std::vector<std::pair<std::string, std::unique_ptr<QProcess>>> tills;
        for (int till = 0; till < 3; ++till) {
            const std::string id = "pcscd-" + std::to_string(round) + "-" + std::to_string(till);
            tills.emplace_back(id, startRequest("POST", invoicePath(PosProtocol::v3), body(till), id));
        }
        QThread::msleep(20 + round * (kSlowSignMs + 20) / rounds);
        const int stopped = runCardFixture("pcscd-stop", "KILL");
        if (stopped == 3)
            GTEST_SKIP() << "pcscd was not started by the card fixture";
        ASSERT_EQ(stopped, 0);
        restore.needed = true;
        for (auto& [id, curl] : tills)
            sent.push_back({id, finishRequest(*curl)});
        ASSERT_NO_FATAL_FAILURE(startPcscdAndEnterPin(restore, "round " + std::to_string(round)));
        const std::string warm = "warm-" + std::to_string(round + 1);
        sent.push_back({warm, sign(PosProtocol::v3, 1, warm)});
        ASSERT_EQ(sent.back().answer.status, 200) << sent.back().answer.body << programOutput();
    }
    controlCard("slow-sign 0");
    expectEverySignatureKept("pcscd killed", from, cardCounter(), sent);
}

// pcscd killed under a sign that the card holds, for a moment or past the exchange's 30 s
// bound, and started again: the sign is never sent again, nothing of the program is left
// holding the card (the next invoices sign at once, no busy answer), and once the PIN is
// entered again the signature that the card made is stored and found by its request id.
TEST_F(FaultRunE2eTest, PcscdKilledUnderAHeldSignSendsItOnceAndLeavesTheCardFree)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    std::vector<Sent> sent;
    int from = 0;
    ASSERT_NO_FATAL_FAILURE(startWithSlowSigning(sent, from));
    const std::optional<CardReport> before = cardReport();
    PcscdBack restore;
    const struct {
        const char* name;
        int holdMs; // the card holds the sign this long, then signs
        int killAtMs;
    } cases[] = {{"quick", 1500, 500}, {"past-the-bound", 33000, 31000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controlCard("slow-sign " + std::to_string(c.holdMs));
        const std::string id = std::string("held-") + c.name;
        auto curl = startRequest("POST", invoicePath(PosProtocol::v3), body(int(sent.size())), id);
        QThread::msleep(c.killAtMs);
        const int stopped = runCardFixture("pcscd-stop", "KILL");
        if (stopped == 3)
            GTEST_SKIP() << "pcscd was not started by the card fixture";
        ASSERT_EQ(stopped, 0);
        restore.needed = true;
        // The card ends its hold and signs before pcscd is back.
        QThread::msleep(c.holdMs - c.killAtMs + 300);
        sent.push_back({id, finishRequest(*curl)});
        controlCard("slow-sign 0");
        ASSERT_NO_FATAL_FAILURE(startPcscdAndEnterPin(restore, c.name));
        for (int n = 0; n < 3; ++n) {
            const std::string next = id + "-after-" + std::to_string(n);
            sent.push_back({next, sign(PosProtocol::v3, 1, next)});
            ASSERT_EQ(sent.back().answer.status, 200) << sent.back().answer.body << programOutput();
        }
    }
    const std::optional<CardReport> after = cardReport();
    ASSERT_TRUE(before && after);
    EXPECT_EQ((*after - *before).signedTwice, 0);
    expectEverySignatureKept("pcscd killed under a held sign", from, cardCounter(), sent);
    // The transport failures the program met, with their PC/SC codes.
    std::istringstream log(programOutput());
    for (std::string line; std::getline(log, line);)
        if (line.find("Error sending command") != std::string::npos)
            std::printf("%s\n", line.c_str());
}

TEST_F(FaultRunE2eTest, PosClientsThatGiveUpWhileQueuedBehindASlowCardGetNothingSigned)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    std::vector<Sent> sent;
    int from = 0;
    ASSERT_NO_FATAL_FAILURE(startWithSlowSigning(sent, from));

    // Six tills at once; four of them give up while the card signs the first in line, and
    // would send their sales again. The two that wait get their invoices.
    const int tills = 6;
    std::vector<std::pair<std::string, std::unique_ptr<QProcess>>> queued;
    for (int till = 0; till < tills; ++till) {
        const std::string id = "queued-" + std::to_string(till);
        queued.emplace_back(id, startRequest("POST", invoicePath(PosProtocol::v3), body(till), id));
    }
    const auto allArrived = [&] {
        const std::string output = programOutput();
        return std::all_of(queued.begin(), queued.end(), [&output](const auto& till) {
            return output.find("RequestId: " + till.first) != std::string::npos;
        });
    };
    pollUntil(allArrived, std::chrono::seconds(5), std::chrono::milliseconds(5));
    ASSERT_TRUE(allArrived()) << programOutput();
    for (int till = 1; till < tills - 1; ++till)
        queued[till].second->kill();
    for (auto& [id, curl] : queued)
        sent.push_back({id, finishRequest(*curl)});
    controlCard("slow-sign 0");
    const int to = cardCounter();
    EXPECT_EQ(sent[1].answer.status, 200) << sent[1].answer.body;
    EXPECT_EQ(sent.back().answer.status, 200) << sent.back().answer.body;
    // The warm-up, the two that waited, and at most one that gave up while the card had
    // already begun to sign it.
    EXPECT_LE(to - from, 4);
    std::printf("POS gone: %d requests, %d given up, %d signed\n", tills, tills - 2, to - from - 1);
    expectEverySignatureKept("POS gone", from, to, sent);
    // An invoice not signed for a POS that had gone has its line in the error log.
    const auto errorLog = [this] {
        std::string lines;
        for (QDirIterator files(home.filePath(QStringLiteral("Documents/logs/errors")), {QStringLiteral("*.jsonl")});
             files.hasNext();)
            lines += readFileWhole(files.next()).toStdString();
        return lines;
    };
    pollUntil([&] { return errorLog().find(invoice_text::kClientGone) != std::string::npos; }, std::chrono::seconds(10),
              std::chrono::milliseconds(50));
    EXPECT_NE(errorLog().find(invoice_text::kClientGone), std::string::npos) << errorLog() << programOutput();
}

TEST_F(FaultRunE2eTest, ReadOnlyInvoiceFoldersRefuseBeforeTheCardSigns)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    if (::geteuid() != 0)
        GTEST_SKIP() << "a read-only mount needs root";
    startReady();
    std::vector<Sent> sent;
    sent.push_back({"warm", sign(PosProtocol::v3, 1, "warm")});
    ASSERT_EQ(sent.back().answer.status, 200) << sent.back().answer.body << programOutput();
    const int from = cardCounter() - 1;

    for (const char* name : {"response", "outbox"}) {
        Mount readOnly;
        const QString target = folder(name);
        if (run(QStringLiteral("mount"), {QStringLiteral("--bind"), target, target}) != 0)
            GTEST_SKIP() << "this machine refuses mounts";
        readOnly.target = target;
        ASSERT_EQ(run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,ro,bind"), target}), 0);

        const int before = cardCounter();
        const std::string id = std::string("read-only-") + name;
        const Answer refused = request("POST", invoicePath(PosProtocol::v3), body(1), id);
        EXPECT_EQ(refused.status, 500) << refused.body;
        EXPECT_NE(refused.body.find("folder not writable"), std::string::npos) << refused.body;
        EXPECT_NE(refused.body.find("3102"), std::string::npos) << refused.body;
        EXPECT_EQ(cardCounter(), before) << name;
        sent.push_back({id, refused});
    }
    sent.push_back({"writable-again", sign(PosProtocol::v3, 2, "writable-again")});
    EXPECT_EQ(sent.back().answer.status, 200) << sent.back().answer.body;
    expectEverySignatureKept("read-only folders", from, cardCounter(), sent);
}

TEST_F(FaultRunE2eTest, ASmallDiskFillsUpWithoutLosingASignedInvoice)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    if (::geteuid() != 0)
        GTEST_SKIP() << "a small file system of its own needs root";
    Mount disk;
    const QString data = home.filePath(QStringLiteral("data"));
    QDir().mkpath(data);
    if (run(QStringLiteral("mount"),
            {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), QStringLiteral("size=48m"),
             QStringLiteral("tmpfs"), data})
        != 0)
        GTEST_SKIP() << "this machine refuses mounts";
    disk.target = data;
    writeEnvironment();
    startReady();
    std::vector<Sent> sent;
    sent.push_back({"warm", sign(PosProtocol::v3, 1, "warm")});
    ASSERT_EQ(sent.back().answer.status, 200) << sent.back().answer.body << programOutput();
    const int from = cardCounter() - 1;

    // Something else fills the disk up to 5 MiB before the invoices: 10 % of the disk is
    // 4.8 MiB, the signing reserve 4 MiB.
    const QString filler = data + QStringLiteral("/filler");
    {
        QFile file(filler);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const qint64 size = qint64(freeBytes(data)) - (qint64(5) << 20);
        ASSERT_GT(size, 0);
        ASSERT_TRUE(file.resize(size));
        const QByteArray block(1 << 20, 'f');
        for (qint64 written = 0; written < size; written += block.size())
            ASSERT_EQ(file.write(block.left(int(std::min<qint64>(block.size(), size - written)))),
                      std::min<qint64>(block.size(), size - written));
    }

    bool warned = false;
    int refusals = 0;
    for (int n = 0; n < 300 && refusals < 3; ++n) {
        const std::string id = "full-" + std::to_string(n);
        sent.push_back({id, request("POST", invoicePath(PosProtocol::v3), body(n), id)});
        const Answer& answer = sent.back().answer;
        if (answer.status == 200) {
            refusals = 0;
            if (!warned)
                warned = holds(request("GET", "/api/v3/status").json()["gsc"].get<std::vector<int>>(), 1100);
            continue;
        }
        ++refusals;
        EXPECT_EQ(answer.status, 500) << answer.body;
        EXPECT_NE(answer.body.find("3103"), std::string::npos) << answer.body;
    }
    EXPECT_EQ(refusals, 3) << "the disk never filled";
    EXPECT_TRUE(warned) << "status never carried 1100 while the disk filled";

    ASSERT_TRUE(QFile::remove(filler));
    sent.push_back({"room-again", request("POST", invoicePath(PosProtocol::v3), body(0), "room-again")});
    EXPECT_EQ(sent.back().answer.status, 200) << sent.back().answer.body;
    const int to = cardCounter();
    expectEverySignatureKept("small disk", from, to, sent);
    program.kill();
    program.waitForFinished(5000);
}

} // namespace
