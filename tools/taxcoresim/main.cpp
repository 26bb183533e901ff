// taxcoresim: a simulated TaxCore API on loopback, for the end-to-end tests and for trying
// the product on one machine beside pcscd and the card simulator.
//
// It serves HTTPS (TLS 1.2) on 127.0.0.1 with a server certificate for localhost and
// 127.0.0.1 issued by a server CA it makes at start (written out with --server-ca-out, for
// the client to trust). Tokens go only to client certificates of the card CA
// (--card-ca, as `cardsim --card-ca-out` writes it); audit packages and audit requests are
// opened with TaxCore's private key (--taxcore-key, as `cardsim --taxcore-key-out` writes
// it). Control lines (--control, a fifo or a file that grows) script its answers; see the
// usage text. A control line written before the request it is about is applied before it.
#include "taxcoresim/core/ControlLine.h"
#include "taxcoresim/core/TaxCoreSim.h"

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace orvane::test;
using namespace orvane::test::taxcore;

namespace {

// Printed on stderr, with exit status 2, whenever parse() refuses the arguments. There is no help
// option, so --help ends up here like any unknown word.
const char* kUsage
    = "usage: taxcoresim --card-ca PEM --taxcore-key PEM [--port 0] [--port-file FILE] [--server-ca-out PEM]\n"
      "                  [--log FILE] [--control FIFO-OR-FILE]\n"
      "       taxcoresim --taxcore-key PEM --answer-export FOLDER OUT\n"
      "  --answer-export   TaxCore's answer to a local audit export: reads FOLDER/{uid}.arp (FOLDER is\n"
      "                    the export's {uid} folder), writes OUT, the command file of one\n"
      "                    forwardProofOfAudit for that card, and exits\n"
      "  --port N          listen on 127.0.0.1:N; 0 (default) takes a free port\n"
      "  --port-file FILE  the bound port, one line, written once listening\n"
      "  --server-ca-out   the certificate of the CA that issued the server's, PEM\n"
      "  --log FILE        one JSON line per request as it arrives: {\"time\", \"method\", \"path\",\n"
      "                    \"headers\", \"body\", \"token\": \"v3\"|\"v4\"|null, \"card\": uid|null}; the value of\n"
      "                    the TaxCoreAuthenticationToken header is written as \"<redacted>\"\n"
      "  --control FILE    control lines, one per line (ENDPOINT: token, status, commands, command,\n"
      "                    audit, audit-proof; \"sticky\" keeps a script for every later request):\n"
      "      status audit N [sticky]              TaxCore's status N in the answer to an audit package\n"
      "      reply ENDPOINT CODE [sticky] [BODY]  answer HTTP status CODE with BODY (rest of the line)\n"
      "      delay ENDPOINT MS [sticky]           answer after MS milliseconds\n"
      "      hang ENDPOINT [sticky]               no answer until release\n"
      "      close ENDPOINT [sticky]              close the connection without an answer\n"
      "      release                              answer every request hung now\n"
      "      clear                                forget every script\n"
      "      queue-command JSON                   queue a command object or an array of them, for the\n"
      "                                           card its \"uid\" names (any card without one)\n"
      "      token-expiry SECONDS                 new tokens expire SECONDS after they are handed out\n";

// An empty string means the option was not given. A non-empty exportFolder selects the one-shot
// export answer in main(); otherwise the server runs.
struct Options {
    std::string cardCa;
    std::string taxCoreKey;
    long port = 0;
    std::string portFile;
    std::string serverCaOut;
    std::string log;
    std::string control;
    std::string exportFolder;
    std::string answerOut;
};

// Every option takes a value, so arguments are consumed in pairs, and --answer-export consumes
// three. An option given twice keeps its last value.
bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Checked before the name is looked at, so a last argument without a value is refused
        // whatever it is.
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        // An unmatched name or a bad port falls through to the final else and is refused: "--port
        // 70000" fails the range test, "--port 12x" the digit test. The length and digit tests
        // come before std::stol, which therefore sees 99999 at most and cannot throw.
        if (arg == "--answer-export") {
            if (i + 1 >= argc)
                return false;
            // value is FOLDER; the second ++i takes OUT, so the loop resumes after both.
            options.exportFolder = value;
            options.answerOut = argv[++i];
        } else if (arg == "--card-ca")
            options.cardCa = value;
        else if (arg == "--taxcore-key")
            options.taxCoreKey = value;
        else if (arg == "--port-file")
            options.portFile = value;
        else if (arg == "--server-ca-out")
            options.serverCaOut = value;
        else if (arg == "--log")
            options.log = value;
        else if (arg == "--control")
            options.control = value;
        else if (arg == "--port" && !value.empty() && value.size() <= 5
                 && value.find_first_not_of("0123456789") == std::string::npos && std::stol(value) <= 65535)
            options.port = std::stol(value);
        else
            return false;
    }
    // Answering an export needs no card CA. Server options such as --port are accepted beside it
    // and have no effect.
    if (!options.exportFolder.empty())
        return !options.taxCoreKey.empty() && !options.answerOut.empty();
    return !options.cardCa.empty() && !options.taxCoreKey.empty();
}

