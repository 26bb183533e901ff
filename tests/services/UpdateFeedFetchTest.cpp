/*
 * Fetches the update feed over real HTTP from a loopback server, while the time limit of the fetch
 * runs on virtual time. FeedServer collects the request bytes, then sends its prepared answer or
 * stays silent. The tests go through UpdateService to see what a good feed, an error status and a
 * silent server turn into. Network events need the event loop to run and the limit needs the
 * scheduler to advance, so the time-out test has to do both in turn.
 */
#include "services/update/UpdateService.h"

#include "services/update/Appcast.h"
#include "support/LogCapture.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"
#include "support/Wait.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;

// A loopback HTTP server that answers every request with one prepared answer, or, when
// silent, reads the request and never answers.
class FeedServer {
public:
    explicit FeedServer(QByteArray answer, bool silent = false) : m_answer(std::move(answer)), m_silent(silent)
    {
        // Port 0 lets the system choose a free port, which url() puts into the address.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                m_sockets.push_back(socket);
                // Counts closed connections whichever side ended them. With a silent server it can
                // only be the client.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this] { ++closed; });
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    received += socket->readAll();
                    // A request may arrive in pieces. The blank line ends its headers, and a GET
                    // has no body to wait for.
                    if (!received.contains("\r\n\r\n") || m_silent)
                        return;
                    socket->write(m_answer);
                    // Closes after the pending bytes are written, so the answer is not cut off.
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QString url(const char* path = "/appcast.xml") const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(QLatin1String(path));
    }
    QByteArray received;
    int closed = 0;

private:
    QTcpServer m_server;
    QByteArray m_answer;
    bool m_silent;
    std::vector<QPointer<QTcpSocket>> m_sockets;
};

// The length is the size of the body in bytes, and the close header matches the server, which
// disconnects after its answer.
QByteArray httpAnswer(const char* status, const std::string& body)
{
    return QByteArray("HTTP/1.1 ") + status + "\r\nContent-Type: application/xml\r\nContent-Length: "
        + QByteArray::number(static_cast<qsizetype>(body.size())) + "\r\nConnection: close\r\n\r\n"
        + QByteArray::fromStdString(body);
}

// The sparkle prefix is bound to the namespace constant of the appcast code, so the feed follows
// that constant if it changes.
const std::string kFeed = std::string(R"(<?xml version="1.0"?><rss xmlns:sparkle=")") + appcast_text::kSparkleNamespace
    + R"("><channel><item><enclosure url="https://example.org/o.deb" sparkle:version="3.2.0+1"/></item></channel></rss>)";

class UpdateFeedFetchTest : public ::testing::Test {
protected:
    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create();
    // The 15 s pass only when a test advances the scheduler, so a slow machine cannot trigger the
    // time-out.
    std::shared_ptr<HttpFeedFetcher> fetcher = std::make_shared<HttpFeedFetcher>(scheduler, 15s);
};

TEST_F(UpdateFeedFetchTest, FeedIsFetchedWithAGetAndTheNewerItemFound)
{
    FeedServer server(httpAnswer("200 OK", kFeed));
    auto service = std::make_shared<UpdateService>(server.url(), fetcher, [] {
        return UpdateService::RunningVersion{"3.0.0", "4"};
    });
    const auto update = test::runTask(service->checkMandatoryUpdate(true));
    // Version and build are joined with a plus sign, so "3.0.0" and "4" become "3.0.0+4".
    EXPECT_EQ(update, (PendingUpdate{"3.0.0+4", "3.2.0+1"}));
    EXPECT_TRUE(server.received.startsWith("GET /appcast.xml HTTP/1.1\r\n")) << server.received.toStdString();
    EXPECT_EQ(scheduler->pendingTimers(), 0u) << "the bound is cancelled once the answer is there";
}

TEST_F(UpdateFeedFetchTest, ErrorStatusFailsTheFetch)
{
    FeedServer server(httpAnswer("404 Not Found", "gone"));
    // The fetcher itself throws. The service below turns the same failure into a log line and no
    // update.
    EXPECT_THROW(test::runTask(fetcher->fetch(server.url())), std::runtime_error);
    auto service = std::make_shared<UpdateService>(server.url(), fetcher, [] {
        return UpdateService::RunningVersion{"3.0.0", "4"};
    });
    test::LogCapture logs;
    EXPECT_EQ(test::runTask(service->checkForUpdate()), std::nullopt);
    EXPECT_TRUE(logs.contains(std::string(update_text::kCheckFailed) + update_text::kFeedFailed));
}

// A server that takes the request and never answers: the fetch gives up at its bound on
// virtual time, aborts the request, and the check answers none.
TEST_F(UpdateFeedFetchTest, SilentServerIsGivenUpAtTheBound)
{
    FeedServer server("", true);
    auto service = std::make_shared<UpdateService>(server.url(), fetcher, [] {
        return UpdateService::RunningVersion{"3.0.0", "4"};
    });
    test::LogCapture logs;
    bool done = false;
    // Starts with a made-up update, so an empty result at the end proves that the check assigned
    // it.
    std::optional<PendingUpdate> result{PendingUpdate{"x", "y"}};
    // The lambda has a name because its captures live in it, not in the coroutine frame. It has to
    // outlast the coroutine, which is suspended for most of the test.
    auto run = [&]() -> Task<> {
        auto checking = service->checkForUpdate();
        result = co_await checking;
        done = true;
    };
    auto running = run();
    // The request has to reach the server before virtual time moves, otherwise the time-out would
    // hit a fetch that is still connecting.
    ASSERT_TRUE(pumpUntil([&] { return server.received.contains("\r\n\r\n"); }));
    // 14.9 s leave 100 ms to the limit. The real 100 ms of event processing afterwards give a
    // fetch that ended too early the chance to show it, and the next step reaches exactly 15 s.
    scheduler->advance(14900ms);
    test::processEventsFor(100ms);
    EXPECT_FALSE(done) << "given up before the bound";
    scheduler->advance(100ms);
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    EXPECT_EQ(result, std::nullopt);
    EXPECT_TRUE(logs.contains(std::string(update_text::kCheckFailed) + update_text::kFeedTimedOut + "15 s"));
    EXPECT_TRUE(pumpUntil([&] { return server.closed == 1; })) << "the request is aborted, not left open";
}

} // namespace
} // namespace orvane
