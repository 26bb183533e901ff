#pragma once

// TLS peers nobody here wrote, for the tests of the card plug-in and its host: `openssl
// s_server` on loopback and a listener that never speaks; and the card's PIN tries read
// over pcscd.
#include "support/PcscClient.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

namespace tls_peer {
namespace fs = std::filesystem;

inline bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string httpFile(const std::string& statusLine, const std::string& headers, const std::string& body)
{
    return statusLine + "\r\n" + headers + "\r\n" + body;
}

// A 200 answer with a JSON body.
inline std::string jsonReply(const std::string& body)
{
    return httpFile("HTTP/1.1 200 OK",
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body);
}

// A free loopback port: bound, closed, handed out.
inline int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// `openssl s_server -HTTP` in `folder`: every "GET /name" is answered with the file as it
// stands (a whole HTTP response), over TLS 1.2 only.
class SServer {
public:
    SServer(const fs::path& folder, const fs::path& certificate, const fs::path& key, const fs::path& clientCa)
        : m_port(freePort())
    {
        std::vector<std::string> args = {"openssl",
                                         "s_server",
                                         "-quiet",
                                         "-tls1_2",
                                         "-HTTP",
                                         "-accept",
                                         "127.0.0.1:" + std::to_string(m_port),
                                         "-cert",
                                         certificate.string(),
                                         "-key",
                                         key.string()};
        if (!clientCa.empty())
            args.insert(args.end(), {"-Verify", "1", "-CAfile", clientCa.string()});
        m_pid = ::fork();
        if (m_pid == 0) {
            if (::chdir(folder.c_str()) != 0)
                ::_exit(127);
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execvp("openssl", argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 100 && !accepts(m_port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~SServer()
    {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::string url(const std::string& host, const std::string& file) const
    {
        return "https://" + host + ":" + std::to_string(m_port) + "/" + file;
    }

private:
    int m_port;
    pid_t m_pid = -1;
};

// A listener that never accepts: the kernel completes the TCP handshake, nobody speaks.
class SilentServer {
public:
    SilentServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 8);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(m_fd); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/token"; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// One read of the card's remaining PIN tries through the fiscal applet over pcscd; -1 on failure.
// The read runs in a transaction, so it waits for the program's own card operations to end.
inline int cardTriesLeftOnce()
{
    PcscClient client;
    if (!client.begin())
        return -1;
    const PcscClient::Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x10, 0xA0, 0x00, 0x00, 0x07, 0x48, 0x46,
                                      0x4A, 0x49, 0x2D, 0x54, 0x61, 0x78, 0x43, 0x6F, 0x72, 0x65, 0x00};
    int tries = -1;
    if (!client.transmit(select).empty()) {
        const PcscClient::Bytes answer = client.transmit({0x88, 0x16, 0x04, 0x00, 0x00});
        if (answer.size() == 3)
            tries = answer[0];
    }
    client.end();
    return tries;
}

// The card's remaining PIN tries; -1 when no read succeeded within a few seconds. A read can
// fail for a moment while the program's own connection holds the card or after a card reset.
inline int cardTriesLeft()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (const int tries = cardTriesLeftOnce(); tries >= 0)
            return tries;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

inline std::string quoted(const fs::path& p)
{
    return "'" + p.string() + "'";
}

// A self-signed CA `name` (key and certificate) in `folder`.
inline bool makeCa(const fs::path& folder, const std::string& name, const std::string& subject)
{
    return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + subject + "' -keyout "
               + quoted(folder / (name + ".key")) + " -out " + quoted(folder / (name + ".pem")));
}

// A certificate `name` for the subject-alternative `names`, issued by the CA `ca` of `folder`.
inline bool issue(const fs::path& folder, const std::string& name, const std::string& ca, const std::string& names)
{
    const fs::path& d = folder;
    return run("openssl req -new -newkey rsa:2048 -nodes -subj '/CN=" + name + "' -addext 'subjectAltName=" + names
               + "' -keyout " + quoted(d / (name + ".key")) + " -out " + quoted(d / (name + ".csr")))
        && run("openssl x509 -req -days 2 -copy_extensions copy -CAcreateserial -in " + quoted(d / (name + ".csr"))
               + " -CA " + quoted(d / (ca + ".pem")) + " -CAkey " + quoted(d / (ca + ".key")) + " -out "
               + quoted(d / (name + ".pem")));
}

} // namespace tls_peer

using tls_peer::SilentServer;
using tls_peer::SServer;

} // namespace orvane::test