// Written beside and renamed, so a reader never sees half a port.
bool writeWhole(const std::string& path, const std::string& text)
{
    // The temporary sits in the same directory as the target, because rename() replaces a file in
    // one step only within a filesystem.
    const std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file)
        return false;
    const bool written = std::fputs(text.c_str(), file) >= 0;
    // fclose() comes first in the chain so the file is closed even when fputs() failed, and
    // because buffered data may only fail to reach the disk there. The rename happens only if both
    // succeeded; otherwise a previous file at path stays as it was.
    return std::fclose(file) == 0 && written && std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Works on SimulatedTaxCore directly, with no server or event loop. The result is the exit status:
// 2 for an unreadable key or an unwritable OUT, 1 when answering throws, 0 when OUT is in place.
int answerExport(const Options& options)
{
    PKey key = readPrivateKeyPem(options.taxCoreKey);
    if (!key) {
        std::fprintf(stderr, "taxcoresim: cannot read %s\n", options.taxCoreKey.c_str());
        return 2;
    }
    try {
        SimulatedTaxCore taxCore(std::move(key));
        const OrderedJson commands = taxCore.answerExport(options.exportFolder);
        if (!writeWhole(options.answerOut, commands.dump())) {
            std::fprintf(stderr, "taxcoresim: cannot write %s\n", options.answerOut.c_str());
            return 2;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "taxcoresim: %s\n", error.what());
        return 1;
    }
    std::printf("taxcoresim: answered %s in %s\n", options.exportFolder.c_str(), options.answerOut.c_str());
    return 0;
}

