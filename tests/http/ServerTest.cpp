#include "http/Server.h"
#include "support/Gate.h"
#include "support/ManualScheduler.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <coroutine>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::http {
namespace {

using namespace std::chrono_literals;

using test::pumpUntil;

struct Answer {
    int status = 0;
    Headers headers;
    std::string body;
};

// The whole answers at the start of the bytes, read with a response parser; heads[i] marks
// an answer to a HEAD request (no body follows). used: the bytes they take.
std::vector<Answer> parseAnswers(std::string_view bytes, const std::vector<bool>& heads = {},
                                 std::size_t* used = nullptr)
{
    namespace bh = boost::beast::http;
    std::vector<Answer> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        bh::response_parser<bh::string_body> parser;
        parser.eager(true);
        parser.body_limit(boost::none);
        if (out.size() < heads.size() && heads[out.size()])
            parser.skip(true);
        boost::system::error_code ec;
        const std::size_t taken = parser.put(boost::asio::const_buffer(bytes.data() + at, bytes.size() - at), ec);
        if (ec || !parser.is_done())
            break;
        Answer a;
        a.status = static_cast<int>(parser.get().result_int());
        for (const auto& f : parser.get())
            a.headers.add(std::string(f.name_string()), std::string(f.value()));
        a.body = parser.get().body();
        out.push_back(std::move(a));
        at += taken;
    }
    if (used)
        *used = at;
    return out;
}

