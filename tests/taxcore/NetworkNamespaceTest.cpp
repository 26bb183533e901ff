// The connectivity service and the outbox pass against the kernel's own interface reports:
// the program runs in a network namespace of its own, where links of veth pairs go up and
// down; their other ends sit in a second namespace with a DNS server, so the internet probe
// is answered only while a link carries it. Needs root (as CI runs); skipped where
// namespaces may not be made.

#include "services/net/ConnectivityService.h"
#include "services/net/NetlinkInterfaceMonitor.h"
#include "support/LogCapture.h"
#include "support/PeerNamespace.h"
#include "support/RunTask.h"
#include "support/Wait.h"
#include "taxcore/OutboxSyncService.h"
#include "taxcore/SyncFixture.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;
using test::runTask;

// How long a change of the links may take to be heard.
constexpr std::chrono::milliseconds kHeardWithin = 20s;

// A process with threads cannot take a mount namespace, so the whole program takes its
// network and mount namespaces before main, while it has one thread. Nothing it mounts or
// configures reaches the machine: both namespaces end with the process.
const std::string kNamespaceRefusal = [] {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNET | CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    return std::string();
}();

constexpr const char* kProbeHost = "probe.orvane.test";
constexpr std::array<std::uint8_t, 4> kPeerAddress{192, 0, 2, 2};

// Runs a command to its end; its output on failure.
::testing::AssertionResult run(const QStringList& command)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.front(), command.mid(1));
    if (!process.waitForFinished(20'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return ::testing::AssertionFailure() << command.join(QLatin1Char(' ')).toStdString() << ": "
                                             << process.readAll().toStdString() << process.errorString().toStdString();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ip(const QString& arguments)
{
    return run(QStringList{QStringLiteral("ip")} + arguments.split(QLatin1Char(' ')));
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

// Once per program: loopback up, and the resolver of this namespace sent to the peer's DNS
// server by files bound over the machine's (in this mount namespace only).
std::string prepareNamespace()
{
    static const std::string failure = []() -> std::string {
        static QTemporaryDir folder;
        if (!folder.isValid())
            return "no temporary folder";
        const std::pair<const char*, QByteArray> files[] = {
            {"/etc/resolv.conf", QByteArrayLiteral("nameserver 192.0.2.2\noptions timeout:2 attempts:1\n")},
            {"/etc/nsswitch.conf", QByteArrayLiteral("hosts: files dns\n")},
        };
        for (const auto& [target, content] : files) {
            const QString source = folder.filePath(QFileInfo(QString::fromLatin1(target)).fileName());
            QFile file(source);
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
                return "cannot write " + source.toStdString();
            file.close();
            if (::mount(source.toLocal8Bit().constData(), target, nullptr, MS_BIND, nullptr) != 0)
                return std::string("mount --bind over ") + target + ": " + std::strerror(errno);
        }
        const auto up = ip(QStringLiteral("link set lo up"));
        return up ? std::string() : std::string(up.message());
    }();
    return failure;
}

class NetworkNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kNamespaceRefusal.empty())
            GTEST_SKIP() << "Network namespaces are not permitted here (" << kNamespaceRefusal
                         << "); run this test as root";
        const std::string failure = prepareNamespace();
        ASSERT_TRUE(failure.empty()) << failure;
        ASSERT_TRUE(peer.failure().empty()) << peer.failure();
        qputenv(connectivity_text::kProbeHostVariable, kProbeHost);
    }
    void TearDown() override
    {
        qunsetenv(connectivity_text::kProbeHostVariable);
        for (const QString& link : links)
            ip(QStringLiteral("link delete ") + link);
    }

    // A veth pair: `name` here, holding `address` and down; its other end in the peer's
    // namespace, holding `peerAddress` and up.
    void addLink(const QString& name, const QString& address, const QString& peerAddress)
    {
        const QString peerEnd = QStringLiteral("p-") + name;
        ASSERT_TRUE(ip(QStringLiteral("link add %1 type veth peer name %2").arg(name, peerEnd)));
        links << name;
        ASSERT_TRUE(ip(QStringLiteral("link set %1 netns %2").arg(peerEnd, QString::fromStdString(peer.netnsPath()))));
        ASSERT_TRUE(inPeer(QStringLiteral("link set lo up")));
        ASSERT_TRUE(inPeer(QStringLiteral("addr add %1/24 dev %2").arg(peerAddress, peerEnd)));
        ASSERT_TRUE(inPeer(QStringLiteral("link set %1 up").arg(peerEnd)));
        ASSERT_TRUE(ip(QStringLiteral("addr add %1/24 dev %2").arg(address, name)));
    }
    ::testing::AssertionResult inPeer(const QString& arguments)
    {
        return run(QStringList{QStringLiteral("nsenter"),
                               QStringLiteral("--net=") + QString::fromStdString(peer.netnsPath()),
                               QStringLiteral("ip")}
                   + arguments.split(QLatin1Char(' ')));
    }

    std::shared_ptr<ConnectivityService> makeService()
    {
        return std::make_shared<ConnectivityService>(HostResolver::system(), Scheduler::system(),
                                                     std::make_shared<NetlinkInterfaceMonitor>());
    }

    test::PeerNamespace peer{kPeerAddress};
    QStringList links;
};