std::string logLine(const LoggedRequest& request)
{
    OrderedJson headers = OrderedJson::object();
    for (const auto& [name, value] : request.headers) {
        // HTTP header names are case-insensitive, so any spelling of the token header must match;
        // an exact comparison would let the token into the log.
        const bool secret = QString::fromStdString(name).compare(QLatin1String(kTokenHeader), Qt::CaseInsensitive) == 0;
        headers[name] = secret ? std::string("<redacted>") : value;
    }
    // A default-constructed OrderedJson is null, so a request without a token version or card logs
    // null rather than "".
    OrderedJson line{{"time", isoUtc(request.time)},
                     {"method", request.method},
                     {"path", request.path},
                     {"headers", headers},
                     {"body", request.body},
                     {"token", request.tokenVersion.empty() ? OrderedJson() : OrderedJson(request.tokenVersion)},
                     {"card", request.card.empty() ? OrderedJson() : OrderedJson(request.card)}};
    // Indent -1 keeps the record on one line, and line breaks inside the body are escaped. With
    // the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler would
    // throw on them.
    return line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

// Control lines from a fifo (held open for writing too, so it never reaches its end) or a
// file that grows: read whenever the loop is idle for 50 ms and before every request.
class ControlInput {
public:
    ControlInput(SimulatedTaxCore& taxCore, const std::string& path) : m_taxCore(taxCore)
    {
        struct stat info {};
        // If stat() fails, the path is treated as a plain file, and open() then reports the error
        // through isOpen().
        const bool fifo = ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
        // O_NONBLOCK lets drain() return at once when a fifo is empty instead of stalling the
        // event loop. A plain file needs only read access: the descriptor keeps its offset, so a
        // later read() picks up what was appended.
        m_fd = ::open(path.c_str(), (fifo ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    }
    ~ControlInput()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }

    // Called from the poll timer and from the before-request hook. Both run on the main thread
    // because main() uses listen(), so m_pending needs no lock; with start() the hook would run on
    // another thread.
    void drain()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            // Zero is the present end of a file, -1 an empty fifo or an error. In each case the
            // lines gathered so far are still applied below.
            if (n <= 0)
                break;
            m_pending.append(buffer, static_cast<std::size_t>(n));
        }
        // Only complete lines are applied. If a read ends in "release\nhang au", "release" runs
        // now and "hang au" waits until "dit\n" arrives. A last line without a newline therefore
        // stays pending.
        for (std::size_t eol; (eol = m_pending.find('\n')) != std::string::npos;) {
            const std::string line = m_pending.substr(0, eol);
            m_pending.erase(0, eol + 1);
            // The line has already left m_pending, so a refused one is reported once, not retried,
            // and the lines after it still run.
            try {
                const std::string done = applyControlLine(m_taxCore, line);
                std::printf("taxcoresim: control: %s\n", done.c_str());
            } catch (const std::exception& error) {
                std::printf("taxcoresim: control line refused: %s\n", error.what());
            }
            // Stdout is fully buffered when it is a pipe; flushing lets a waiting parent process
            // see each outcome at once.
            std::fflush(stdout);
        }
    }

private:
    // Not owned; it must outlive this object, which is why main() declares sim first.
    SimulatedTaxCore& m_taxCore;
    int m_fd = -1;
    std::string m_pending;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!options.exportFolder.empty())
        return answerExport(options);
    TaxCoreSimConfig config;
    config.cardCaDer = readCertificatesPem(options.cardCa);
    config.taxCoreKey = readPrivateKeyPem(options.taxCoreKey);
    // Checked before config is moved into the simulator. When both files are unreadable, the
    // message names the card CA.
    if (config.cardCaDer.empty() || !config.taxCoreKey) {
        std::fprintf(stderr, "taxcoresim: cannot read %s\n",
                     config.cardCaDer.empty() ? options.cardCa.c_str() : options.taxCoreKey.c_str());
        return 2;
    }
    TaxCoreSim sim(std::move(config));
    // Written before listening starts, so a client that waits for the port file finds the CA
    // certificate already there.
    if (!options.serverCaOut.empty()
        && !writeCertificatePem(sim.serverIdentity().caCertificateDer, options.serverCaOut)) {
        std::fprintf(stderr, "taxcoresim: cannot write %s\n", options.serverCaOut.c_str());
        return 2;
    }

    FILE* log = nullptr;
    if (!options.log.empty()) {
        log = std::fopen(options.log.c_str(), "w");
        if (!log) {
            std::fprintf(stderr, "taxcoresim: cannot write %s\n", options.log.c_str());
            return 2;
        }
        // Flushed per request so that a test can read the log while the server is still running.
        sim.setRequestListener([log](const LoggedRequest& request) {
            std::fputs(logLine(request).c_str(), log);
            std::fflush(log);
        });
    }
    // Declared before poll, so the timer is destroyed first and cannot fire on a ControlInput that
    // is gone.
    std::unique_ptr<ControlInput> control;
    QTimer poll;
    if (!options.control.empty()) {
        control = std::make_unique<ControlInput>(sim, options.control);
        // errno is still the one open() left, as nothing after it in the constructor makes a
        // system call; keep it so, or the message will give a wrong reason.
        if (!control->isOpen()) {
            std::fprintf(stderr, "taxcoresim: cannot read %s: %s\n", options.control.c_str(), std::strerror(errno));
            return 2;
        }
        // The hook is set before listen(), so even the first request sees the control lines
        // written ahead of it.
        sim.setBeforeRequest([&control] { control->drain(); });
        QObject::connect(&poll, &QTimer::timeout, &application, [&control] { control->drain(); });
        // The hook alone would not do: a "release" for a hung request has to work when no further
        // request arrives.
        poll.start(50);
    }

    // The cast loses nothing, since parse() admits 65535 at most. Requests are answered only once
    // exec() runs the loop.
    const quint16 port = sim.listen(static_cast<quint16>(options.port));
    if (port == 0) {
        std::fprintf(stderr, "taxcoresim: cannot listen on 127.0.0.1:%ld: %s\n", options.port, sim.errorText().c_str());
        return 1;
    }
    // Uses the port actually bound, which differs from options.port when that is 0.
    if (!options.portFile.empty() && !writeWhole(options.portFile, std::to_string(port) + "\n")) {
        std::fprintf(stderr, "taxcoresim: cannot write %s\n", options.portFile.c_str());
        return 2;
    }
    std::printf("taxcoresim: listening on https://127.0.0.1:%u (https://localhost:%u)\n", port, port);
    std::fflush(stdout);
    const int code = QCoreApplication::exec();
    if (log)
        std::fclose(log);
    return code;
}
