/*
 * Runs the program against a simulated card and checks the v3 and v4 interfaces from the
 * register's side. The first test signs one invoice through each, compares the answers with the
 * records on disk and with the read-back requests, and ends with an orderly stop. The second takes
 * the card service away and brings it back, following the change through the status codes. Both
 * enter the PIN before signing and use consecutive counters to show that nothing else was signed
 * in between.
 */
#include "ProgramRun.h"

#include <clocale>
#include <csignal>
#include <cstdlib>

using namespace orvane;

namespace {

using namespace orvane::test;

class PosApiE2eTest : public ProgramRun {};

} // namespace

TEST_F(PosApiE2eTest, PosSignsV3AndV4AndReadsThemBackAsStoredThenTheProgramStopsOnSigterm)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    // Run under a shop's locale (as the test command does once), that locale is in force.
    if (const char* wanted = std::getenv("LC_ALL"); wanted && *wanted) {
        // With a null locale setlocale() only reports the one in force, and a locale that could
        // not be set leaves another name here. The program inherits LC_ALL through
        // programEnvironment(), so it handles prices such as 99.99 under the same locale.
        ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), wanted) << "not installed: run scripts/install-deps";
    }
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
    // Holds only because v3 is signed first; both interfaces draw on one counter.
    EXPECT_EQ(v4.json()["totalCounter"], v3.json()["totalCounter"].get<int>() + 1);

    const Json storedV3 = storedRecord("pos-e2e-v3");
    const Json storedV4 = storedRecord("pos-e2e-v4");
    // storedRecord() returns null when the file is missing or unreadable, and the const records
    // may be indexed below only if the key exists.
    ASSERT_TRUE(storedV3.contains("result") && storedV4.contains("result"));
    EXPECT_EQ(comparable(v3.json()), comparable(storedV3["result"]));
    EXPECT_EQ(comparable(v4.json()), comparable(storedV4["result"]));

    const Answer last = request("GET", "/api/v3/invoices/last");
    ASSERT_EQ(last.status, 200) << last.body;
    // This request returns the whole record, while the one by id returns just its result. Only the
    // result is passed through comparable(), so the record's other fields must match exactly.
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
    // An unhandled SIGTERM would count as a crash exit, so this and the zero code show that the
    // program ended by itself.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << programOutput();
}

// pcscd crashes under a ready E-SDC: the card counts as absent, as when it is pulled out,
// and an invoice gets the card-absent refusal instead of a failed card exchange. The
// restarted pcscd has reset the card: it is read again and asks for its PIN.
TEST_F(PosApiE2eTest, CardCountsAsAbsentWhilePcscdIsGoneAndAsksForThePinAgainWhenItIsBack)
{
    if (!canRun())
        GTEST_SKIP() << skipReason;
    startProgram();
    const Answer status = poll([&] { return request("GET", "/api/v3/status"); }, [](const Answer&) { return false; });
    ASSERT_EQ(status.status, 200) << status.body << programOutput();
    ASSERT_EQ(request("POST", "/api/v3/pin", json::write(Json{{"pin", kProgramPin}})).json(), Json("0100"));
    const Answer before = sign(PosProtocol::v3, 10, "pcscd-before");
    ASSERT_EQ(before.status, 200) << before.body << programOutput();

    // Declared before the stop so that its destructor runs on every later return, including a
    // failed ASSERT.
    PcscdBack pcscdBack;
    const int stopped = runCardFixture("pcscd-stop", "KILL");
    if (stopped == 3)
        GTEST_SKIP() << "pcscd was not started by the card fixture: not this test's to stop";
    ASSERT_EQ(stopped, 0);
    // Set only after a successful stop: on the skip above, the service is not the fixture's to
    // start.
    pcscdBack.needed = true;
    const std::vector<int> gone = statusCodesOnce([](const std::vector<int>& c) { return holds(c, 1300); });
    // statusCodesOnce() returns the last codes read even when its limit passes, so the condition
    // is checked again.
    ASSERT_TRUE(holds(gone, 1300)) << programOutput();
    const Answer refused = request("POST", "/api/v3/invoices", json::write(saleBody(10, PosProtocol::v3)),
                                   "pcscd-gone");
    EXPECT_EQ(refused.status, 422) << refused.body << programOutput();
    EXPECT_EQ(refused.json()["modelState"][0]["errors"], Json::array({"2400"})) << refused.body;

    ASSERT_EQ(runCardFixture("pcscd-start"), 0);
    // Cleared only after the start succeeded; if it failed, the destructor tries once more.
    pcscdBack.needed = false;
    // Both conditions must hold in the same reading: the card asks for its PIN and no longer
    // counts as absent.
    const std::vector<int> back = statusCodesOnce(
        [](const std::vector<int>& c) { return holds(c, 1500) && !holds(c, 1300); });
    ASSERT_TRUE(holds(back, 1500) && !holds(back, 1300)) << programOutput();
    const Answer pin = request("POST", "/api/v3/pin", json::write(Json{{"pin", kProgramPin}}));
    ASSERT_EQ(pin.json(), Json("0100")) << pin.body << programOutput();
    const Answer after = sign(PosProtocol::v3, 10, "pcscd-after");
    ASSERT_EQ(after.status, 200) << after.body << programOutput();
    // The refused invoice took no counter: if the one before got 7, this one gets 8.
    EXPECT_EQ(after.json()["totalCounter"], before.json()["totalCounter"].get<int>() + 1);
}
