#include "services/net/ConnectivityService.h"

#include "support/FakeInterfaceMonitor.h"
#include "support/FakePcsc.h"
#include "support/LogCapture.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Pending;
using test::runTask;

// Name lookups as a test scripts them: after a delay in virtual time, an answer or a failure.
class FakeResolver final : public HostResolver {
public:
    explicit FakeResolver(std::shared_ptr<test::ManualScheduler> scheduler) : m_scheduler(std::move(scheduler)) {}

    Task<std::vector<QHostAddress>> lookup(QString host) override
    {
        asked.push_back(host.toStdString());
        if (delay > 0ms)
            co_await m_scheduler->sleep(delay);
        if (failure)
            std::rethrow_exception(failure);
        co_return std::vector<QHostAddress>(answer);
    }

    std::vector<QHostAddress> answer;
    std::exception_ptr failure;
    std::chrono::milliseconds delay{0};
    std::vector<std::string> asked;

private:
    std::shared_ptr<test::ManualScheduler> m_scheduler;
};

using LogLines = test::LogCapture;

class ConnectivityServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<ConnectivityService> make()
    {
        return std::make_shared<ConnectivityService>(resolver, scheduler, [this] {
            if (kindsFail)
                throw std::runtime_error("monitor gone");
            return kinds;
        });
    }

    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create();
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>(scheduler);
    InterfaceKinds kinds;
    bool kindsFail = false;
};

TEST_F(ConnectivityServiceTest, OnlineNeedsWifiMobileOrEthernet)
{
    using K = InterfaceKind;
    const std::vector<std::pair<InterfaceKinds, bool>> cases = {
        {{K::wifi}, true}, {{K::mobile}, true},     {{K::ethernet, K::vpn}, true},
        {{K::vpn}, false}, {{K::bluetooth}, false}, {{K::vpn, K::bluetooth, K::other}, false},
        {{}, false},
    };
    auto service = make();
    for (const auto& [active, online] : cases) {
        kinds = active;
        EXPECT_EQ(runTask(service->isOnline()), online) << active.size();
        EXPECT_EQ(runTask(service->hasLocalNetwork()), online) << active.size();
    }
}

TEST_F(ConnectivityServiceTest, MonitorFailureIsLoggedAndAnswersFalse)
{
    kindsFail = true;
    auto service = make();
    LogLines log;
    EXPECT_FALSE(runTask(service->isOnline()));
    EXPECT_FALSE(runTask(service->hasLocalNetwork()));
    EXPECT_THAT(log.lines(),
                ::testing::ElementsAre("Error checking connectivity: monitor gone",
                                       "Error checking local network connection: monitor gone"));
}

