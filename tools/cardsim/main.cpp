// cardsim: a simulated fiscal smart card in the virtual PC/SC reader (vsmartcard vpcd),
// for the end-to-end tests and for trying the product without a real card.
//
// It connects to the reader driver of a running pcscd, answers the fiscal applet's
// and PKI applets' commands, and reads control lines on standard input: "remove" takes the
// card out, "insert" puts it back, "remove-after N" takes it out after N more commands,
// "slow-sign MS" holds every sign command MS milliseconds before the card takes it,
// "wrong-pin N" refuses the next N PIN verifications as wrong PINs, "short-answer INS KEEP"
// cuts the next answer to a command of INS (hex) to KEEP bytes, "refuse INS SW [N]" answers the
// next N (1 when not given) commands of INS (hex) with the status word SW (hex) alone, before
// the card looks at them ("refuse 15 6985" refuses a last-invoice read, "refuse 15 6a88" says
// it has signed none), "refuse off" drops the refusals not given yet, "wrong-length on|off"
// answers 6C xx to commands with Le 00 whose answer is shorter, "chunk-size N|off" answers in
// pieces of at most N bytes (61 xx, then GET RESPONSE) as T=0 cards do, "reset-after-piece
// INS" resets the card right after the first piece of the answer to the next command of INS
// (hex; "reset-after-piece off" calls it off), "report [TAG]" prints the line "report TAG:
// total counter N, interleaved N, signed twice N, resets N" (what ApduCard::State counts),
// "quit". The card ends when its control input closes.
#include "cardsim/core/ApduCard.h"
#include "cardsim/core/TestPki.h"
#include "cardsim/core/VpcdLink.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

using namespace orvane;
using namespace orvane::test;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 35963;
    std::string pin = "1234";
    std::string uid = "AB12CD34";
    std::string taxCoreKeyOut; // where TaxCore's private key goes, for tests that open packages
    std::string cardCaOut;     // where the certificate of the CA that issued the card's goes
    std::string taxCoreUrl = "https://api.sandbox.taxcore.test"; // the certificate's TaxCore API address
    std::uint64_t limit = 1'000'000; // the amount the card signs before an audit, whole units
    bool trace = false;
};

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        std::string port;
        std::string limit;
        if (arg == "--trace") {
            options.trace = true;
            continue;
        }
        if (arg == "--host" && value(options.host))
            continue;
        if (arg == "--pin" && value(options.pin))
            continue;
        if (arg == "--uid" && value(options.uid))
            continue;
        if (arg == "--taxcore-key-out" && value(options.taxCoreKeyOut))
            continue;
        if (arg == "--card-ca-out" && value(options.cardCaOut))
            continue;
        if (arg == "--taxcore-url" && value(options.taxCoreUrl) && !options.taxCoreUrl.empty())
            continue;
        // Long load runs sign more than a real card's limit allows between audits.
        if (arg == "--limit" && value(limit) && !limit.empty()
            && limit.find_first_not_of("0123456789") == std::string::npos && limit.size() <= 10) {
            options.limit = std::stoull(limit);
            continue;
        }
        if (arg == "--port" && value(port)) {
            options.port = static_cast<std::uint16_t>(std::stoi(port));
            continue;
        }
        std::fprintf(stderr,
                     "usage: cardsim [--host 127.0.0.1] [--port 35963] [--pin 1234] [--uid AB12CD34] "
                     "[--taxcore-key-out PEM] [--card-ca-out PEM] [--taxcore-url https://api.sandbox.taxcore.test] "
                     "[--limit 1000000] [--trace]\n"
                     "control lines on stdin: remove, insert, remove-after N, slow-sign MS, wrong-pin N, "
                     "short-answer INS KEEP, refuse INS SW [N], refuse off, wrong-length on|off, chunk-size N|off, "
                     "reset-after-piece INS|off, report [TAG], quit\n");
        return false;
    }
    return true;
}

// The switches of a card shared, chunked and reset, and what it counted of them.
void controlSharing(const std::string& line, ApduCard& card)
{
    if (line == "chunk-size off") {
        card.setChunkSize(std::nullopt);
        std::printf("answers whole\n");
    } else if (line.rfind("chunk-size ", 0) == 0) {
        const int size = std::stoi(line.substr(11));
        if (size < 1)
            throw std::invalid_argument("a piece holds at least one byte");
        card.setChunkSize(static_cast<std::size_t>(size));
        std::printf("answers in pieces of %d bytes\n", size);
    } else if (line == "reset-after-piece off") {
        card.resetAfterFirstPiece(std::nullopt);
        std::printf("no reset after a piece\n");
    } else if (line.rfind("reset-after-piece ", 0) == 0) {
        const auto ins = static_cast<std::uint8_t>(std::stoi(line.substr(18), nullptr, 16));
        card.resetAfterFirstPiece(ins);
        std::printf("the card resets after the first piece of the next answer to INS %02x\n", ins);
    } else if (line == "report" || line.rfind("report ", 0) == 0) {
        const ApduCard::State state = card.state();
        std::printf("%s: total counter %d, interleaved %d, signed twice %d, resets %d\n", line.c_str(),
                    state.totalCounter, state.interleaved, state.signedTwice, state.resets);
    } else {
        std::printf("control line not understood: %s\n", line.c_str());
    }
}