// A POSIX socket to the server, for what QTcpSocket does not do: shut only the sending
// side, reset the connection, and hundreds of connections that cost one descriptor each.
class RawSocket {
public:
    // sendBuffer, receiveBuffer: the kernel's buffers, set before connecting (0: the system's own).
    explicit RawSocket(quint16 port, int sendBuffer = 0, int receiveBuffer = 0)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (sendBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes a loopback connection from the backlog, without the server's loop.
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("connect failed");
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~RawSocket() { close(); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    void send(std::string_view bytes)
    {
        pumpUntil([&] {
            const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent > 0)
                bytes.remove_prefix(static_cast<std::size_t>(sent));
            return bytes.empty() || (sent < 0 && errno != EAGAIN);
        });
    }
    // What the kernel takes now, without waiting: the bytes taken, none when its buffer is full.
    std::size_t sendNow(std::string_view bytes)
    {
        const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return sent > 0 ? static_cast<std::size_t>(sent) : 0;
    }
    void shutdownSending() { ::shutdown(m_fd, SHUT_WR); }
    // Closed with a reset rather than the orderly end.
    void reset()
    {
        const linger now{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
        close();
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Everything the server sends until it closes; none when it has not closed within the limit.
    std::optional<std::string> readToEnd(std::chrono::milliseconds limit = 10s)
    {
        if (!pumpUntil([this] { return closedByServer(); }, limit))
            return std::nullopt;
        return m_received;
    }
    // Reads what has arrived; true once the server has closed its side.
    bool closedByServer()
    {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (got > 0) {
                m_received.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            return got == 0 || errno != EAGAIN;
        }
    }
    // Reads at most max bytes of what has arrived, without waiting; true once the server has
    // closed its side and all before it is read.
    bool readSome(std::size_t max)
    {
        std::string buffer(max, '\0');
        const ssize_t got = ::recv(m_fd, buffer.data(), max, 0);
        if (got > 0) {
            m_received.append(buffer.data(), static_cast<std::size_t>(got));
            return false;
        }
        return got == 0 || errno != EAGAIN;
    }
    const std::string& received() const { return m_received; }
    // What has arrived since the last call.
    std::string takeReceived()
    {
        closedByServer();
        return std::exchange(m_received, {});
    }

private:
    int m_fd;
    std::string m_received;
};

// A loopback client on the same loop as the server; answers are read with a response parser.
class Client {
public:
    explicit Client(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        pumpUntil([this] {
            return m_socket.state() == QAbstractSocket::ConnectedState
                || m_socket.state() == QAbstractSocket::UnconnectedState;
        });
    }

    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    void send(std::string_view bytes) { m_socket.write(bytes.data(), static_cast<qint64>(bytes.size())); }
    void abort() { m_socket.abort(); }

    // The next count answers; heads[i] marks an answer to a HEAD request (no body follows).
    std::vector<Answer> answers(std::size_t count, const std::vector<bool>& heads = {})
    {
        std::vector<Answer> got;
        std::size_t used = 0;
        pumpUntil([&] {
            collect();
            got = parseAnswers(std::string_view(m_received).substr(m_taken), heads, &used);
            return got.size() >= count || !connected();
        });
        collect();
        got = parseAnswers(std::string_view(m_received).substr(m_taken), heads, &used);
        m_taken += used;
        return got;
    }

    Answer answer()
    {
        auto all = answers(1);
        return all.empty() ? Answer{} : all[0];
    }

    // True once the server has closed the connection.
    bool waitClosed(std::chrono::milliseconds limit = 10s)
    {
        return pumpUntil(
            [this] {
            collect();
            return !connected();
            },
            limit);
    }
    // Bytes received that no answer has taken.
    std::string rest()
    {
        collect();
        return m_received.substr(m_taken);
    }

private:
    void collect()
    {
        const QByteArray bytes = m_socket.readAll();
        m_received.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }

    QTcpSocket m_socket;
    std::string m_received;
    std::size_t m_taken = 0;
};

using test::Gate;

std::string get(const std::string& path, const std::string& extra = "")
{
    return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// The answer to /large, the size of the API document; no two neighbouring stretches alike,
// so that a send resumed at the wrong place shows.
const std::string& largeBody()
{
    static const std::string body = [] {
        std::string bytes(55 * 1024, ' ');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>('a' + (i * 7 + i / 23) % 26);
        return bytes;
    }();
    return body;
}

// The answer to /huge: far more than the connection's bound of unsent output and what the
// kernel's buffers hold.
const std::string& hugeBody()
{
    static const std::string body = [] {
        std::string bytes;
        while (bytes.size() < 8 * 1024 * 1024)
            bytes += largeBody();
        return bytes.substr(0, 8 * 1024 * 1024);
    }();
    return body;
}

// A client that takes chunk bytes every step of virtual time, until the server has closed its
// side or done holds, for at most limit of virtual time; false when the limit passed first.
bool readSlowly(RawSocket& socket, test::ManualScheduler& scheduler, std::size_t chunk, std::chrono::milliseconds step,
                std::chrono::milliseconds limit, const std::function<bool()>& done)
{
    for (std::chrono::milliseconds elapsed{0}; elapsed < limit; elapsed += step) {
        scheduler.advance(step);
        if (socket.readSome(chunk) || done())
            return true;
    }
    return false;
}

class ServerTest : public ::testing::Test {
protected:
    ~ServerTest() override
    {
        m_server.reset();
        m_gate.open(); // handlers still held finish with nobody to answer
    }

    void start(ServerOptions options = {}, std::shared_ptr<Scheduler> scheduler = Scheduler::system())
    {
        m_server = std::make_unique<Server>([this](const Request& r) { return answer(r); }, std::move(scheduler),
                                            options);
        m_server->listen(QHostAddress::LocalHost, 0);
        ASSERT_TRUE(m_server->isListening());
    }

    static ServerOptions quick(std::chrono::milliseconds header, std::chrono::milliseconds idle)
    {
        ServerOptions options;
        options.connection.headerTimeout = header;
        options.connection.idleTimeout = idle;
        return options;
    }

    Task<Response> answer(const Request& request)
    {
        ++m_calls;
        if (request.path == "/slow") {
            m_slowProbe = request.clientGone;
            ++m_slowStarted;
            co_await m_gate.wait();
            co_return Response::text(200, "slow");
        }
        if (request.path == "/throw")
            throw std::runtime_error("handler fault");
        if (request.path == "/large") {
            ++m_large;
            co_return Response::text(200, largeBody());
        }
        if (request.path == "/huge")
            co_return Response::text(200, hugeBody());
        ++m_handled;
        Response r = Response::text(200, request.path == "/echo" ? request.body : "hello " + request.path);
        r.headers.add("X-Method", request.method);
        if (request.path == "/close")
            r.headers.add("Connection", "close");
        co_return r;
    }

    quint16 port() const { return m_server->port(); }

    // Sends thousands of requests for the large answer without reading, as a faulty POS
    // library would, until the server holds its bound of answers and the client's send
    // would block (or all is sent); the bytes sent. mostHeld: the most the server held
    // meanwhile, by its own count.
    std::size_t pipelineUntilBlocked(RawSocket& socket, std::size_t& mostHeld)
    {
        static const std::string requests = [] {
            std::string bytes;
            for (int i = 0; i < 20'000; ++i)
                bytes += get("/large");
            return bytes;
        }();
        const std::size_t bound = ConnectionOptions{}.maxUnsentOutput;
        std::size_t sent = 0;
        pumpUntil([&] {
            const std::size_t now = socket.sendNow(std::string_view(requests).substr(sent));
            sent += now;
            mostHeld = std::max(mostHeld, m_server->unsentOutput());
            return sent == requests.size() || (now == 0 && m_server->unsentOutput() >= bound);
        });
        return sent;
    }

    std::unique_ptr<Server> m_server;
    Gate m_gate;
    int m_calls = 0;
    int m_slowStarted = 0;
    int m_handled = 0;
    int m_large = 0;
    std::function<bool()> m_slowProbe; // whether the client of the last /slow request has gone
};

TEST_F(ServerTest, KeepsTheConnectionForFurtherRequests)
{
    start();
    Client client(port());
    client.send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nhello");
    const Answer first = client.answer();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "hello");
    EXPECT_EQ(first.headers.get("Content-Length"), "5");
    EXPECT_TRUE(first.headers.get("Date").has_value());
    EXPECT_FALSE(first.headers.contains("Connection"));
    client.send(get("/second"));
    EXPECT_EQ(client.answer().body, "hello /second");
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(m_server->connectionCount(), 1u);
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrderWhenALaterOneFinishesFirst)
{
    start();
    Client client(port());
    client.send(get("/slow") + get("/fast") + "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(pumpUntil([this] { return m_handled == 2; }));
    EXPECT_EQ(m_slowStarted, 1);
    EXPECT_EQ(client.rest(), ""); // held behind the slow answer
    m_gate.open();
    const auto answers = client.answers(3);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].body, "slow");
    EXPECT_EQ(answers[1].body, "hello /fast");
    EXPECT_EQ(answers[2].body, "ok");
}

TEST_F(ServerTest, AnswersHeadWithTheLengthOfTheBodyAndNoBody)
{
    start();
    Client client(port());
    client.send("HEAD /page HTTP/1.1\r\n\r\n" + get("/page"));
    const auto answers = client.answers(2, {true, false});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].headers.get("X-Method"), "HEAD");
    EXPECT_EQ(answers[0].headers.get("Content-Length"), "11");
    EXPECT_EQ(answers[0].body, "");
    EXPECT_EQ(answers[1].body, "hello /page"); // nothing stray between the two
    EXPECT_EQ(client.rest(), "");
}

TEST_F(ServerTest, AnswersFaultyRequestsWithTheirStatusAndCloses)
{
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"BodyTooLarge", "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
         413},
        // The first body bytes come in the same read as the header.
        {"BodyTooLargeSentWithTheHeader",
         "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n"
             + std::string(32 * 1024, 'b'),
         413},
        {"ChunkedBodyTooLarge",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(0x100000, 'a')
             + "\r\n1\r\nb\r\n0\r\n\r\n",
         413},
        {"HeaderTooLarge", "GET / HTTP/1.1\r\nX-Big: " + std::string(kMaxHeaderBytes, 'h') + "\r\n\r\n", 431},
        {"DuplicateLength", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", 400},
        {"UnknownCoding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: br\r\n\r\n", 501},
        {"Version", "GET / HTTP/3.0\r\n\r\n", 505},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port());
        client.send(get("/before") + c.request);
        const auto answers = client.answers(2);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].body, "hello /before");
        EXPECT_EQ(answers[1].status, c.status);
        EXPECT_EQ(answers[1].headers.get("Connection"), "close");
        EXPECT_EQ(answers[1].body, std::string(reasonPhrase(c.status)) + "\n");
        EXPECT_TRUE(client.waitClosed());
    }
}

