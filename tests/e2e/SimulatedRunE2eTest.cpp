// `scripts/run --simulated --headless` as a newcomer runs it: in a fresh scratch home, the
// printed curl lines and every example body of docs/examples through curl, the records,
// the packages verified by the simulated TaxCore, and nothing left running after SIGTERM.
#include "async/Files.h"
#include "base/Json.h"
#include "orvane/BuildSettings.h"
#include "services/net/ConnectivityService.h"
#include "support/RunTask.h"
#include "support/Wait.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

const QString kSource = QStringLiteral(ORVANE_SOURCE_DIR);
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kUid = "AB12CD34";
// The printed lines come once the program holds the card; a no-op build and the package
// check go before.
constexpr int kPrintedLimitMs = 240000;
// How often a wait here looks again.
constexpr std::chrono::milliseconds kPause(200);
constexpr std::chrono::milliseconds kTrashLimit = std::chrono::seconds(60);

// ---- processes ----------------------------------------------------------------------------

// One process by pid and start time, so a pid used again later is not taken for it.
struct ProcessId {
    int pid = 0;
    unsigned long long started = 0;
    std::string name;
};

struct ProcStat {
    char state = '?';
    int parent = 0;
    unsigned long long started = 0;
    std::string name;
};

std::optional<ProcStat> procStat(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text))
        return std::nullopt;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return std::nullopt;
    ProcStat stat;
    stat.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back(field);
    // Fields from the third on: state, ppid, ... starttime is the 22nd of the line.
    if (fields.size() < 20)
        return std::nullopt;
    stat.state = fields[0][0];
    stat.parent = std::stoi(fields[1]);
    stat.started = std::stoull(fields[19]);
    return stat;
}

// Every live process below the root, children of children included.
std::vector<ProcessId> descendantsOf(int root)
{
    std::map<int, std::vector<int>> children;
    std::map<int, ProcStat> stats;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number)
            continue;
        if (auto stat = procStat(pid)) {
            children[stat->parent].push_back(pid);
            stats[pid] = *stat;
        }
    }
    std::vector<ProcessId> found;
    std::vector<int> open = {root};
    while (!open.empty()) {
        const int pid = open.back();
        open.pop_back();
        for (int child : children[pid]) {
            const ProcStat& stat = stats[child];
            if (stat.state != 'Z')
                found.push_back({child, stat.started, stat.name});
            open.push_back(child);
        }
    }
    return found;
}

bool alive(const ProcessId& process)
{
    const auto stat = procStat(process.pid);
    return stat && stat->started == process.started && stat->state != 'Z';
}

// A live pcscd: a zombie (where nothing reaps orphans, as in a container) is none.
bool pcscdRuns()
{
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number)
            continue;
        const auto stat = procStat(pid);
        if (stat && stat->name == "pcscd" && stat->state != 'Z')
            return true;
    }
    return false;
}

bool hasNetworkInterface()
{
    return runTask(ConnectivityService::processInstance()->isOnline());
}

// ---- curl ---------------------------------------------------------------------------------

struct Answer {
    int status = 0;
    std::string body;
    Json json() const { return json::tryParse(body).value_or(Json()); }
};

// Runs a curl line as printed, in a shell in the source folder, with options added that
// make it quiet and give the status.
Answer runCurlLine(const std::string& line)
{
    QProcess shell;
    shell.setWorkingDirectory(kSource);
    shell.start(QStringLiteral("/bin/bash"),
                {QStringLiteral("-c"), QString::fromStdString(line + " -sS --max-time 60 -w '\\n%{http_code}'")});
    shell.waitForFinished(90000);
    const QByteArray text = shell.readAllStandardOutput();
    const qsizetype newline = text.lastIndexOf('\n');
    if (shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0 || newline < 0)
        return {0, (text + shell.readAllStandardError()).toStdString()};
    return {text.mid(newline + 1).toInt(), text.left(newline).toStdString()};
}

