// The address the E-SDC shows for its local server, in a network namespace of the test's
// own (the test registration starts it in one) whose addresses the test sets.
#include "server/SdcServer.h"

#include "support/ManualScheduler.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace orvane {
namespace {

bool ip(const std::string& arguments)
{
    return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(ServerAddressTest, FirstIPv4AddressThatIsNeitherLoopbackNorLinkLocalIsShown)
{
    if (!std::getenv("ORVANE_OWN_NETWORK"))
        GTEST_SKIP() << "run through ctest: the test changes the addresses of its network namespace";
    if (!ip("link show lo"))
        GTEST_SKIP() << "ip is not installed";
    // Loopback alone, then a link-local address: neither is one a POS could reach.
    EXPECT_EQ(SdcServer::getLocalIpAddress(), "Unknown");
    ASSERT_TRUE(ip("addr add 169.254.7.7/16 dev lo")) << "not in a network namespace of the test's own";
    EXPECT_EQ(SdcServer::getLocalIpAddress(), "Unknown");
    ASSERT_TRUE(ip("addr add 10.9.8.7/24 dev lo"));
    EXPECT_EQ(SdcServer::getLocalIpAddress(), "10.9.8.7");

    auto scheduler = test::ManualScheduler::create();
    auto handlers = [] {
        return http::Handler([](const http::Request&) -> Task<http::Response> { co_return http::Response(); });
    };
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress(QHostAddress::AnyIPv4), 0));
    const std::string port = std::to_string(probe.serverPort());
    probe.close();
    SdcServer server(handlers, scheduler, port);
    EXPECT_THROW(
        {
            try {
                (void)server.getServerUrl();
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "Server not started");
                throw;
            }
        },
        std::logic_error);
    server.start();
    ASSERT_TRUE(server.isRunning());
    EXPECT_EQ(server.getServerUrl(), "http://10.9.8.7:" + port);
    server.stop();
    ASSERT_TRUE(ip("addr del 10.9.8.7/24 dev lo"));
    ASSERT_TRUE(ip("addr del 169.254.7.7/16 dev lo"));
}

} // namespace
} // namespace orvane