TEST_F(ServerTest, SendsContinueBeforeTheBodyUnlessTheHeaderFails)
{
    start();
    Client client(port());
    client.send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(client.answer().status, 100);
    client.send("data");
    const Answer done = client.answer();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "data");

    Client refused(port());
    refused.send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 99999999\r\n\r\n");
    EXPECT_EQ(refused.answer().status, 413);
    EXPECT_TRUE(refused.waitClosed());
}

TEST_F(ServerTest, ClosesWhenEitherSideAsks)
{
    struct Case {
        std::string name;
        std::string request;
        std::optional<std::string> connectionField; // in the answer
        bool closes;
    };
    const std::vector<Case> cases = {
        {"ClientAsks", get("/a", "Connection: close\r\n"), "close", true},
        {"HandlerAsks", get("/close"), "close", true},
        {"Http10", "GET /a HTTP/1.0\r\n\r\n", "close", true},
        {"Http10KeepAlive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
        {"Http11", get("/a"), std::nullopt, false},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port());
        // A request after a closing one is not served.
        client.send(c.request + get("/after"));
        const auto answers = client.answers(c.closes ? 1 : 2);
        ASSERT_EQ(answers.size(), c.closes ? 1u : 2u);
        EXPECT_EQ(answers[0].status, 200);
        EXPECT_EQ(answers[0].headers.get("Connection"), c.connectionField);
        if (c.closes) {
            EXPECT_TRUE(client.waitClosed());
            EXPECT_EQ(client.rest(), "");
        }
    }
}

TEST_F(ServerTest, AnswersAFailingHandlerWith500AndServesOn)
{
    start();
    Client client(port());
    client.send(get("/throw") + get("/next"));
    const auto answers = client.answers(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, 500);
    EXPECT_EQ(answers[0].body, "Internal Server Error\n");
    EXPECT_EQ(answers[1].body, "hello /next");
}

TEST_F(ServerTest, DropsTheLateAnswerOfAClientThatHungUp)
{
    start();
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        const int started = m_slowStarted;
        {
            RawSocket leaving(port());
            leaving.send(get("/slow"));
            ASSERT_TRUE(pumpUntil([&] { return m_slowStarted == started + 1; }));
            reset ? leaving.reset() : leaving.close();
        }
        // A reset is seen at once; an orderly close looks like a half-close, so the
        // connection waits for the answer, which goes nowhere.
        if (reset) {
            ASSERT_TRUE(pumpUntil([this] { return m_server->connectionCount() == 0; }));
        }
        m_gate.release();
        ASSERT_TRUE(pumpUntil([this] { return m_server->connectionCount() == 0; }));
        Client other(port());
        other.send(get("/still"));
        EXPECT_EQ(other.answer().body, "hello /still");
    }
}