TEST_F(ConnectivityServiceTest, InterfaceKindFromTypeAndName)
{
    using T = QNetworkInterface;
    using K = InterfaceKind;
    struct Case {
        QNetworkInterface::InterfaceType type;
        const char* name;
        InterfaceKind kind;
    };
    const std::vector<Case> cases = {
        {T::Ethernet, "eth0", K::ethernet}, {T::Ethernet, "enp3s0", K::ethernet}, {T::Ethernet, "bnep0", K::bluetooth},
        {T::Ethernet, "tap0", K::vpn},      {T::Unknown, "tun0", K::vpn},         {T::Unknown, "wg0", K::vpn},
        {T::Virtual, "gre1", K::vpn},       {T::Wifi, "wlan0", K::wifi},          {T::Unknown, "wlp2s0", K::wifi},
        {T::Ppp, "ppp0", K::mobile},        {T::Unknown, "wwan0", K::mobile},     {T::Ethernet, "wwan1", K::mobile},
        {T::CanBus, "can0", K::other},      {T::Unknown, "dummy0", K::other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(interfaceKindOf(c.type, QString::fromLatin1(c.name)), c.kind) << c.name;
}

TEST_F(ConnectivityServiceTest, InternetProbeJudgesTheResolverAnswer)
{
    struct Case {
        const char* what;
        std::vector<QHostAddress> answer;
        std::exception_ptr failure;
        bool reachable;
        std::vector<std::string> logged;
    };
    const QHostAddress address(QStringLiteral("142.250.180.100"));
    const std::vector<Case> cases = {
        {"an address", {address}, nullptr, true, {}},
        {"an IPv6 address", {QHostAddress(QStringLiteral("2a00:1450:400d:80c::2004"))}, nullptr, true, {}},
        {"no address", {}, nullptr, false, {}},
        {"a null first address", {QHostAddress(), address}, nullptr, false, {}},
        {"host not found",
         {},
         std::make_exception_ptr(HostLookupError(QHostInfo::HostNotFound, "Host not found")),
         false,
         {}},
        {"network unreachable",
         {},
         std::make_exception_ptr(HostLookupError(QHostInfo::UnknownError, "Network unreachable")),
         false,
         {}},
        {"another failure",
         {},
         std::make_exception_ptr(std::runtime_error("resolver crashed")),
         false,
         {"Error checking internet connection: resolver crashed"}},
    };
    auto service = make();
    for (const Case& c : cases) {
        resolver->answer = c.answer;
        resolver->failure = c.failure;
        LogLines log;
        EXPECT_EQ(runTask(service->hasInternetAccess()), c.reachable) << c.what;
        EXPECT_EQ(log.lines(), c.logged) << c.what;
    }
    EXPECT_THAT(resolver->asked, ::testing::Each(std::string("www.google.com")));
}

TEST_F(ConnectivityServiceTest, TheProbeHostIsASetting)
{
    resolver->answer = {QHostAddress(QStringLiteral("127.0.0.1"))};
    const auto service = make();
    for (const char* setting : {"", "  ", "localhost"}) {
        qputenv(connectivity_text::kProbeHostVariable, setting);
        ASSERT_TRUE(runTask(service->hasInternetAccess())) << setting;
    }
    qunsetenv(connectivity_text::kProbeHostVariable);
    EXPECT_EQ(resolver->asked, (std::vector<std::string>{"www.google.com", "www.google.com", "localhost"}));
}

TEST_F(ConnectivityServiceTest, ResolverSilentForFiveSecondsMeansNoInternet)
{
    kinds = {InterfaceKind::wifi};
    resolver->answer = {QHostAddress(QStringLiteral("142.250.180.100"))};
    resolver->delay = 10s;
    auto service = make();
    LogLines log;
    Pending<bool> reachable(service->hasInternetAccess());
    scheduler->advance(4999ms);
    EXPECT_FALSE(reachable.done());
    scheduler->advance(1ms);
    ASSERT_TRUE(reachable.done());
    EXPECT_FALSE(reachable.get());
    EXPECT_TRUE(runTask(service->isOnline()));
    EXPECT_THAT(log.lines(),
                ::testing::ElementsAre("Error checking internet connection: Host lookup timed out after 5 seconds"));

    scheduler->advance(5s); // the late answer is dropped
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(scheduler->pendingTimers(), 0u);
}

TEST_F(ConnectivityServiceTest, AnswerWithinTheLimitCounts)
{
    resolver->answer = {QHostAddress(QStringLiteral("142.250.180.100"))};
    resolver->delay = 4s;
    auto service = make();
    Pending<bool> reachable(service->hasInternetAccess());
    scheduler->advance(4s);
    ASSERT_TRUE(reachable.done());
    EXPECT_TRUE(reachable.get());
    EXPECT_EQ(scheduler->pendingTimers(), 0u);
}

using FakeMonitor = test::FakeInterfaceMonitor;

class ConnectivityMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resolver->answer = {QHostAddress(QStringLiteral("142.250.180.100"))};
        monitor->kinds = {InterfaceKind::vpn};
        service = std::make_shared<ConnectivityService>(resolver, scheduler, monitor);
        kindsSubscription = service->connectivityChanges().subscribe(
            [this](const InterfaceKinds& kinds) { heardKinds.push_back(kinds); });
        onlineSubscription = service->onlineChanges().subscribe([this](bool online) { heardOnline.push_back(online); });
    }
    // The kernel reports, and the reports settle.
    void reportAndSettle()
    {
        monitor->report();
        scheduler->advance(kInterfaceSettle);
        scheduler->flush();
    }

    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create();
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>(scheduler);
    std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
    std::shared_ptr<ConnectivityService> service;
    std::vector<InterfaceKinds> heardKinds;
    std::vector<bool> heardOnline;
    Subscription kindsSubscription;
    Subscription onlineSubscription;
};

TEST_F(ConnectivityMonitorTest, ABurstOfReportsIsReadOnceAfterItSettlesAndTheChangedKindsComeInTheReportedOrder)
{
    using K = InterfaceKind;
    monitor->kinds = {K::ethernet, K::wifi};
    monitor->report();
    scheduler->advance(kInterfaceSettle - 1ms);
    monitor->report();
    monitor->report();
    scheduler->flush();
    EXPECT_TRUE(heardKinds.empty());
    EXPECT_TRUE(resolver->asked.empty());
    scheduler->advance(1ms);
    scheduler->flush();
    EXPECT_EQ(heardKinds, (std::vector<InterfaceKinds>{{K::ethernet, K::wifi}}));
    EXPECT_EQ(resolver->asked.size(), 1u);
    EXPECT_EQ(heardOnline, std::vector<bool>{true});
    EXPECT_EQ(scheduler->pendingTimers(), 0u);
}

