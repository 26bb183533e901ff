// The taxcoresim program as an e2e test starts it: the port in its port file, its server CA
// written out, control lines through a fifo applied before the request that follows them,
// and its log of requests with the token's value left out; and its answer to an export
// folder, written as a command file.
#include "SimClient.h"

#include "base/Json.h"
#include "cardsim/core/CardAudit.h"
#include "cardsim/core/TestPki.h"
#include "support/Wait.h"
#include "taxcore_format/TaxCoreRecords.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

// Gives empty text for a file that does not exist, which the wait for the port file relies on.
std::string fileText(const QString& path)
{
    std::ifstream in(path.toStdString());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the real program through one session: a token, a scripted failure, a delivered command,
// then a look at its output and its log.
TEST(TaxCoreSimProgramTest, ControlLinesThroughAFifoScriptTheNextRequestAndTheLogLeavesTheTokenOut)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const CardIdentity card = makeCardIdentity();
    ASSERT_TRUE(writeCertificatePem(card.caCertificateDer, dir.filePath(QStringLiteral("card-ca.pem")).toStdString()));
    ASSERT_TRUE(writePrivateKeyPem(generateRsaKey(), dir.filePath(QStringLiteral("taxcore-key.pem")).toStdString()));
    const QString fifo = dir.filePath(QStringLiteral("control"));
    // The fifo has to exist before the program starts, since its path is passed on the command
    // line.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);

    QProcess program;
    program.start(QStringLiteral(TAXCORESIM_BINARY),
                  {QStringLiteral("--card-ca"), dir.filePath(QStringLiteral("card-ca.pem")),
                   QStringLiteral("--taxcore-key"), dir.filePath(QStringLiteral("taxcore-key.pem")),
                   QStringLiteral("--port-file"), dir.filePath(QStringLiteral("port")),
                   QStringLiteral("--server-ca-out"), dir.filePath(QStringLiteral("server-ca.pem")),
                   QStringLiteral("--log"), dir.filePath(QStringLiteral("log.jsonl")), QStringLiteral("--control"),
                   fifo});
    ASSERT_TRUE(program.waitForStarted());
    std::string port;
    // Until the program has written its port, the text is empty and so is port, and the poll goes
    // on every 50 ms for up to 10 seconds. The ASSERT below tells a timeout apart and prints the
    // program's error output.
    pollUntil(
        [&] {
        std::istringstream(fileText(dir.filePath(QStringLiteral("port")))) >> port;
        return !port.empty();
        },
        10s, 50ms);
    ASSERT_FALSE(port.empty()) << program.readAllStandardError().toStdString();
    // Read only after the port is known, which relies on the program having written its CA by
    // then.
    const std::vector<Bytes> serverCa = readCertificatesPem(
        dir.filePath(QStringLiteral("server-ca.pem")).toStdString());
    ASSERT_EQ(serverCa.size(), 1u);

    // Only the token request needs the card's certificate. The later requests come from a client
    // without one and are authorised by the token alone.
    SimClient client(serverCa[0], static_cast<quint16>(std::stoi(port)));
    SimClient cardClient(serverCa[0], static_cast<quint16>(std::stoi(port)));
    cardClient.useCertificate({card.certificateDer, card.cardKey});
    const SimReply tokenReply = cardClient.send("GET", "/api/v3/sdc/token");
    ASSERT_EQ(tokenReply.status, 200);
    // A reply without a token gives an empty string here instead of an exception.
    const std::string token = json::parse(tokenReply.body).value("token", std::string());

    {
        // Opening a fifo for writing blocks until the program has it open for reading. The
        // enclosing braces close the stream, so all lines are flushed before the next request is
        // sent.
        std::ofstream control(fifo.toStdString());
        // The unknown line comes first on purpose: the program must refuse it and still apply the
        // two lines that follow.
        control << "frobnicate\n"
                << "reply commands 503 {\"m\":1}\n"
                << R"(queue-command {"commandId":"c-1","type":1,"payload":""})"
                << "\n";
    }
    const SimReply scripted = client.send("GET", "/api/v3/sdc/commands", {}, {{"TaxCoreAuthenticationToken", token}});
    EXPECT_EQ(scripted.status, 503) << "the line written before the request applies to it";
    // The 503 did not use up the queued command, so it is still there to be delivered with the
    // answer to the status report.
    const SimReply online = client.send("PUT", "/api/v3/sdc/status", R"("true")",
                                        {{"TaxCoreAuthenticationToken", token}});
    ASSERT_EQ(online.status, 200);
    const auto commands = readCommandList(json::parse(online.body));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].commandId, "c-1");

    // The output and the log are read only after the program has ended, so nothing is still being
    // written.
    program.terminate();
    ASSERT_TRUE(program.waitForFinished());
    const std::string output = program.readAllStandardOutput().toStdString();
    EXPECT_NE(output.find("taxcoresim: listening on https://127.0.0.1:" + port), std::string::npos) << output;
    EXPECT_NE(output.find("control line refused: unknown control line: frobnicate"), std::string::npos) << output;

    std::istringstream log(fileText(dir.filePath(QStringLiteral("log.jsonl"))));
    std::vector<Json> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(json::parse(line));
    // One line for each request in the order sent: the token, the scripted 503 and the status
    // report.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["path"], "/api/v3/sdc/token");
    EXPECT_EQ(lines[0]["card"], "AB12CD34");
    // The first request carried no token. For the later ones this field holds the version of the
    // token, such as v3, and not its value.
    EXPECT_TRUE(lines[0]["token"].is_null());
    EXPECT_EQ(lines[2]["method"], "PUT");
    EXPECT_EQ(lines[2]["body"], R"("true")");
    EXPECT_EQ(lines[2]["token"], "v3");
    EXPECT_EQ(lines[2]["headers"]["TaxCoreAuthenticationToken"], "<redacted>");
    // Searches the whole log, so the token may not appear in any field of any line. An empty token
    // would be found at position 0 and fail the check, so it cannot pass unnoticed.
    EXPECT_EQ(fileText(dir.filePath(QStringLiteral("log.jsonl"))).find(token), std::string::npos);
}