TEST_F(ServerTest, AHandlerCanTellAClientThatHasGoneFromOneThatWaits)
{
    enum class Leaves { staysOpen, shutsSending, closes, resets };
    struct Case {
        const char* name;
        Leaves leaves;
        bool gone;
    };
    const std::vector<Case> cases = {
        {"StaysOpen", Leaves::staysOpen, false},
        {"ShutsItsSendingSide", Leaves::shutsSending, false},
        {"Closes", Leaves::closes, true},
        {"Resets", Leaves::resets, true},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int started = m_slowStarted;
        auto client = std::make_unique<RawSocket>(port());
        client->send(get("/slow"));
        ASSERT_TRUE(pumpUntil([&] { return m_slowStarted == started + 1; }));
        ASSERT_TRUE(m_slowProbe);
        EXPECT_FALSE(m_slowProbe());
        if (c.leaves == Leaves::shutsSending)
            client->shutdownSending();
        else if (c.leaves == Leaves::closes)
            client->close();
        else if (c.leaves == Leaves::resets)
            client->reset();
        if (c.gone) {
            EXPECT_TRUE(pumpUntil([&] { return m_slowProbe(); }));
        } else {
            pumpUntil([] { return false; }, 200ms);
            EXPECT_FALSE(m_slowProbe());
        }
        m_gate.release();
        if (!c.gone) {
            const auto received = c.leaves == Leaves::shutsSending ? client->readToEnd() : std::optional<std::string>();
            if (c.leaves == Leaves::shutsSending) {
                ASSERT_TRUE(received.has_value());
                EXPECT_NE(received->find("\r\n\r\nslow"), std::string::npos);
            }
        }
        client = nullptr;
        ASSERT_TRUE(pumpUntil([this] { return m_server->connectionCount() == 0; }));
    }
}

TEST_F(ServerTest, AnswersTheRequestsAClientSentWholeBeforeShuttingItsSendingSide)
{
    struct Case {
        std::string name;
        std::string sent; // then the client shuts its sending side
        std::vector<std::string> bodies;
        bool answerComesLater = false; // the first handler waits until the half-close has arrived
    };
    const std::vector<Case> cases = {
        {"OneRequest", get("/a"), {"hello /a"}},
        {"WithABody", "POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\ndata", {"data"}},
        {"Pipelined", get("/a") + get("/b"), {"hello /a", "hello /b"}},
        {"AnswerComesLater", get("/slow") + get("/after"), {"slow", "hello /after"}, true},
        {"WholeThenCutShort", get("/a") + "GET /b HTTP/1.1\r\nHo", {"hello /a"}},
        {"CutShortInTheHeader", "GET /a HTTP/1.1\r\nHo", {}},
        {"CutShortInTheBody", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", {}},
        {"NothingSent", "", {}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int calls = m_calls;
        RawSocket client(port());
        client.send(c.sent);
        client.shutdownSending();
        if (c.answerComesLater) {
            ASSERT_TRUE(pumpUntil([&] { return m_slowStarted > 0 && m_gate.waiting() == 1; }));
            pumpUntil([] { return false; }, 100ms); // the server reads the end of input meanwhile
            m_gate.release();
        }
        const auto received = client.readToEnd();
        ASSERT_TRUE(received.has_value()) << "the server did not close";
        std::size_t used = 0;
        auto answers = parseAnswers(*received, {}, &used);
        EXPECT_EQ(used, received->size()); // nothing but the answers, no error for what was cut short
        // An interim answer goes ahead of those owed at the end of input (it tells a client
        // that is gone from one that waits).
        std::erase_if(answers, [](const Answer& a) { return a.status == 100; });
        ASSERT_EQ(answers.size(), c.bodies.size());
        for (std::size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(answers[i].status, 200);
            EXPECT_EQ(answers[i].body, c.bodies[i]);
        }
        if (!answers.empty()) {
            EXPECT_EQ(answers.back().headers.get("Connection"), "close");
        }
        EXPECT_EQ(m_calls - calls, static_cast<int>(c.bodies.size()));
        EXPECT_TRUE(pumpUntil([this] { return m_server->connectionCount() == 0; }));
    }
}

TEST_F(ServerTest, TheFirstHeaderIsDueWithinTheHeaderTimeOutOfTheConnectionsStart)
{
    struct Step {
        std::chrono::milliseconds after; // of virtual time since the step before
        std::string bytes;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        int status; // 0: closed without an answer
    };
    const std::vector<Case> cases = {
        {"SendsNothing", {}, 0},
        {"BeginsJustBeforeTheTimeOut", {{9s, "GET /late HT"}}, 408},
        {"TricklesOneBytePerSecond",
         {{0s, "G"}, {1s, "E"}, {1s, "T"}, {1s, " "}, {1s, "/"}, {1s, " "}, {1s, "H"}, {1s, "T"}, {1s, "T"}, {1s, "P"}},
         408},
    };
    auto scheduler = test::ManualScheduler::create();
    start(quick(10s, 60s), scheduler);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket client(port());
        ASSERT_TRUE(pumpUntil([this] { return m_server->connectionCount() == 1; }));
        std::chrono::milliseconds elapsed{0};
        for (const auto& step : c.steps) {
            scheduler->advance(step.after);
            elapsed += step.after;
            client.send(step.bytes);
        }
        scheduler->advance(10s - elapsed - 1ms);
        EXPECT_FALSE(client.closedByServer());
        EXPECT_EQ(client.received(), "");
        scheduler->advance(1ms);
        const auto received = client.readToEnd();
        ASSERT_TRUE(received.has_value()) << "the server did not close";
        const auto answers = parseAnswers(*received);
        if (c.status == 0) {
            EXPECT_EQ(*received, "");
        } else {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].status, c.status);
            EXPECT_EQ(answers[0].headers.get("Connection"), "close");
        }
        client.close();
        EXPECT_TRUE(pumpUntil([this] { return m_server->connectionCount() == 0; }));
    }
    EXPECT_EQ(m_calls, 0);
}

