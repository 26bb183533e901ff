// The built program against clients of the local network that do not play by the rules:
// bodies nested to crash a recursive reader, connections that trickle their header or
// never send, a client that shuts its sending side. The program survives each and keeps
// answering a normal POS.
#include "ProgramRun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace orvane;

namespace {

using namespace orvane::test;

quint16 serverPort()
{
    return static_cast<quint16>(QString::fromLatin1(build::kSdcPort).toUInt());
}

// A raw connection to the program, closed when it goes.
struct RawClient {
    int fd = -1;
    RawClient()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(serverPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send(const std::string& bytes) const
    {
        return fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Everything until the program closes, waiting at most the seconds given.
    std::string readToEnd(int seconds) const
    {
        timeval limit{seconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        std::string all;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;)
            all.append(buffer, std::size_t(n));
        return all;
    }
};

// A text of `depth` nested JSON arrays.
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

class HostileClientsE2eTest : public ProgramRun {
protected:
    // A normal POS asks for the status: the answer and how long it took, in milliseconds.
    std::pair<Answer, int> timedStatus()
    {
        QElapsedTimer timer;
        timer.start();
        const Answer answer = request("GET", "/api/v3/status");
        return {answer, int(timer.elapsed())};
    }

    void startAnswering()
    {
        startProgram();
        const Answer status = poll([&] { return request("GET", "/api/v3/status"); },
                                   [](const Answer&) { return false; });
        ASSERT_EQ(status.status, 200) << status.body << programOutput();
    }
};

TEST_F(HostileClientsE2eTest, BodiesNestedToCrashARecursiveReaderAreRefusedAndTheProgramStays)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    startReady();
    const std::string deep = nested(80000);
    const std::string sale = json::write(saleBody(10, PosProtocol::v3));
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"at the top", deep},
        {"inside items", sale.substr(0, sale.find("\"items\":") + 8) + deep + "}"},
        {"inside a name", sale.substr(0, sale.find("\"Hleb\"")) + deep + sale.substr(sale.find("\"Hleb\"") + 6)},
    };
    for (const Case& c : cases) {
        const Answer refused = request("POST", invoicePath(PosProtocol::v3), c.body, "deep");
        EXPECT_EQ(refused.status, 400) << c.name << ": " << refused.body.substr(0, 200);
        EXPECT_NE(refused.body.find("Invalid JSON"), std::string::npos) << c.name;
        ASSERT_EQ(program.state(), QProcess::Running) << c.name << programOutput();
    }
    EXPECT_EQ(timedStatus().first.status, 200);
}

TEST_F(HostileClientsE2eTest, ThreeHundredTricklingOrSilentConnectionsLeaveTheStatusReachable)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    startAnswering();
    struct Case {
        const char* name;
        bool trickle; // one header byte a second; else nothing at all
    };
    for (const Case& c : {Case{"slowloris", true}, Case{"silent sockets", false}}) {
        std::vector<std::unique_ptr<RawClient>> hostile;
        for (int i = 0; i < 300; ++i)
            hostile.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(std::all_of(hostile.begin(), hostile.end(), [](const auto& h) { return h->fd >= 0; })) << c.name;
        const std::string header = "GET /api/v3/status HTTP/1.1\r\nHost: x\r\n";
        std::vector<int> latencies;
        for (int second = 0; second < 4; ++second) {
            if (c.trickle)
                for (auto& client : hostile)
                    client->send(header.substr(std::size_t(second), 1));
            const auto [answer, ms] = timedStatus();
            EXPECT_EQ(answer.status, 200) << c.name << ", second " << second;
            latencies.push_back(ms);
            QThread::msleep(1000);
        }
        std::sort(latencies.begin(), latencies.end());
        std::printf("%s: 300 open, status answered in %d ms (median), %d ms (slowest)\n", c.name,
                    latencies[latencies.size() / 2], latencies.back());
        ASSERT_EQ(program.state(), QProcess::Running) << programOutput();
    }
}

TEST_F(HostileClientsE2eTest, AClientThatShutsItsSendingSideAfterItsRequestGetsTheAnswer)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    startAnswering();
    RawClient client;
    ASSERT_TRUE(client.send("GET /api/v3/status HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(::shutdown(client.fd, SHUT_WR), 0);
    std::string answer = client.readToEnd(10);
    // The interim answer that tells a client that closed from one that waits comes first.
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (answer.rfind(interim, 0) == 0)
        answer.erase(0, interim.size());
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\"gsc\""), std::string::npos);
}

} // namespace