// Runs the program in its other mode, in which it reads an export folder, writes a command file
// and exits without serving requests.
TEST(TaxCoreSimProgramTest, AnExportFolderIsAnsweredWithACommandFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const PKey key = generateRsaKey();
    const QString keyFile = dir.filePath(QStringLiteral("taxcore-key.pem"));
    ASSERT_TRUE(writePrivateKeyPem(key, keyFile.toStdString()));
    const QString folder = dir.filePath(QStringLiteral("AB12CD34"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The sum 10 and limit 100 are repeated in clear in the JSON below, next to the encrypted
    // request.
    const Bytes arp = card::encryptAuditRequest({"AB12CD34", 3, 10, 100, Bytes(16, 2)}, key);
    const QByteArray payload
        = QByteArray(reinterpret_cast<const char*>(arp.data()), static_cast<qsizetype>(arp.size())).toBase64();
    {
        // The file carries the folder's name with the ending .arp. The braces close it before the
        // program is started.
        std::ofstream out(folder.toStdString() + "/AB12CD34.arp");
        out << R"({"auditRequestPayload":")" << payload.toStdString() << R"(","limit":100,"sum":10})";
    }
    // Each call starts a new process and returns its exit code; a run that takes more than 10
    // seconds is recorded as a failure.
    const auto run = [&keyFile](const QString& exportFolder, const QString& out) {
        QProcess program;
        program.start(QStringLiteral(TAXCORESIM_BINARY),
                      {QStringLiteral("--taxcore-key"), keyFile, QStringLiteral("--answer-export"), exportFolder, out});
        EXPECT_TRUE(program.waitForFinished(10000));
        return program.exitCode();
    };
    const QString out = dir.filePath(QStringLiteral("AB12CD34.commands"));
    ASSERT_EQ(run(folder, out), 0);
    // The command file holds a JSON array, even for a single command.
    const Json commands = json::parse(fileText(out));
    ASSERT_EQ(commands.size(), 1u);
    const TaxCoreCommand command = TaxCoreCommand::fromJson(commands[0]);
    EXPECT_EQ(command.type, CommandType::forwardProofOfAudit);
    // The uid tells which card the proof is for and comes back the same as in the audit request.
    EXPECT_EQ(command.uid, std::optional<std::string>("AB12CD34"));
    const auto proof = QByteArray::fromBase64Encoding(QByteArray::fromStdString(command.payload));
    // The proof is checked against this very request and key, so a proof made for another request
    // would not pass.
    EXPECT_TRUE(card::isProofOfAudit(Bytes((*proof).begin(), (*proof).end()), arp, key));

    // The folder EMPTY was never created, so there is no audit request to answer. The program must
    // exit with 1 and leave no command file behind.
    EXPECT_EQ(run(dir.filePath(QStringLiteral("EMPTY")), dir.filePath(QStringLiteral("none.commands"))), 1);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("none.commands"))));
}

} // namespace