TEST_F(ServerTest, ClosesAnIdleConnection)
{
    start(quick(60s, 200ms));
    Client client(port());
    client.send(get("/once"));
    EXPECT_EQ(client.answer().status, 200);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(client.rest(), "");
    EXPECT_TRUE(pumpUntil([this] { return m_server->connectionCount() == 0; }));
}

TEST_F(ServerTest, LetsAClosingConnectionGoWhenItsClientNeverHangsUp)
{
    struct Case {
        std::string name;
        std::string sent;
        std::chrono::milliseconds untilClosing; // of virtual time
    };
    const std::vector<Case> cases = {
        {"AfterAnError", "GET /%zz HTTP/1.1\r\n\r\n", 0s},
        {"AfterTheIdleTimeOut", get("/once"), 60s},
        {"AfterTheHeaderTimeOut", "", 10s},
    };
    auto scheduler = test::ManualScheduler::create();
    start(quick(10s, 60s), scheduler);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket client(port());
        client.send(c.sent);
        ASSERT_TRUE(pumpUntil([this] { return m_server->connectionCount() == 1; }));
        scheduler->advance(c.untilClosing);
        ASSERT_TRUE(pumpUntil([&] { return client.closedByServer(); }));
        // The client neither closes nor resets: the connection goes after the header time-out.
        scheduler->advance(10s);
        EXPECT_TRUE(pumpUntil([this] { return m_server->connectionCount() == 0; }));
    }
}

TEST_F(ServerTest, AtTheCapANewConnectionTakesThePlaceOfTheOneIdleTheLongest)
{
    ServerOptions options;
    options.maxConnections = 3;
    start(options);
    Client keptAlive(port());
    keptAlive.send(get("/a"));
    EXPECT_EQ(keptAlive.answer().status, 200);
    RawSocket silent(port()); // idle since it opened, after keptAlive's answer
    ASSERT_TRUE(pumpUntil([this] { return m_server->connectionCount() == 2; }));
    Client busy(port());
    busy.send(get("/slow"));
    ASSERT_TRUE(pumpUntil([this] { return m_slowStarted == 1; }));

    Client first(port());
    first.send(get("/first"));
    EXPECT_EQ(first.answer().body, "hello /first");
    EXPECT_TRUE(keptAlive.waitClosed());
    EXPECT_FALSE(silent.closedByServer());

    Client second(port());
    second.send(get("/second"));
    EXPECT_EQ(second.answer().body, "hello /second");
    EXPECT_TRUE(pumpUntil([&] { return silent.closedByServer(); }));
    EXPECT_TRUE(first.connected()); // idle only since its answer

    Client third(port());
    third.send(get("/third"));
    EXPECT_EQ(third.answer().body, "hello /third");
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(second.connected());
    EXPECT_EQ(m_server->connectionCount(), 3u);

    // The connection whose request is being handled was never cut.
    m_gate.open();
    EXPECT_EQ(busy.answer().body, "slow");
}

TEST_F(ServerTest, ConnectionBeyondTheCapWaitsWhileNoneIsIdle)
{
    ServerOptions options;
    options.maxConnections = 1;
    start(options);
    Client busy(port());
    busy.send(get("/slow"));
    ASSERT_TRUE(pumpUntil([this] { return m_slowStarted == 1; }));
    Client waiting(port());
    waiting.send(get("/two"));
    // Neither cut (a cut client reconnects at once) nor served while the only connection has
    // a request being handled.
    pumpUntil([] { return false; }, 200ms);
    EXPECT_TRUE(waiting.connected());
    EXPECT_EQ(waiting.rest(), "");
    EXPECT_EQ(m_server->connectionCount(), 1u);
    m_gate.open();
    EXPECT_EQ(busy.answer().body, "slow");
    // Idle once answered, it makes room for the one waiting.
    EXPECT_EQ(waiting.answer().body, "hello /two");
    EXPECT_TRUE(busy.waitClosed());
}

TEST_F(ServerTest, ServesANormalClientBesideHundredsOfHostileConnections)
{
    struct Case {
        std::string name;
        std::size_t cap;
        std::string opening; // a request each hostile connection sends first, or nothing
        bool trickles;       // one header byte per second each
    };
    const std::size_t defaultCap = ServerOptions{}.maxConnections;
    const std::vector<Case> cases = {
        {"SilentSockets", defaultCap, "", false},
        {"SilentSocketsBeyondTheCap", 100, "", false},
        {"IdleKeepAliveBeyondTheCap", 100, get("/idle"), false},
        {"TricklingHeaders", defaultCap, "", true},
    };
    constexpr std::size_t kHostile = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        options.maxConnections = c.cap;
        // Time stands still for the server, so no time-out frees a place: the normal client
        // is served beside every hostile connection, however loaded the machine is.
        start(options, test::ManualScheduler::create());
        const int calls = m_calls;
        std::vector<std::unique_ptr<RawSocket>> hostile;
        for (std::size_t i = 0; i < kHostile; ++i) {
            hostile.push_back(std::make_unique<RawSocket>(port()));
            hostile.back()->send(c.opening);
        }
        const std::size_t held = std::min(kHostile, c.cap);
        ASSERT_TRUE(pumpUntil([&] {
            return m_server->connectionCount() == held && m_calls - calls == (c.opening.empty() ? 0 : int(kHostile));
        }));
        if (c.trickles) {
            const std::string header = get("/slowloris");
            for (std::size_t second = 0; second < 3; ++second) {
                for (auto& socket : hostile)
                    socket->send(header.substr(second, 1));
                pumpUntil([] { return false; }, 1s);
            }
        }
        QElapsedTimer timer;
        timer.start();
        Client normal(port());
        normal.send(get("/status"));
        const Answer answer = normal.answer();
        const qint64 elapsedMs = timer.elapsed();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "hello /status");
        // The time it took goes to the test's properties.
        RecordProperty(c.name + "_ms", static_cast<int>(elapsedMs));
        if (c.trickles) {
            EXPECT_EQ(m_server->connectionCount(), kHostile + 1); // none of them cut
        }
    }
}