// The lines of the text that start (after blanks) with "curl".
std::vector<std::string> curlLines(const QString& text)
{
    std::vector<std::string> lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("curl ")))
            lines.push_back(trimmed.toStdString());
    }
    return lines;
}

// A result without the per-label taxable amounts, which the answer rounds for the journal
// and the record keeps exact.
Json comparable(Json result)
{
    if (result.contains("taxItems"))
        for (Json& item : result["taxItems"])
            item.erase("taxableAmountPerLabel");
    return result;
}

// ---- the run ------------------------------------------------------------------------------

class SimulatedRunE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        QDir(home.path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void TearDown() override
    {
        if (run.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(run.processId()), SIGTERM);
            if (!run.waitForFinished(90000)) {
                for (const ProcessId& p : descendantsOf(static_cast<int>(run.processId())))
                    ::kill(p.pid, SIGKILL);
                run.kill();
                run.waitForFinished(5000);
            }
        }
    }

    // Skips the test where the run cannot go here.
    bool canRun()
    {
        const quint16 port = static_cast<quint16>(QString::fromLatin1(build::kSdcPort).toUInt());
        QTcpServer probe;
        if (!probe.listen(QHostAddress(QHostAddress::AnyIPv4), port)) {
            skipReason = "port " + std::to_string(port) + " of the local server is taken by another program";
            return false;
        }
        probe.close();
        if (!QFile::exists(QString::fromLatin1(kCurl))) {
            skipReason = "curl is missing: run scripts/install-deps";
            return false;
        }
        if (::geteuid() != 0 && !pcscdRuns()) {
            skipReason = "no pcscd runs, and the run would start one through sudo";
            return false;
        }
        // A first set-up goes online only over a network interface (loopback is none).
        if (!hasNetworkInterface()) {
            skipReason = "no network interface up: the program would set the card up offline";
            return false;
        }
        return true;
    }

    QString scratch() const { return home.filePath(QStringLiteral("state/orvane-simulated")); }
    QString output() const { return QString::fromUtf8(readFileWhole(home.filePath(QStringLiteral("run.out")))); }
    // What the run and its peers wrote; a log the run never got to is said to be missing,
    // so a run that failed early still shows its own output.
    std::string logs() const
    {
        std::string text = "\n--- scripts/run:\n" + output().toStdString();
        for (const char* name :
             {"orvane.log", "simulators/cardsim.log", "simulators/taxcoresim.log", "simulators/pcscd.log"}) {
            const QString path = scratch() + QLatin1Char('/') + QLatin1String(name);
            text += std::string("\n--- ") + name + ":\n"
                + (QFileInfo::exists(path) ? readFileWhole(path).toStdString() : std::string("(not written)"));
        }
        return text;
    }

    // The run as a user starts it, with a home of its own and the tests' build folder.
    void startRun()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("ORVANE_BUILD_DIR"), QStringLiteral(ORVANE_BINARY_DIR));
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME",
                                 "XDG_CONFIG_HOME", "ORVANE_CARD_READER", "ORVANE_SIMULATED_READER"})
            env.remove(QString::fromLatin1(name));
        run.setProcessEnvironment(env);
        run.setWorkingDirectory(home.path());
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.setStandardOutputFile(home.filePath(QStringLiteral("run.out")));
        run.start(kSource + QStringLiteral("/scripts/run"),
                  {QStringLiteral("--simulated"), QStringLiteral("--headless")});
        ASSERT_TRUE(run.waitForStarted(10000)) << run.errorString().toStdString();
    }

    // The printed block, once its last line is out; empty when the run ended or the limit passed.
    QString printed()
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kPrintedLimitMs) {
            if (output().contains(QLatin1String("Ctrl-C stops")))
                return output();
            if (run.state() == QProcess::NotRunning || run.waitForFinished(200))
                break;
        }
        return output().contains(QLatin1String("Ctrl-C stops")) ? output() : QString();
    }

    // SIGTERM to the run: it ends with status 0 and leaves none of its processes behind.
    void stopRun()
    {
        const int pid = static_cast<int>(run.processId());
        const std::vector<ProcessId> started = descendantsOf(pid);
        std::set<std::string> names;
        for (const ProcessId& p : started)
            names.insert(p.name);
        EXPECT_TRUE(names.count("orvane") && names.count("cardsim") && names.count("taxcoresim")) << logs();
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_TRUE(run.waitForFinished(120000)) << logs();
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.exitCode(), 0) << logs();
        for (const ProcessId& p : started)
            EXPECT_FALSE(alive(p)) << p.name << " (" << p.pid << ") still runs";
        // The scratch home stays for inspection.
        EXPECT_TRUE(QFileInfo::exists(scratch() + QStringLiteral("/orvane.log")));
    }

    // The card's folder of this run: ORVD/localhost_PORT/AB12CD34.
    QString cardFolder() const
    {
        QDirIterator it(scratch() + QStringLiteral("/data/Orvane/ORVD"), {QString::fromLatin1(kUid)}, QDir::Dirs,
                        QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

    // The stored record whose result carries that invoice number.
    Json recordOf(const std::string& invoiceNumber) const
    {
        QDirIterator it(cardFolder() + QStringLiteral("/response"), {QStringLiteral("*.json")}, QDir::Files);
        while (it.hasNext()) {
            const Json record = json::tryParse(readFileWhole(it.next()).toStdString()).value_or(Json());
            if (record.contains("result") && record["result"].value("invoiceNumber", "") == invoiceNumber)
                return record;
        }
        return Json();
    }

    // The invoice numbers of the audit packages TaxCore received (v3 and v4).
    std::set<std::string> auditPackagesReceived() const
    {
        std::set<std::string> numbers;
        std::ifstream log((scratch() + QStringLiteral("/simulators/taxcore.jsonl")).toStdString());
        for (std::string line; std::getline(log, line);) {
            const Json request = json::tryParse(line).value_or(Json());
            const std::string path = request.value("path", "");
            if (request.value("method", "") != "POST" || (path != "/api/v3/sdc/audit" && path != "/api/v4/sdc/audit"))
                continue;
            const Json package = json::tryParse(request.value("body", "")).value_or(Json());
            numbers.insert(package.value("invoiceNumber", ""));
        }
        return numbers;
    }

    QTemporaryDir home;
    QProcess run;
    std::string skipReason;
};

// What an example's curl line posts, and what its answer must show.
struct Posted {
    std::string line;
    std::string file;
    bool legacy = false;
};

TEST_F(SimulatedRunE2eTest, ThePrintedLinesAndEveryExampleAreSignedVerifiedAndEverythingStopsOnSigterm)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    startRun();
    const QString block = printed();
    ASSERT_FALSE(block.isEmpty()) << logs();
    EXPECT_TRUE(block.contains(QLatin1String("card PIN:      1234"))) << block.toStdString();
    EXPECT_TRUE(
        block.contains(QStringLiteral("POS API:       http://localhost:") + QString::fromLatin1(build::kSdcPort)));

    // The three printed lines: the PIN, the example sale, the status.
    const std::vector<std::string> printedLines = curlLines(block);
    ASSERT_EQ(printedLines.size(), 3u) << block.toStdString();
    const Answer pin = runCurlLine(printedLines[0]);
    ASSERT_EQ(pin.status, 200) << pin.body << logs();
    EXPECT_EQ(pin.body, R"("0100")");
    const Answer sale = runCurlLine(printedLines[1]);
    ASSERT_EQ(sale.status, 200) << sale.body << logs();
    // A fresh card's first invoice: the referent document of the refund example.
    EXPECT_EQ(sale.json().value("invoiceNumber", ""), "AB12CD34-AB12CD34-1") << sale.body;
    EXPECT_EQ(sale.json().value("totalAmount", 0.0), 230.0);
    const Answer status = runCurlLine(printedLines[2]);
    ASSERT_EQ(status.status, 200) << status.body;
    // Configured by TaxCore's commands, the PIN entered: only the sum on the card is left for an audit.
    EXPECT_EQ(status.json()["mssc"], Json::array({"0000"})) << status.body;
    EXPECT_EQ(status.json().value("uid", ""), kUid);

    // Every example body, by the lines of docs/examples/README.md.
    const QString examples = kSource + QStringLiteral("/docs/examples");
    std::vector<Posted> posted;
    const QRegularExpression bodyFile(QStringLiteral("@docs/examples/([a-z0-9-]+\\.json)"));
    for (const std::string& line :
         curlLines(QString::fromUtf8(readFileWhole(examples + QStringLiteral("/README.md"))))) {
        const auto match = bodyFile.match(QString::fromStdString(line));
        if (match.hasMatch())
            posted.push_back(
                {line, match.captured(1).toStdString(), line.find("/api/sign/signinvoice") != std::string::npos});
    }
    std::set<std::string> covered;
    for (const Posted& p : posted)
        covered.insert(p.file);
    std::set<std::string> bodies;
    for (const QString& name : QDir(examples).entryList({QStringLiteral("*.json")}, QDir::Files))
        bodies.insert(name.toStdString());
    EXPECT_EQ(covered, bodies) << "every example body has its curl line, and every line its body";

    std::vector<std::string> numbers = {sale.json().value("invoiceNumber", "")};
    std::map<std::string, Json> answers = {{numbers[0], sale.json()}};
    for (const Posted& p : posted) {
        const Answer answer = runCurlLine(p.line);
        ASSERT_EQ(answer.status, 200) << p.file << ": " << answer.body << logs();
        const Json body = json::tryParse(
                              readFileWhole(examples + QLatin1Char('/') + QString::fromStdString(p.file)).toStdString())
                              .value_or(Json());
        double total = 0;
        for (const Json& item : body.value(p.legacy ? "Items" : "items", Json::array()))
            total += item.value(p.legacy ? "TotalAmount" : "totalAmount", 0.0);
        const Json result = answer.json();
        EXPECT_EQ(result.value(p.legacy ? "TotalAmount" : "totalAmount", -1.0), total) << p.file << ": " << answer.body;
        const std::string number = result.value(p.legacy ? "IN" : "invoiceNumber", "");
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^AB12CD34-AB12CD34-\\d+$"))
                        .match(QString::fromStdString(number))
                        .hasMatch())
            << p.file << ": " << answer.body;
        if (p.legacy) {
            EXPECT_EQ(result.value("Hash", ""), body.value("Hash", "")) << p.file;
        }
        numbers.push_back(number);
        if (!p.legacy)
            answers[number] = result;
    }
    ASSERT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), numbers.size()) << "invoice numbers repeat";

    // Each signed invoice stored, and its package verified by TaxCore and moved to trash.
    ASSERT_FALSE(cardFolder().isEmpty()) << logs();
    for (const std::string& number : numbers) {
        const Json record = recordOf(number);
        ASSERT_TRUE(record.contains("request")) << number;
        if (answers.count(number)) {
            EXPECT_EQ(comparable(record["result"]), comparable(answers[number])) << number;
        }
        // Verified: out of outbox/ (the trash copy is written before the outbox file goes).
        const QString package = QStringLiteral("/%1.json").arg(QString::fromStdString(number));
        const auto moved = [&] {
            return QFileInfo::exists(cardFolder() + QStringLiteral("/trash") + package)
                && !QFileInfo::exists(cardFolder() + QStringLiteral("/outbox") + package);
        };
        EXPECT_TRUE(pollUntil(moved, kTrashLimit, kPause)) << number << logs();
    }
    EXPECT_EQ(auditPackagesReceived(), std::set<std::string>(numbers.begin(), numbers.end()));

    stopRun();
}

