// The token fetch as the program makes it: CardReaderService, the channel host, the
// dlopen-ed libveltra.so, pcscd with the simulated card and `openssl s_server` requiring a
// client certificate of the test card CA; beside it, invoices signed on the same card.
#include "app/CompositionRoot.h"
#include "card/CardReaderService.h"
#include "card/PluginChannel.h"
#include "fiscal_service/InvoiceService.h"
#include "lifecycle/Initializer.h"
#include "lifecycle/ServiceLifecycle.h"
#include "services/env/EnvService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/time/TimeService.h"
#include "support/CardControl.h"
#include "support/FakePcsc.h"
#include "support/FiscalRoad.h"
#include "support/RunTask.h"
#include "support/TlsPeerSuite.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>

using namespace orvane;
using namespace std::chrono_literals;
using namespace orvane::test::tls_peer;
using ::testing::HasSubstr;

namespace {

const std::string kPin = "1234";
const std::string kToken = R"({"token":"abc.def","expiresAt":"2030-01-01T00:00:00Z"})";

// Each test gets a fresh home folder, a card that has been read and an entered PIN; fetches and
// signings then run as pending tasks over the same reader service. The registry is reached through
// a single instance, so SetUp registers the services again for each test and TearDown shuts them
// down.
class TokenFetchThroughPluginTest : public test::TlsPeerSuite {
protected:
    static void SetUpTestSuite()
    {
        // The served file is a whole HTTP answer, status line and headers included. Its
        // Content-Length is computed from kToken, so the token can be changed without touching it.
        writeFile(makeFolder("orvane-token-it") / "token",
                  httpFile("HTTP/1.1 200 OK", "Content-Length: " + std::to_string(kToken.size()) + "\r\n", kToken));
    }

    void SetUp() override
    {
        TlsPeerSuite::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so this one
        // has to check and leave by itself.
        if (setUpStopped())
            return;
        const char* control = std::getenv("ORVANE_CARD_CONTROL");
        ASSERT_NE(control, nullptr) << "run through ctest: the card fixture is needed";
        // The card CA lies in the same folder as the control path. The server gets it in order to
        // check the client certificate that the card presents.
        cardCa = fs::path(control).parent_path() / "card-ca.pem";
        ::unsetenv("VELTRA_TIMEOUT_MS");
        ASSERT_TRUE(home.isValid());
        // Each variable gets its own subfolder of the temporary home. This has to precede the
        // services and startReady, which ask QStandardPaths for the data folder and would
        // otherwise use the real user's.
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // No internet for the background TaxCore services: their token renewal would use the
        // card beside the fetches and the tries these tests read.
        qputenv("ORVANE_PROBE_HOST", "orvane.invalid");
        registerServices(registry());
        // Registered after registerServices and before a service is fetched here, so that time
        // comes from the fake NTP source. The lambda captures the fixture and reads ntp only when
        // the service is first built.
        registry().registerLazy<TimeService>([this] {
            return std::make_shared<TimeService>(
                ntp, Scheduler::system(), Clock::system(), [] { return std::optional<std::string>(); },
                []() -> Task<std::shared_ptr<ErrorLogService>> { co_return std::shared_ptr<ErrorLogService>(); });
        });
        ASSERT_TRUE(plugin->isLoaded()) << plugin->loadError();
        reader = registry().get<CardReaderService>();
        // The plug-in has to be in place before startReady begins monitoring and the tests fetch
        // tokens through this reader.
        reader->setPluginChannel(plugin);
        startReady();
    }
    void TearDown() override
    {
        test::runTask(shutdownServices(registry()));
        // A background token renewal may still be on the plug-in's thread.
        plugin->waitUntilIdle(40s);
        qunsetenv("ORVANE_PROBE_HOST");
    }

    static ServiceRegistry& registry() { return ServiceRegistry::instance(); }

    // The card read, its environment in its folder and the PIN entered: ready to sign.
    void startReady()
    {
        // The environment is written before monitoring starts, so it is already on disk when the
        // card is read. The last folder and the second argument name the same card and have to
        // agree.
        test::writeRoadEnvironment(
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/ORVD/")
                + QString::fromStdString(test::fixtureEnvironmentFolder()) + QStringLiteral("/AB12CD34"),
            "AB12CD34");
        test::runTask(reader->startMonitoring());
        auto env = registry().get<EnvService>();
        // The context appears in the background after the card is read, hence the wait. A failure
        // here returns only from startReady, but being fatal during SetUp it still keeps the test
        // body from running.
        ASSERT_TRUE(test::waitUntil([&] { return env->environmentContext() != nullptr; }, 20s)) << "card not read";
        EXPECT_EQ(test::runTask(registry().get<Initializer>()->initializeWithPin(kPin)), ResponseCode::allOK);
    }