// A client that pipelines and never reads holds little: while its answers wait over the
// bound the connection neither reads nor starts a request, so the client's send blocks;
// another client is served meanwhile; once it reads, every answer comes whole and in order.
TEST_F(ServerTest, AClientThatNeverReadsIsNotReadWhileItsAnswersWaitOverTheBound)
{
    start();
    const ConnectionOptions options;
    const std::size_t request = get("/large").size();
    // The bound, the answer written last past it, and the answers ready behind them.
    const std::size_t mostAllowed = options.maxUnsentOutput + (options.maxPipelined + 1) * largeBody().size();
    RawSocket pipeliner(port(), 32 * 1024);
    std::size_t mostHeld = 0;
    const std::size_t sent = pipelineUntilBlocked(pipeliner, mostHeld);
    const std::size_t requests = sent / request;
    ASSERT_LT(sent, 20'000 * request) << "the server read on";
    EXPECT_GT(requests, 1000u);
    EXPECT_LE(mostHeld, mostAllowed);
    EXPECT_LT(std::size_t(m_large), requests);

    // Served before any more of what the pipelining client sent earlier.
    const int large = m_large;
    Client other(port());
    other.send(get("/status"));
    const Answer status = other.answer();
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, "hello /status");
    EXPECT_EQ(m_large, large);
    EXPECT_LE(m_server->unsentOutput(), mostAllowed);

    // It reads at last: the rest is read and served, each answer whole, in order. Some
    // thousand answers of 55 KB take a while on a loaded machine, so what fails is a stall
    // (no answer for the limit), not a slow transfer.
    std::string arrived;
    std::size_t whole = 0;
    bool broken = false;
    bool stalled = false;
    QElapsedTimer sinceLastAnswer;
    sinceLastAnswer.start();
    pumpUntil(
        [&] {
        arrived += pipeliner.takeReceived();
        std::size_t used = 0;
        for (const auto& answer : parseAnswers(arrived, {}, &used)) {
            broken = broken || answer.status != 200 || answer.body != largeBody();
            ++whole;
            sinceLastAnswer.restart();
        }
        arrived.erase(0, used);
        mostHeld = std::max(mostHeld, m_server->unsentOutput());
        stalled = sinceLastAnswer.elapsed() > 10'000;
        return whole >= requests || broken || stalled;
        },
        std::chrono::minutes(10));
    EXPECT_FALSE(stalled) << "no answer for 10 s after " << whole;
    EXPECT_FALSE(broken) << "answer " << whole << " is not the one sent";
    EXPECT_EQ(whole, requests);
    EXPECT_EQ(std::size_t(m_large), requests);
    EXPECT_LE(mostHeld, mostAllowed);
    RecordProperty("requests", static_cast<int>(requests));
    RecordProperty("most_held_bytes", static_cast<int>(mostHeld));
}

// Answers that cannot be sent do not keep a connection: one whose client reads, however
// slowly, is kept; once the client takes nothing for the idle time-out it is cut.
TEST_F(ServerTest, KeepsAClientThatReadsSlowlyAndCutsOneThatStopsReading)
{
    auto scheduler = test::ManualScheduler::create();
    start(quick(10s, 60s), scheduler);
    RawSocket pipeliner(port(), 32 * 1024);
    std::size_t mostHeld = 0;
    ASSERT_LT(pipelineUntilBlocked(pipeliner, mostHeld), 20'000 * get("/large").size());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        scheduler->advance(50s);
        ASSERT_EQ(m_server->connectionCount(), 1u);
        // It reads a little, until the server has room to write more answers.
        const int large = m_large;
        ASSERT_TRUE(pumpUntil([&] {
            pipeliner.takeReceived();
            return m_large > large;
        }));
    }
    // The kernel takes what the client's last read made room for, then nothing more.
    EXPECT_TRUE(pumpUntil([&] {
        scheduler->advance(60s);
        return m_server->connectionCount() == 0;
    }));
}