// The fault switches of the PKI road.
void controlFault(const std::string& line, ApduCard& card)
{
    if (line.rfind("wrong-pin ", 0) == 0) {
        card.refusePin(std::stoi(line.substr(10)));
        std::printf("the next %s PIN verifications fail\n", line.substr(10).c_str());
    } else if (line.rfind("short-answer ", 0) == 0) {
        std::size_t used = 0;
        const int ins = std::stoi(line.substr(13), &used, 16);
        const int keep = std::stoi(line.substr(13 + used));
        card.cutAnswer(static_cast<std::uint8_t>(ins), static_cast<std::size_t>(keep));
        std::printf("the next answer to INS %02x keeps %d bytes\n", ins, keep);
    } else if (line == "refuse off") {
        card.clearInjections();
        std::printf("no more refusals\n");
    } else if (line.rfind("refuse ", 0) == 0) {
        std::istringstream words(line.substr(7));
        std::string ins;
        std::string word;
        int times = 1;
        words >> ins >> word;
        if (!(words >> times))
            times = 1;
        const auto code = static_cast<std::uint8_t>(std::stoi(ins, nullptr, 16));
        const auto statusWord = static_cast<std::uint16_t>(std::stoi(word, nullptr, 16));
        card.injectStatus(statusWord, code, times);
        std::printf("the next %d commands of INS %02x answer %04x\n", times, code, statusWord);
    } else if (line == "wrong-length on" || line == "wrong-length off") {
        card.setWrongLengthAnswers(line == "wrong-length on");
        std::printf("%s\n", line.c_str());
    } else {
        controlSharing(line, card);
    }
}

// Handles one control line; false to quit.
bool control(const std::string& line, ApduCard& card, VpcdLink& link, bool& inserted)
{
    if (line == "quit")
        return false;
    if (line == "remove") {
        link.disconnect();
        inserted = false;
        std::printf("card removed\n");
    } else if (line == "insert") {
        inserted = true;
    } else if (line.rfind("remove-after ", 0) == 0) {
        card.removeAfter(std::stoi(line.substr(13)));
        std::printf("card will be removed after %s commands\n", line.substr(13).c_str());
    } else if (line.rfind("slow-sign ", 0) == 0) {
        const std::chrono::milliseconds delay(std::stoi(line.substr(10)));
        card.setDelayHook([delay](const Bytes& command) {
            const bool sign = command.size() > 1 && command[0] == 0x88 && command[1] == 0x13;
            return sign ? delay : std::chrono::milliseconds(0);
        });
        std::printf("sign commands wait %lld ms\n", static_cast<long long>(delay.count()));
    } else {
        controlFault(line, card);
    }
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
        return 2;

    CardIdentityOptions identityOptions;
    identityOptions.uid = options.uid;
    // The product takes its TaxCore address from this extension: a simulated TaxCore on
    // loopback is reached by naming it here.
    for (CertificateExtension& extension : identityOptions.extensions)
        if (extension.oid.ends_with(".5"))
            extension.value = options.taxCoreUrl;
    ApduCardConfig config;
    config.identity = makeCardIdentity(identityOptions);
    config.taxCoreKey = generateRsaKey();
    config.pin = options.pin;
    config.limit = options.limit * 10'000;
    if (!options.taxCoreKeyOut.empty() && !writePrivateKeyPem(config.taxCoreKey, options.taxCoreKeyOut)) {
        std::fprintf(stderr, "cardsim: cannot write %s\n", options.taxCoreKeyOut.c_str());
        return 2;
    }
    if (!options.cardCaOut.empty() && !writeCertificatePem(config.identity.caCertificateDer, options.cardCaOut)) {
        std::fprintf(stderr, "cardsim: cannot write %s\n", options.cardCaOut.c_str());
        return 2;
    }
    ApduCard card(config);
    VpcdLink link(card);
    link.setTrace(options.trace);
    bool inserted = true;
    std::printf("cardsim: card %s, PIN %s, reader driver %s:%u\n", options.uid.c_str(), options.pin.c_str(),
                options.host.c_str(), options.port);
    std::fflush(stdout);

    std::string pending;
    for (;;) {
        if (inserted && !link.connected()) {
            std::string error;
            if (link.connect(options.host, options.port, &error)) {
                // The virtual reader may talk to a card it saw before without powering it
                // again, so a card comes into the reader powered.
                card.insert();
                card.powerOn();
                std::printf("card inserted\n");
                std::fflush(stdout);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        pollfd fds[2] = {{link.socket(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, 200) < 0)
            continue;
        // Control lines first: a test writes its line before it sends the commands the line is
        // about, so by the time a command is readable here, the line is too.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // Whoever controls the card has gone (the fixture's fifo has no writer left): a
            // card nobody can take out again must not stay in the reader for the next run.
            if (n <= 0) {
                std::printf("control input closed\n");
                return 0;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                try {
                    if (!control(line, card, link, inserted))
                        return 0;
                } catch (const std::exception& e) {
                    std::printf("control line not understood: %s (%s)\n", line.c_str(), e.what());
                    std::fflush(stdout);
                }
            }
        }
        if (link.connected() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !link.serveOne()) {
            // The driver closed the link, or the card was taken out mid-exchange.
            inserted = card.state().present;
            link.disconnect();
            if (!inserted) {
                std::printf("card removed\n");
                std::fflush(stdout);
            }
        }
    }
}