TEST_F(NetworkNamespaceTest, TheKindsAndTheOnlineFlagFollowALinkSetUpAndDown)
{
    addLink(QStringLiteral("eth0"), QStringLiteral("192.0.2.1"), QStringLiteral("192.0.2.2"));
    auto service = makeService();
    std::vector<InterfaceKinds> kinds;
    std::vector<bool> online;
    Subscription kindsHeard = service->connectivityChanges().subscribe(
        [&](const InterfaceKinds& k) { kinds.push_back(k); });
    Subscription onlineHeard = service->onlineChanges().subscribe([&](bool o) { online.push_back(o); });
    EXPECT_TRUE(service->activeKinds().empty());
    EXPECT_FALSE(runTask(service->hasInternetAccess())); // no route to the peer's DNS server

    const InterfaceKinds ethernet{InterfaceKind::ethernet};
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(ip(QStringLiteral("link set eth0 up")));
        ASSERT_TRUE(pumpUntil([&] { return !online.empty() && online.back(); }, kHeardWithin)) << "round " << round;
        ASSERT_TRUE(ip(QStringLiteral("link set eth0 down")));
        ASSERT_TRUE(pumpUntil([&] { return !online.back(); }, kHeardWithin)) << "round " << round;
        // Asked anew, not answered from an earlier lookup.
        EXPECT_FALSE(runTask(service->hasInternetAccess())) << "round " << round;
    }
    EXPECT_EQ(kinds, (std::vector<InterfaceKinds>{ethernet, {}, ethernet, {}}));
    EXPECT_EQ(online, (std::vector<bool>{true, false, true, false}));
    EXPECT_GE(peer.queriesAnswered(), 2);
    EXPECT_FALSE(runTask(service->isOnline()));
}

TEST_F(NetworkNamespaceTest, KindsComeInTheOrderTheKernelListsTheInterfaces)
{
    // A link named as a modem's is mobile; created after the Ethernet one, it comes after it,
    // although mobile stands before Ethernet among the kinds.
    addLink(QStringLiteral("eth1"), QStringLiteral("192.0.2.1"), QStringLiteral("192.0.2.2"));
    addLink(QStringLiteral("wwan0"), QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.2"));
    auto service = makeService();
    std::vector<InterfaceKinds> kinds;
    Subscription kindsHeard = service->connectivityChanges().subscribe(
        [&](const InterfaceKinds& k) { kinds.push_back(k); });
    ASSERT_TRUE(ip(QStringLiteral("link set wwan0 up")));
    ASSERT_TRUE(ip(QStringLiteral("link set eth1 up")));
    const InterfaceKinds expected{InterfaceKind::ethernet, InterfaceKind::mobile};
    EXPECT_TRUE(pumpUntil([&] { return !kinds.empty() && kinds.back() == expected; }, kHeardWithin))
        << (kinds.empty() ? 0 : kinds.back().size());
    EXPECT_EQ(service->activeKinds(), expected);
}

TEST_F(NetworkNamespaceTest, TheOutboxIsSyncedEachTimeTheNetworkReturns)
{
    addLink(QStringLiteral("eth2"), QStringLiteral("192.0.2.1"), QStringLiteral("192.0.2.2"));
    auto connectivity = makeService();
    // The service's timers run on virtual time that never moves: only the network starts a
    // pass after the first one.
    test::TaxCoreBench bench;
    bench.readyCard();
    bench.taxCore->storedToken = AuthToken{"token", "2099-01-01T00:00:00"};
    OutboxSyncService::Collaborators c;
    c.taxCore = [&bench] { return std::static_pointer_cast<TaxCoreApi>(bench.taxCore); };
    c.env = [&bench] { return bench.env; };
    c.secureElement = [&bench] { return bench.secureElement; };
    c.connectivity = [connectivity] { return connectivity; };
    c.appState = [&bench] { return bench.state; };
    c.errorLog = bench.errorLogSource();
    c.auditCheck = []() -> Task<> { co_return; };
    c.scheduler = bench.scheduler;
    auto service = OutboxSyncService::create(std::move(c));
    std::vector<InterfaceKinds> kinds;
    test::LogCapture log;
    runTask(service->start());
    bench.settle();
    EXPECT_TRUE(log.contains(std::string(outbox_sync_text::kInitialConnectivity) + "offline"));
    EXPECT_TRUE(bench.taxCore->submitted.empty());
    Subscription kindsHeard = connectivity->connectivityChanges().subscribe(
        [&](const InterfaceKinds& k) { kinds.push_back(k); });

    for (int counter = 1; counter <= 2; ++counter) {
        const AuditPackage package = bench.putInOutbox(counter);
        ASSERT_TRUE(ip(QStringLiteral("link set eth2 up")));
        EXPECT_TRUE(pumpUntil(
            [&] {
            bench.scheduler->flush();
            return bench.taxCore->submitted.size() == std::size_t(counter)
                && !bench.env->hasOutboxPackage(package.invoiceNumber);
            },
            kHeardWithin))
            << "package " << counter << "\n"
            << joined(log.lines());
        ASSERT_TRUE(ip(QStringLiteral("link set eth2 down")));
        // Heard here, heard by the outbox service in the same delivery.
        ASSERT_TRUE(pumpUntil([&] { return !kinds.empty() && kinds.back().empty(); }, kHeardWithin));
    }
    EXPECT_EQ(bench.taxCore->submitted,
              (std::vector<std::string>{test::TaxCoreBench::invoiceNumber(1), test::TaxCoreBench::invoiceNumber(2)}));
    service->dispose();
    bench.settle();
}

} // namespace
} // namespace orvane