// A pipelined burst whose last request asks to close, read over a slow link: the closing
// connection waits for the client while it reads, and every answer arrives before the close.
TEST_F(ServerTest, AClosingConnectionThatIsReadSlowlyDeliversEveryAnswer)
{
    auto scheduler = test::ManualScheduler::create();
    start(quick(10s, 60s), scheduler);
    RawSocket client(port(), 0, 16 * 1024);
    std::string burst;
    for (int i = 0; i < 100; ++i)
        burst += get("/large");
    client.send(burst + get("/status", "Connection: close\r\n"));
    // About 80 KB a second: the answers written with the close take many times the header
    // time-out to arrive.
    ASSERT_TRUE(readSlowly(client, *scheduler, 8 * 1024, 100ms, 10min, [] { return false; }))
        << "the server did not close";
    const auto answers = parseAnswers(client.received());
    ASSERT_EQ(answers.size(), 101u);
    for (std::size_t i = 0; i < 100; ++i)
        ASSERT_EQ(answers[i].body, largeBody()) << "answer " << i;
    EXPECT_EQ(answers[100].body, "hello /status");
    EXPECT_EQ(answers[100].headers.get("Connection"), "close");
    client.close();
    EXPECT_TRUE(pumpUntil([this] { return m_server->connectionCount() == 0; }));
}

// While its answers hold reading back, the next request's header wait does not run: a
// request sent whole during the pause is served once the client has read enough.
TEST_F(ServerTest, ARequestSentWhileReadingIsPausedForTheOutputIsNotTimedOut)
{
    auto scheduler = test::ManualScheduler::create();
    start(quick(10s, 60s), scheduler);
    // A receive buffer of a set size, as the other slow readers have: with one the kernel
    // sizes by itself (up to tcp_rmem's maximum), when the client's window opens again after
    // its 4 KB reads, and so whether the server sees it read within the idle time-out,
    // depends on the machine's timing.
    RawSocket client(port(), 0, 16 * 1024);
    // The next request has begun when the huge answer is written.
    client.send(get("/huge") + "GET /next HT");
    ASSERT_TRUE(pumpUntil([this] { return m_server->unsentOutput() >= ConnectionOptions{}.maxUnsentOutput; }));
    client.send("TP/1.1\r\nHost: test\r\n\r\n");
    // 4 KB a second: the pause lasts many times the header time-out, and the kernel's send
    // buffer, full, takes nothing more for longer than the idle time-out.
    const auto served = [&] { return std::string_view(client.received()).ends_with("hello /next"); };
    ASSERT_TRUE(readSlowly(client, *scheduler, 4 * 1024, 1s, 60min, served));
    const auto answers = parseAnswers(client.received());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_TRUE(answers[0].body == hugeBody());
    EXPECT_EQ(answers[1].status, 200);
    EXPECT_EQ(answers[1].body, "hello /next");
}

// A client that takes nothing of its answers is cut after the idle time-out, not before,
// whether the connection stays open, closes after the answer or has its next request on its way.
TEST_F(ServerTest, AClientThatTakesNothingIsCutAtTheIdleTimeOutClosingOrNot)
{
    struct Case {
        std::string name;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"KeptOpen", get("/huge")},
        {"Closing", get("/huge", "Connection: close\r\n")},
        {"WithTheNextRequestOnItsWay", get("/huge") + "GET /next HT"},
    };
    auto scheduler = test::ManualScheduler::create();
    start(quick(10s, 60s), scheduler);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket client(port());
        client.send(c.sent);
        ASSERT_TRUE(pumpUntil([this] { return m_server->unsentOutput() > 0; }));
        // Until the kernel takes no more: the wait counts from the client's last read.
        std::size_t unsent = 0;
        while (pumpUntil([&] { return m_server->unsentOutput() != unsent; }, 300ms))
            unsent = m_server->unsentOutput();
        scheduler->advance(60s - 1ms);
        EXPECT_EQ(m_server->connectionCount(), 1u);
        scheduler->advance(1ms);
        EXPECT_EQ(m_server->connectionCount(), 0u);
        EXPECT_EQ(m_handled, 0) << "the next request was served";
    }
}

TEST_F(ServerTest, StopCutsEveryConnectionAndDropsPendingAnswers)
{
    start();
    const quint16 bound = port();
    Client waiting(bound);
    waiting.send(get("/slow"));
    Client idle(bound);
    idle.send(get("/x"));
    EXPECT_EQ(idle.answer().status, 200);
    ASSERT_TRUE(pumpUntil([this] { return m_slowStarted == 1; }));

    m_server->stop();
    EXPECT_FALSE(m_server->isListening());
    EXPECT_EQ(m_server->connectionCount(), 0u);
    EXPECT_TRUE(waiting.waitClosed());
    EXPECT_TRUE(idle.waitClosed());
    m_gate.open();
    EXPECT_EQ(waiting.rest(), "");
    Client refused(bound);
    EXPECT_FALSE(refused.connected());
}

// Before a stop: no new connection is taken, and the requests already received are owed
// until their answers have gone out.
TEST_F(ServerTest, AfterListeningStopsTheRequestsReceivedAreStillAnswered)
{
    start();
    const quint16 bound = port();
    Client waiting(bound);
    waiting.send(get("/slow"));
    ASSERT_TRUE(pumpUntil([this] { return m_slowStarted == 1; }));
    EXPECT_EQ(m_server->answersOwed(), 1u);

    m_server->stopListening();
    EXPECT_FALSE(m_server->isListening());
    Client refused(bound);
    EXPECT_FALSE(refused.connected());
    m_gate.open();
    EXPECT_EQ(waiting.answer().body, "slow");
    EXPECT_EQ(m_server->answersOwed(), 0u);
}

