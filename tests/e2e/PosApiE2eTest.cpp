#include "ProgramRun.h"

#include <csignal>

using namespace orvane;

namespace {

using namespace orvane::test;

class PosApiE2eTest : public ProgramRun {};

} // namespace

TEST_F(PosApiE2eTest, PosSignsV3AndV4AndReadsThemBackAsStoredThenTheProgramStopsOnSigterm)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    startProgram();

    // The server starts once the card is read.
    const Answer status = poll([&] { return request("GET", "/api/v3/status"); }, [](const Answer&) { return false; });
    ASSERT_EQ(status.status, 200) << status.body << programOutput();
    EXPECT_TRUE(status.json().is_object()) << status.body;

    const Answer pin = request("POST", "/api/v3/pin", json::write(Json{{"pin", kProgramPin}}));
    ASSERT_EQ(pin.status, 200) << pin.body << programOutput();
    EXPECT_EQ(pin.json(), Json("0100")) << pin.body;

    const Answer v3 = sign(PosProtocol::v3, 99.99, "pos-e2e-v3");
    ASSERT_EQ(v3.status, 200) << v3.body << programOutput();
    const Answer v4 = sign(PosProtocol::v4, 120, "pos-e2e-v4");
    ASSERT_EQ(v4.status, 200) << v4.body << programOutput();
    EXPECT_EQ(v4.json()["totalCounter"], v3.json()["totalCounter"].get<int>() + 1);

    const Json storedV3 = storedRecord("pos-e2e-v3");
    const Json storedV4 = storedRecord("pos-e2e-v4");
    ASSERT_TRUE(storedV3.contains("result") && storedV4.contains("result"));
    EXPECT_EQ(comparable(v3.json()), comparable(storedV3["result"]));
    EXPECT_EQ(comparable(v4.json()), comparable(storedV4["result"]));

    const Answer last = request("GET", "/api/v3/invoices/last");
    ASSERT_EQ(last.status, 200) << last.body;
    Json lastBody = last.json();
    Json expectedLast = storedV4;
    lastBody["result"] = comparable(lastBody["result"]);
    expectedLast["result"] = comparable(expectedLast["result"]);
    EXPECT_EQ(lastBody, expectedLast);

    const Answer byId = request("GET", "/api/v3/invoices/pos-e2e-v3");
    ASSERT_EQ(byId.status, 200) << byId.body;
    EXPECT_EQ(comparable(byId.json()), comparable(storedV3["result"]));
    EXPECT_EQ(request("GET", "/api/v3/invoices/pos-e2e-none").status, 404);

    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(15000)) << programOutput();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << programOutput();
}
