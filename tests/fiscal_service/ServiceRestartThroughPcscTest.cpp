// The operator's service restart on the program's own services, over pcscd with the
// simulated card, while POS clients keep sending over real sockets.
#include "app/CompositionRoot.h"
#include "async/Files.h"
#include "base/Json.h"
#include "card/CardReaderService.h"
#include "lifecycle/Initializer.h"
#include "lifecycle/SdcServiceManager.h"
#include "lifecycle/ServiceLifecycle.h"
#include "orvane/BuildSettings.h"
#include "services/env/EnvService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/time/TimeService.h"
#include "support/CardControl.h"
#include "support/FiscalRoad.h"
#include "support/RunTask.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

// The outcomes that carry no HTTP status are negative, so the one int that send() returns can hold
// either them or the three-digit code read from the reply.
constexpr int kRefused = -1; // no listener: the server is between its stop and its start
constexpr int kNoAnswer = -2;
constexpr int kTimedOut = -3;

// One request as the client saw it. requestId stays empty for status requests, status is an HTTP
// code or one of the negative constants above, and answer is the raw reply with its headers.
struct Exchange {
    std::string path;
    std::string requestId;
    int status = 0;
    std::string answer;
};

// One HTTP/1.0 request on a fresh connection, answered within 15 s or counted as timed out.
int send(const std::string& method, const std::string& path, const std::string& headers, const std::string& body,
         std::string& answer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return kRefused;
    // The limits belong to the socket, so a recv that waits 15 s without data returns -1 with
    // EAGAIN, which the loop below turns into kTimedOut instead of blocking the client thread.
    timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is kept as text in the build settings, so it is parsed to a number first and then
    // put into network byte order.
    address.sin_port = htons(static_cast<quint16>(QString::fromLatin1(build::kSdcPort).toUInt()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return kRefused;
    }
    // Content-Length counts the body's bytes and is 0 for a GET. The request goes out with
    // MSG_NOSIGNAL, because a server that closes early during its stop would otherwise kill the
    // test process with SIGPIPE.
    const std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers
        + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // An expired limit is told apart from the other endings. A close by the server (n is 0) or
        // another socket error leaves the loop, and the reply is then judged by what had arrived.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ::close(fd);
            return kTimedOut;
        }
        break;
    }
    ::close(fd);
    // In "HTTP/1.1 200 OK" the version and a space take indexes 0 to 8 and the code sits at 9 to
    // 11, so fewer than 12 characters cannot hold a status.
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12)
        return kNoAnswer;
    return std::stoi(answer.substr(9, 3));
}

// Tills that alternate a status request and an invoice until told to stop.
class PosClients {
public:
    // The thread works on this object's members, so stop() must join it before the object goes.
    // m_stop is not set back, so one object serves one run.
    void start()
    {
        m_thread = std::thread([this] {
            for (int n = 0; !m_stop; ++n) {
                Exchange e;
                // Even turns ask for the status and odd turns send an invoice, giving RESTART-1,
                // RESTART-3 and so on with prices 11, 13 and so on. The distinct request IDs let
                // the test look up each stored record by name.
                if (n % 2 == 0) {
                    e.path = "/api/v3/status";
                    e.status = send("GET", e.path, "", "", e.answer);
                } else {
                    e.path = "/api/v3/invoices";
                    e.requestId = "RESTART-" + std::to_string(n);
                    e.status = send("POST", e.path,
                                    "Content-Type: application/json\r\nRequestId: " + e.requestId + "\r\n",
                                    json::write(test::sampleSaleBody(10 + n)), e.answer);
                }
                {
                    // The lock covers just the append. The exchange itself runs outside it, so
                    // count() does not have to wait for a request that may take up to 15 s.
                    std::lock_guard lock(m_mutex);
                    m_log.push_back(e);
                }
                // A refused connection fails at once, so the longer pause keeps the gap between
                // stop and start from filling the log with refusals.
                std::this_thread::sleep_for(e.status == kRefused ? 50ms : 10ms);
            }
        });
    }
    // The join lets the request in progress finish and be logged, so the returned copy is
    // complete. A second call, or one without start(), finds nothing to join; TearDown relies on
    // that.
    std::vector<Exchange> stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    std::size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_log.size();
    }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // Guards m_log, which the client thread fills while the test thread reads its size.
    std::mutex m_mutex;
    std::vector<Exchange> m_log;
};