// What has reached the server when it stops listening is served: a connection still in the
// kernel's backlog with its request, and one whose first request is still on its way; each
// answer closes its connection, and a connection idle between requests closes at once.
TEST_F(ServerTest, StoppingListeningServesTheBacklogAndFirstRequestsOnTheirWay)
{
    start();
    const quint16 bound = port();
    Client idle(bound);
    idle.send(get("/x"));
    EXPECT_EQ(idle.answer().status, 200);
    // The loop does not run from here to the stop: both wait in the backlog, not yet taken.
    RawSocket queued(bound);
    queued.send(get("/queued"));
    RawSocket early(bound);
    m_server->stopListening();
    EXPECT_FALSE(m_server->isListening());
    EXPECT_EQ(m_server->connectionCount(), 3u) << "the backlog was taken before the listener closed";
    EXPECT_EQ(m_server->answersOwed(), 1u) << "the first request of the connection that has sent none";

    early.send(get("/early"));
    const auto queuedAnswer = queued.readToEnd();
    ASSERT_TRUE(queuedAnswer) << "not answered and closed";
    const auto earlyAnswer = early.readToEnd();
    ASSERT_TRUE(earlyAnswer) << "not answered and closed";
    const auto queuedParsed = parseAnswers(*queuedAnswer);
    const auto earlyParsed = parseAnswers(*earlyAnswer);
    ASSERT_EQ(queuedParsed.size(), 1u) << *queuedAnswer;
    ASSERT_EQ(earlyParsed.size(), 1u) << *earlyAnswer;
    EXPECT_EQ(queuedParsed[0].body, "hello /queued");
    EXPECT_EQ(earlyParsed[0].body, "hello /early");
    EXPECT_EQ(earlyParsed[0].headers.get("Connection"), "close");
    EXPECT_TRUE(idle.waitClosed()) << "an idle connection takes no further request";
    EXPECT_EQ(m_server->answersOwed(), 0u);
    Client refused(bound);
    EXPECT_FALSE(refused.connected());
}

// The port check binds as the server would and never listens: held by a listener it is
// refused, free it is granted, and nothing is left bound.
TEST_F(ServerTest, PortCheckBindsWithoutListening)
{
    start();
    EXPECT_FALSE(Server::canListen(QHostAddress::LocalHost, port()));
    const quint16 freed = port();
    m_server->stop();
    EXPECT_TRUE(Server::canListen(QHostAddress::LocalHost, freed));
    EXPECT_TRUE(Server::canListen(QHostAddress::LocalHost, freed)) << "the probe let the port go";
    Client refused(freed);
    EXPECT_FALSE(refused.connected());
}

TEST_F(ServerTest, PortHeldByAnyOtherListenerIsTakenEvenOneThatAsksToShareIt)
{
    start();
    Server first([](const Request&) -> Task<Response> { co_return Response{}; }, Scheduler::system());
    first.listen(QHostAddress::AnyIPv4, 0);
    Server second([](const Request&) -> Task<Response> { co_return Response{}; }, Scheduler::system());
    EXPECT_THROW(second.listen(QHostAddress::AnyIPv4, first.port()), std::runtime_error);
    EXPECT_FALSE(second.isListening());

    // A listener of the same user that sets SO_REUSEPORT cannot join the port either: the
    // kernel would split the POS connections between two programs.
    const int sharing = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sharing, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(sharing, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
    ASSERT_EQ(::setsockopt(sharing, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(first.port());
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_NE(::bind(sharing, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(sharing);

    // And the other way round: a sharing listener first keeps the server out.
    Server third([](const Request&) -> Task<Response> { co_return Response{}; }, Scheduler::system());
    first.stop();
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
    ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)), 0);
    address.sin_port = 0;
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_THROW(third.listen(QHostAddress::AnyIPv4, ntohs(address.sin_port)), std::runtime_error);
    ::close(holder);
}

TEST(ConnectionCapTest, KeepsDescriptorsForTheRestOfTheProcess)
{
    struct Case {
        std::size_t wanted;
        std::uint64_t fileLimit;
        std::size_t cap;
    };
    const std::vector<Case> cases = {
        {1024, 20000, 1024},
        {1024, 1024 + kReservedDescriptors, 1024},
        {1024, 1024, 1024 - kReservedDescriptors}, // the usual soft limit, when it cannot be raised
        {1024, 200, 100},                          // a small limit keeps half for the rest
        {1024, 1, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connectionCapWithin(c.wanted, c.fileLimit), c.cap) << "open-file limit " << c.fileLimit;
}

TEST(ConnectionCapTest, RaisesTheSoftOpenFileLimitAsFarAsTheCapNeeds)
{
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 256)
        GTEST_SKIP() << "the hard open-file limit leaves nothing to raise";
    rlimit low = before;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const std::size_t cap = fitConnectionCap(1024);
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(after.rlim_cur, std::min<rlim_t>(before.rlim_max, 1024 + kReservedDescriptors));
    EXPECT_EQ(cap, connectionCapWithin(1024, after.rlim_cur));
}

} // namespace
} // namespace orvane::http