TEST_F(ConnectivityMonitorTest, KindsArePublishedWhenTheyChangeAndTheOnlineFlagWhenTheProbeChangesIt)
{
    using K = InterfaceKind;
    struct Step {
        const char* what;
        InterfaceKinds kinds;
        bool internet;
        std::vector<InterfaceKinds> kindsHeard; // since the step before
        std::vector<bool> onlineHeard;
        std::size_t probes;
    };
    const std::vector<Step> steps = {
        {"the active kinds again: no change, and offline", {K::vpn}, true, {}, {false}, 0},
        {"ethernet comes", {K::vpn, K::ethernet}, true, {{K::vpn, K::ethernet}}, {true}, 1},
        {"an address changes, the probe agrees", {K::vpn, K::ethernet}, true, {}, {}, 1},
        {"the same kinds in another order", {K::ethernet, K::vpn}, true, {{K::ethernet, K::vpn}}, {}, 1},
        {"the internet goes, the link stays", {K::ethernet, K::vpn}, false, {}, {false}, 1},
        {"wifi comes with the internet",
         {K::ethernet, K::vpn, K::wifi},
         true,
         {{K::ethernet, K::vpn, K::wifi}},
         {true},
         1},
        {"only a VPN is left: offline without a probe", {K::vpn}, true, {{K::vpn}}, {false}, 0},
        {"nothing is left", {}, true, {{}}, {}, 0},
        {"satellite is no network kind", {K::satellite}, true, {{K::satellite}}, {}, 0},
    };
    for (const Step& step : steps) {
        monitor->kinds = step.kinds;
        resolver->failure = step.internet ? nullptr
                                          : std::make_exception_ptr(HostLookupError(QHostInfo::HostNotFound, "gone"));
        heardKinds.clear();
        heardOnline.clear();
        resolver->asked.clear();
        reportAndSettle();
        EXPECT_EQ(heardKinds, step.kindsHeard) << step.what;
        EXPECT_EQ(heardOnline, step.onlineHeard) << step.what;
        EXPECT_EQ(resolver->asked.size(), step.probes) << step.what;
    }
}

TEST_F(ConnectivityMonitorTest, ALateProbeAnswerGivesWayToTheReportAfterIt)
{
    monitor->kinds = {InterfaceKind::wifi};
    resolver->delay = 3s;
    reportAndSettle(); // probing
    monitor->kinds = {};
    reportAndSettle();
    EXPECT_EQ(heardOnline, std::vector<bool>{false});
    scheduler->advance(3s);
    scheduler->flush();
    EXPECT_EQ(heardOnline, std::vector<bool>{false});
    EXPECT_EQ(heardKinds, (std::vector<InterfaceKinds>{{InterfaceKind::wifi}, {}}));
}

TEST_F(ConnectivityMonitorTest, AFailedReadIsLoggedAndPublishesNothingAndTheServiceStopsWatchingWhenItGoes)
{
    monitor->fail = true;
    LogLines log;
    reportAndSettle();
    EXPECT_THAT(log.lines(), ::testing::ElementsAre("Error checking connectivity: monitor gone"));
    EXPECT_TRUE(heardKinds.empty());
    EXPECT_TRUE(heardOnline.empty());

    monitor->fail = false;
    monitor->kinds = {InterfaceKind::ethernet};
    monitor->report();
    EXPECT_EQ(scheduler->pendingTimers(), 1u);
    service.reset();
    EXPECT_FALSE(monitor->watched());
    EXPECT_EQ(scheduler->pendingTimers(), 0u);
    monitor->report();
    scheduler->advance(kInterfaceSettle);
    EXPECT_TRUE(resolver->asked.empty());
}

TEST_F(ConnectivityMonitorTest, DisposalStopsWatchingAndDropsTheSettlingRefreshAndAResumeCatchesUpOnTheChange)
{
    using K = InterfaceKind;
    monitor->kinds = {K::ethernet};
    monitor->report();
    ASSERT_EQ(scheduler->pendingTimers(), 1u);
    service->dispose();
    EXPECT_FALSE(monitor->watched());
    EXPECT_EQ(scheduler->pendingTimers(), 0u) << "no settle timer is left for the application's end";
    scheduler->advance(kInterfaceSettle);
    scheduler->flush();
    EXPECT_TRUE(heardKinds.empty());
    EXPECT_TRUE(resolver->asked.empty());

    // The process-wide instance is handed out again after a service restart.
    service->resume();
    EXPECT_TRUE(monitor->watched());
    scheduler->advance(kInterfaceSettle);
    scheduler->flush();
    EXPECT_EQ(heardKinds, (std::vector<InterfaceKinds>{{K::ethernet}})) << "the change while it was disposed";
    EXPECT_EQ(heardOnline, std::vector<bool>{true});
    service->resume(); // watching already: nothing more to read
    scheduler->advance(kInterfaceSettle);
    scheduler->flush();
    EXPECT_EQ(resolver->asked.size(), 1u);
}

TEST(SystemHostResolverTest, ResolvesLiteralsAndHostsFileNames)
{
    const auto literal = runTask(HostResolver::system()->lookup(QStringLiteral("127.0.0.1")));
    ASSERT_EQ(literal.size(), 1u);
    EXPECT_EQ(literal.front(), QHostAddress(QHostAddress::LocalHost));
    const auto local = runTask(HostResolver::system()->lookup(QStringLiteral("localhost")));
    EXPECT_FALSE(local.empty());
}

} // namespace
} // namespace orvane