    std::unique_ptr<SServer> server() const { return serve("server", cardCa); }
    // Takes the URL first so that the PIN can default to the right one; fetchToken takes the two
    // the other way round.
    test::Pending<std::string> fetch(const std::string& url, const std::string& pin = kPin)
    {
        return test::Pending<std::string>(reader->fetchToken(pin, url));
    }
    test::Pending<InvoiceResult> sign(double price, std::string requestId)
    {
        // fiscalize keeps references to its request and its id while it runs.
        const auto& [request, id] = signings.emplace_back(
            InvoiceRequest::parse(test::sampleSaleBody(price), PosProtocol::v3), std::move(requestId));
        return test::Pending<InvoiceResult>(registry().get<InvoiceService>()->fiscalize(request, id));
    }
    static std::string failureOf(test::Pending<std::string>& fetching)
    {
        // Not an ASSERT, which needs a function returning void. The text returned when nothing was
        // thrown makes the caller's comparison fail with a readable message.
        EXPECT_TRUE(fetching.wait(40s));
        try {
            fetching.get();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }

    fs::path cardCa;
    QTemporaryDir home;
    std::shared_ptr<test::FakeNtp> ntp = std::make_shared<test::FakeNtp>();
    // Loaded while the fixture is constructed, thus before SetUp; a load failure shows up in the
    // isLoaded check there.
    std::shared_ptr<PluginChannel> plugin = PluginChannel::load({VELTRA_LIBRARY_PATH});
    std::shared_ptr<CardReaderService> reader;
    // A deque because emplace_back leaves references to its existing elements valid. In a vector,
    // the third signing could move the first two while their tasks still refer to them.
    std::deque<std::pair<InvoiceRequest, std::string>> signings;
};

TEST_F(TokenFetchThroughPluginTest, TheTokenBodyArrivesAndAWrongPinCostsTheCardOneTry)
{
    const auto tls = server();
    auto fetched = fetch(tls->url("127.0.0.1", "token"));
    ASSERT_TRUE(fetched.wait(40s));
    EXPECT_EQ(fetched.get(), kToken);

    const int before = cardTriesLeft();
    // The wrong PIN below uses up one try, so at least two must be left or the card would end with
    // none.
    ASSERT_GT(before, 1);
    auto wrong = fetch(tls->url("127.0.0.1", "token"), "9999");
    EXPECT_EQ(failureOf(wrong), "Failed to fetch token: PIN verification failed: PIN verification failed");
    EXPECT_EQ(cardTriesLeft(), before - 1);
    auto right = fetch(tls->url("127.0.0.1", "token"));
    ASSERT_TRUE(right.wait(40s));
    EXPECT_EQ(right.get(), kToken);
    EXPECT_EQ(cardTriesLeft(), before) << "the right PIN restores the tries";
}

// Started together: the fetch holds the card lock, so the plug-in's PKI-applet commands
// never fall between the select, verification and sign command of an invoice.
TEST_F(TokenFetchThroughPluginTest, SigningsAndFetchesStartedTogetherAllSucceed)
{
    const auto tls = server();
    std::vector<test::Pending<std::string>> fetches;
    std::vector<test::Pending<InvoiceResult>> invoices;
    for (int i = 0; i < 3; ++i) {
        fetches.push_back(fetch(tls->url("127.0.0.1", "token")));
        // The prices are 100, 101 and 102 and each request has its own id, so the three are
        // separate invoices.
        invoices.push_back(sign(100 + i, "together-" + std::to_string(i)));
    }
    // Every one ends before any is looked at, so none outlives the test.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(fetches[i].wait(60s) && invoices[i].wait(60s)) << i;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fetches[i].get(), kToken) << i;
        EXPECT_FALSE(invoices[i].get().signature.empty()) << i;
    }
}

TEST_F(TokenFetchThroughPluginTest, AServerThatNeverAnswersTimesOutWithinTheBoundWhileAnInvoiceSigns)
{
    ::setenv("VELTRA_TIMEOUT_MS", "1500", 1);
    const SilentServer silent;
    QElapsedTimer timer;
    // Started before the fetch, so the elapsed time covers the whole of it. The plug-in was loaded
    // before the variable was set, so the 1500 ms in the message shows that it is read after
    // loading.
    timer.start();
    auto fetching = fetch(silent.url());
    auto signing = sign(42, "beside-a-hung-server");
    EXPECT_EQ(failureOf(fetching), "Failed to fetch token: TLS handshake timed out after 1500 ms");
    EXPECT_LT(timer.elapsed(), pluginReplyBound().count());
    // If this stops the test, the timeout variable stays set; SetUp clears it before the next
    // test.
    ASSERT_TRUE(signing.wait(40s));
    EXPECT_FALSE(signing.get().signature.empty());
    ::unsetenv("VELTRA_TIMEOUT_MS");
}

TEST_F(TokenFetchThroughPluginTest, ASecondFetchWorksAfterPcscdRestarted)
{
    const auto tls = server();
    // Makes the plug-in work with the first pcscd, so the second fetch has to succeed in the same
    // process and with the same loaded library after that daemon was killed and another one
    // started.
    auto first = fetch(tls->url("127.0.0.1", "token"));
    ASSERT_TRUE(first.wait(40s));
    EXPECT_EQ(first.get(), kToken);
    ASSERT_EQ(test::runCardFixture("pcscd-stop", "KILL"), 0);
    const int started = test::runCardFixture("pcscd-start");
    ASSERT_EQ(started, 0);
    auto second = fetch(tls->url("127.0.0.1", "token"));
    ASSERT_TRUE(second.wait(40s));
    EXPECT_EQ(second.get(), kToken);
}

} // namespace