// A card in another reader of the same pcscd, as a till's real card beside a simulated run.
class OtherCard {
public:
    explicit OtherCard(const QString& folder) : m_trace(folder + QStringLiteral("/other-card.log")) {}
    ~OtherCard()
    {
        for (QProcess* process : {&m_card, &m_pcscd}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(10000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // pcscd of the test's own (when none runs) and the card in the virtual reader's first slot.
    bool start(std::string& why)
    {
        if (!pcscdRuns()) {
            m_pcscd.setProcessChannelMode(QProcess::MergedChannels);
            m_pcscd.setStandardOutputFile(QProcess::nullDevice());
            m_pcscd.start(QStringLiteral("pcscd"), {QStringLiteral("--foreground")});
            const auto answering = [] { return QFileInfo::exists(QStringLiteral("/run/pcscd/pcscd.comm")); };
            if (!m_pcscd.waitForStarted(5000) || !pollUntil(answering, std::chrono::seconds(10), kPause)) {
                why = "pcscd does not start here";
                return false;
            }
        }
        m_card.setProcessChannelMode(QProcess::MergedChannels);
        m_card.setStandardOutputFile(m_trace);
        m_card.start(QStringLiteral(CARDSIM_BINARY),
                     {QStringLiteral("--uid"), QStringLiteral("EE00FF11"), QStringLiteral("--port"),
                      QStringLiteral("35963"), QStringLiteral("--trace")});
        if (!pollUntil([&] { return readFileWhole(m_trace).contains("card inserted"); }, std::chrono::seconds(15),
                       kPause)) {
            why = "the other card did not reach the virtual reader's first slot";
            return false;
        }
        // pcscd marks the card present at its next poll of the reader.
        QThread::msleep(1500);
        return true;
    }

    bool ownPcscdRuns() const { return m_pcscd.state() == QProcess::Running; }
    bool startedPcscd() const { return m_pcscd.state() != QProcess::NotRunning; }
    // The card commands that reached the card: trace lines of more than one byte (one-byte
    // frames power the card or ask for its ATR).
    std::vector<std::string> commands() const
    {
        std::vector<std::string> found;
        for (const QByteArray& line : readFileWhole(m_trace).split('\n'))
            if (line.startsWith("vpcd >") && line.size() > 9)
                found.push_back(line.toStdString());
        return found;
    }

private:
    QString m_trace;
    QProcess m_pcscd;
    QProcess m_card;
};

TEST_F(SimulatedRunE2eTest, ACardInAnotherReaderIsNeverAskedAndARunningPcscdIsLeftRunning)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    OtherCard other(home.path());
    std::string why;
    if (!other.start(why))
        GTEST_SKIP() << why;
    const bool ownPcscd = other.startedPcscd();
    startRun();
    const QString block = printed();
    ASSERT_FALSE(block.isEmpty()) << logs();
    const std::vector<std::string> lines = curlLines(block);
    ASSERT_EQ(lines.size(), 3u);
    const Answer pin = runCurlLine(lines[0]);
    ASSERT_EQ(pin.status, 200) << pin.body << logs();
    const Answer sale = runCurlLine(lines[1]);
    ASSERT_EQ(sale.status, 200) << sale.body << logs();
    EXPECT_EQ(sale.json().value("requestedBy", ""), kUid);
    stopRun();

    // The other card, first in the reader list, was never sent a command, and the pcscd
    // that ran before the run still runs.
    const std::vector<std::string> commands = other.commands();
    EXPECT_TRUE(commands.empty()) << commands.size() << " commands, the first: " << commands.front();
    if (ownPcscd) {
        EXPECT_TRUE(other.ownPcscdRuns());
    }
}

} // namespace
} // namespace orvane::test