// Runs against the process-wide registry instead of objects of its own, so each test fills it in
// SetUp and shuts its services down in TearDown.
class ServiceRestartThroughPcscTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folders are redirected before any service is registered, so that the paths Qt works
        // out from these variables lie in the temporary directory and not in the user's home.
        ASSERT_TRUE(home.isValid());
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        fill(registry());
    }
    void TearDown() override
    {
        // The clients are joined before the services go, so no request is still under way during
        // the shutdown. The card's chunk size is set outside this process and would otherwise
        // carry over to the next test.
        clients.stop();
        test::runTask(shutdownServices(registry()));
        if (m_chunked)
            test::controlCard("chunk-size off");
    }

    // The program's registrations, with the clock taken as synchronised.
    void fill(ServiceRegistry& r)
    {
        registerServices(r);
        // Comes after registerServices so that this TimeService, fed by the fixture's FakeNtp, is
        // the registration made last for its type.
        r.registerLazy<TimeService>([this] {
            return std::make_shared<TimeService>(
                ntp, Scheduler::system(), Clock::system(), [] { return std::optional<std::string>(); },
                []() -> Task<std::shared_ptr<ErrorLogService>> { co_return std::shared_ptr<ErrorLogService>(); });
        });
    }

    static ServiceRegistry& registry() { return ServiceRegistry::instance(); }

    // Must name the same UID as the environment written by the test, since the stored records and
    // packages are counted below this folder.
    QString uidFolder() const
    {
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/ORVD/")
            + QString::fromStdString(test::fixtureEnvironmentFolder()) + QStringLiteral("/AB12CD34");
    }

    // Card read, PIN entered, server listening.
    void enterPinAndServe()
    {
        // The order matters: monitoring has to run for the card to be read, the PIN is entered
        // once the environment context exists, and the server starts last.
        auto reader = registry().get<CardReaderService>();
        test::runTask(reader->initialize());
        test::runTask(reader->startMonitoring());
        ASSERT_TRUE(test::waitUntil([] { return registry().get<EnvService>()->environmentContext() != nullptr; }, 20s))
            << "card not initialised";
        EXPECT_EQ(test::runTask(registry().get<Initializer>()->initializeWithPin("1234")), ResponseCode::allOK);
        test::runTask(startSdcService(registry().get<SdcServiceManager>()));
        ASSERT_TRUE(registry().get<SdcServiceManager>()->isRunning());
    }

    // The coroutine keeps references to both vectors, so they must outlive the returned task. A
    // failed restart reaches the caller as an exception as well as through onError.
    Task<> restart(std::vector<std::string>& progress, std::vector<std::string>& errors)
    {
        RestartCallbacks callbacks;
        callbacks.onProgress = [&progress](const std::string& text) { progress.push_back(text); };
        callbacks.onError = [&errors](const std::string& text) { errors.push_back(text); };
        // The restart empties the registry and needs it filled again. Passing fill() keeps the
        // fixture's clock in the new set of services, which the plain registrations would not.
        auto refill = [this](ServiceRegistry& r) { fill(r); };
        auto restarting = restartServices(registry(), refill, callbacks, *Scheduler::system());
        co_await restarting;
    }

    // A folder that does not exist lists no entries and so counts as 0.
    int filesIn(const char* folder) const
    {
        return static_cast<int>(
            QDir(uidFolder() + QLatin1Char('/') + QLatin1String(folder)).entryList({QStringLiteral("*.json")}).size());
    }

    // Declared first and so destroyed last: the directory is removed after the other members are
    // gone.
    QTemporaryDir home;
    std::shared_ptr<test::FakeNtp> ntp = std::make_shared<test::FakeNtp>();
    PosClients clients;
    bool m_chunked = false;
};

TEST_F(ServiceRestartThroughPcscTest, RestartWhilePosClientsSendLeavesEveryRequestAnsweredOrRefusedAndTheServerBack)
{
    test::writeRoadEnvironment(uidFolder(), "AB12CD34");
    enterPinAndServe();
    // Sign answers in three pieces, as from a T=0 card: the restart must not reset the card
    // between them.
    m_chunked = true;
    test::controlCard("chunk-size 200");
    // The card's counters need not start at zero, so the test later works with the difference to
    // this report.
    const std::optional<test::CardReport> cardBefore = test::cardReport();
    ASSERT_TRUE(cardBefore) << "the card did not report";
    clients.start();
    // Six exchanges are three status requests and three invoices, so the restart begins with
    // traffic already flowing.
    ASSERT_TRUE(test::waitUntil([this] { return clients.count() >= 6; }, 20s));

    std::vector<std::string> progress, errors;
    test::runTask(restart(progress, errors), 40s);
    EXPECT_THAT(progress,
                ::testing::ElementsAre(restart_text::kPreparing, restart_text::kShuttingDown, restart_text::kClearing,
                                       restart_text::kReinitializing, restart_text::kRestoring,
                                       restart_text::kCompleted));
    EXPECT_THAT(errors, ::testing::IsEmpty());
    EXPECT_TRUE(registry().get<SdcServiceManager>()->isRunning());

    // The restarted services read the card again; the PIN is asked for anew.
    ASSERT_TRUE(test::waitUntil([] { return registry().get<EnvService>()->environmentContext() != nullptr; }, 20s))
        << "card not read after the restart";
    EXPECT_EQ(test::runTask(registry().get<Initializer>()->initializeWithPin("1234")), ResponseCode::allOK);
    // Also serves as an index into the log: entries from here on were recorded after the PIN was
    // entered again, and the six awaited below include three invoices.
    const std::size_t before = clients.count();
    ASSERT_TRUE(test::waitUntil([&] { return clients.count() >= before + 6; }, 20s));
    const std::vector<Exchange> log = clients.stop();

    int signedAfter = 0;
    bool refusedDuring = false;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const Exchange& e = log[i];
        EXPECT_NE(e.status, kTimedOut) << e.path << " #" << i << " hung";
        EXPECT_NE(e.status, kNoAnswer) << e.path << " #" << i << " closed without an answer";
        // Anything but 200 counts, be it a refused connection or an HTTP error from a server
        // without its card.
        refusedDuring = refusedDuring || e.status != 200;
        if (e.path == "/api/v3/invoices" && e.status == 200) {
            // Every invoice a POS was told is signed is stored.
            EXPECT_TRUE(QFile::exists(uidFolder() + QStringLiteral("/response/") + QString::fromStdString(e.requestId)
                                      + QStringLiteral(".json")))
                << e.requestId;
            if (i >= before)
                ++signedAfter;
        }
    }
    std::string lastInvoiceAnswer;
    for (const Exchange& e : log)
        if (e.path == "/api/v3/invoices")
            lastInvoiceAnswer = e.answer;
    EXPECT_GT(signedAfter, 0) << "no invoice signed after the restart; the last answer: " << lastInvoiceAnswer;
    // Without this the test could pass although no request had fallen into the restart.
    EXPECT_TRUE(refusedDuring) << "the restart went by without any request seeing it";

    // Every signature the card counted is stored once, as record and package.
    const std::optional<test::CardReport> after = test::cardReport();
    ASSERT_TRUE(after) << "the card did not report";
    // If the card counted 12 signatures since the first report, exactly 12 records and 12 packages
    // must lie on disk; fewer means a lost invoice, more a duplicate.
    const test::CardReport counted = *after - *cardBefore;
    EXPECT_EQ(filesIn("response"), counted.totalCounter) << "records";
    EXPECT_EQ(filesIn("outbox"), counted.totalCounter) << "packages";
    EXPECT_EQ(counted.signedTwice, 0);
    EXPECT_EQ(counted.interleaved, 0);
}

TEST_F(ServiceRestartThroughPcscTest, ASecondRestartWhileOneRunsIsRefusedAtOnce)
{
    std::vector<std::string> progress, errors, secondProgress, secondErrors;
    // The second call can be refused only if the first is already under way, so the test relies on
    // the task beginning when restart() is called, before anything waits for it.
    auto first = restart(progress, errors);
    EXPECT_THROW(test::runTask(restart(secondProgress, secondErrors)), std::runtime_error);
    // The empty progress list shows that the refusal comes before the first step, so the running
    // restart is not disturbed.
    EXPECT_THAT(secondErrors,
                ::testing::ElementsAre(std::string(restart_text::kFailed) + restart_text::kAlreadyRunning));
    EXPECT_THAT(secondProgress, ::testing::IsEmpty());
    test::runTask(std::move(first), 40s);
    EXPECT_THAT(errors, ::testing::IsEmpty());
    EXPECT_EQ(progress.back(), restart_text::kCompleted);
    // Once it has ended, the next restart runs.
    progress.clear();
    // The list was cleared, so six entries are the steps of this run alone, the same six the first
    // test names.
    test::runTask(restart(progress, errors), 40s);
    EXPECT_EQ(progress.size(), 6u);
}

} // namespace
