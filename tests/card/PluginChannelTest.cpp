/*
 * Drives a PluginChannel whose far side is a FakePlugin, so that the test decides what the plug-in
 * answers and when. A test sets the fake's answer function first, then starts calls through the
 * fixture, waits for the pending reply and reads it; the answer function runs on the channel's
 * worker thread meanwhile. Reply bounds run on the manual scheduler and so expire only when a test
 * advances it. The tests outside the fixture cover value conversion, failed loading, search paths
 * and the bound taken from the environment.
 */
#include "FakePlugin.h"

#include "card/ChannelValue.h"
#include "card/PluginChannel.h"
#include "support/FakePcsc.h"
#include "support/ManualScheduler.h"
#include "support/Wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Kind = ChannelReply::Kind;

// Every value kind the channel carries, through the plug-in's C views and back.
struct ValueCase {
    const char* name;
    Json value;
};

std::vector<ValueCase> valueCases()
{
    // The explicit length of 3 keeps the NUL and the b: built from the bare literal, the string
    // would end after the a.
    const std::string withNul("a\0b", 3);
    // The numbers sit on the edges of the integer kinds: 2147483647 is the last 32-bit value and
    // 2147483648 the first that needs 64 bits. -9007199254740993 is one past 2^53 in size, so a
    // detour through a double would change it.
    return {
        {"null", nullptr},
        {"true", true},
        {"false", false},
        {"small integer", -7},
        {"32-bit limits", Json::array({2147483647, -2147483647 - 1})},
        {"64-bit integers", Json::array({2147483648LL, -9007199254740993LL})},
        {"double", 0.1},
        {"empty text", ""},
        {"UTF-8 text", "Ђорђе, ćevapi"},
        {"text with NUL", withNul},
        {"bytes", Json::binary(std::vector<std::uint8_t>{0x00, 0xFF, 0x90, 0x00})},
        {"empty bytes", Json::binary(std::vector<std::uint8_t>{})},
        {"empty list", Json::array()},
        {"empty map", Json::object()},
        {"nested",
         Json{{"url", "https://x/token"},
              {"headers", Json{{"Accept", "*/*"}, {"X-Empty", ""}}},
              {"list", Json::array({1, Json::array({"two", nullptr}), Json{{"three", 3.5}}})},
              {std::string("key\0with NUL", 12), withNul}}},
    };
}

class PluginChannelTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The gate opens before the reset: a call still blocked at it would never return, and the
        // reset would wait for it without end.
        fake->open();
        channel.reset(); // waits for the call in flight
    }
    // The bound counts virtual time, so a slow machine cannot use up the default 10 s while a test
    // waits in real time.
    Pending<ChannelReply> call(std::string method, Json arguments = Json::object(),
                               std::chrono::milliseconds bound = 10s)
    {
        return Pending<ChannelReply>(channel->call(std::move(method), std::move(arguments), bound, *scheduler));
    }

    std::shared_ptr<ManualScheduler> scheduler = ManualScheduler::create();
    std::shared_ptr<FakePlugin> fake = std::make_shared<FakePlugin>();
    // Declared after the fake because its initialiser registers that fake with the channel.
    std::shared_ptr<PluginChannel> channel = channelOver(fake);
};

TEST_F(PluginChannelTest, ValuesAreCopiedBothWaysUnchanged)
{
    fake->answer = [](const std::string&, const veltra::Value& arguments, VeltraReply* reply) {
        replySuccess(reply, *arguments.find("echo"));
    };
    for (const ValueCase& c : valueCases()) {
        auto reply = call("echo", Json{{"echo", c.value}});
        ASSERT_TRUE(reply.wait()) << c.name;
        EXPECT_EQ(reply.get().kind, Kind::success) << c.name;
        EXPECT_EQ(reply.get().value, c.value) << c.name << ": " << reply.get().value.dump();
        // JSON equality takes 1 and 1.0 for the same number, so the outermost type is compared as
        // well to catch an integer that came back as a double.
        EXPECT_EQ(reply.get().value.type(), c.value.type()) << c.name;
    }
}

TEST(ChannelValueTest, IntegersTakeTheNarrowestKindAndValuesWithoutAFormFail)
{
    EXPECT_NE(toChannelValue(Json(2147483647)).as<std::int32_t>(), nullptr);
    EXPECT_NE(toChannelValue(Json(2147483648LL)).as<std::int64_t>(), nullptr);
    // The size of the number decides, not its JSON type: an unsigned 5 still becomes a 32-bit
    // integer.
    EXPECT_NE(toChannelValue(Json(std::uint64_t(5))).as<std::int32_t>(), nullptr);
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it must fail
    // rather than wrap to a negative number.
    EXPECT_THROW(toChannelValue(Json(std::uint64_t(9223372036854775808ULL))), ChannelValueError);

    // JSON object keys are text, so a map with an integer key has no JSON form.
    const veltra::Value numberKey(veltra::Map{{veltra::Value(std::int32_t(1)), veltra::Value("one")}});
    EXPECT_THROW(fromChannelValue(numberKey), ChannelValueError);
    const veltra::Value repeated(veltra::Map{{"k", "first"}, {"k", "last"}});
    EXPECT_EQ(fromChannelValue(repeated), (Json{{"k", "last"}}));
}

TEST_F(PluginChannelTest, CallsAreServedInOrderOnOneWorkerThreadWithOneReplyEach)
{
    std::mutex mutex;
    std::vector<std::string> served;
    std::vector<std::thread::id> threads;
    fake->answer = [&](const std::string& method, const veltra::Value&, VeltraReply* reply) {
        {
            std::lock_guard lock(mutex);
            served.push_back(method);
            threads.push_back(std::this_thread::get_id());
        }
        replySuccess(reply, veltra::Value(method));
        if (method == "twice")
            replySuccess(reply, veltra::Value("second reply"));
    };
    // The five calls are started before the first is waited for, so the order seen is that of the
    // channel's queue and not of the test's waiting.
    std::vector<Pending<ChannelReply>> replies;
    for (const char* method : {"a", "b", "twice", "c", "d"})
        replies.push_back(call(method));
    for (auto& reply : replies)
        ASSERT_TRUE(reply.wait());

    // Read without the lock: the handler records a call before it replies, so once the five
    // replies are in, nothing more is written to either list.
    EXPECT_THAT(served, ElementsAre("a", "b", "twice", "c", "d"));
    for (std::size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(replies[i].get().value, served[i]) << "the first reply is the call's";
    for (const auto& thread : threads) {
        EXPECT_EQ(thread, threads.front());
        EXPECT_NE(thread, std::this_thread::get_id()) << "never on the event loop";
    }
}

TEST_F(PluginChannelTest, RepliesOfEachKindAndNoReplyAtAll)
{
    // The method silent matches no branch, so the handler returns without having used its reply.
    fake->answer = [](const std::string& method, const veltra::Value&, VeltraReply* reply) {
        if (method == "error")
            replyError(reply, "SMART_CARD_ERROR", "No smart card readers found");
        else if (method == "unknown")
            reply->notImplemented(reply);
        else if (method == "null")
            replySuccess(reply, veltra::Value());
    };
    auto error = call("error");
    auto unknown = call("unknown");
    auto null = call("null");
    auto silent = call("silent");
    // Waiting for the last call is enough, since calls are served in order on one worker.
    ASSERT_TRUE(silent.wait());
    EXPECT_EQ(error.get().kind, Kind::error);
    EXPECT_EQ(error.get().code, "SMART_CARD_ERROR");
    EXPECT_EQ(error.get().message, "No smart card readers found");
    EXPECT_EQ(unknown.get().kind, Kind::notImplemented);
    EXPECT_EQ(null.get().kind, Kind::success);
    EXPECT_TRUE(null.get().value.is_null());
    try {
        silent.get();
        ADD_FAILURE() << "a call without a reply succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The plug-in sent no reply to silent");
    }
}

TEST_F(PluginChannelTest, AReplyAfterTheBoundIsDroppedAndTheCallerGotATimeOut)
{
    fake->answer = [this](const std::string& method, const veltra::Value&, VeltraReply* reply) {
        if (method == "slow")
            fake->waitAtGate();
        replySuccess(reply, veltra::Value(method));
    };
    auto slow = call("slow", Json::object(), 35s);
    // A bound of 60 s leaves this call 25 s after the advance by 35 s, so only the slow one times
    // out.
    auto next = call("next", Json::object(), 60s);
    // Time moves only once the plug-in holds the slow call, so that its answer is what comes too
    // late.
    ASSERT_TRUE(waitUntil([&] { return fake->enteredCalls() == 1; }));
    scheduler->advance(35s);
    ASSERT_TRUE(slow.wait());
    try {
        slow.get();
        ADD_FAILURE() << "the late call succeeded";
    } catch (const PluginTimeoutError& e) {
        EXPECT_STREQ(e.what(), "The plug-in did not answer within 35000 ms (slow)");
    }
    EXPECT_FALSE(next.done()) << "the next call waits for the worker";

    fake->open(); // the late reply comes now, to a caller that has left
    ASSERT_TRUE(next.wait());
    EXPECT_EQ(next.get().value, "next");
    // One more call after the late reply shows that the reply was not kept and handed to a later
    // caller.
    auto after = call("after");
    ASSERT_TRUE(after.wait());
    EXPECT_EQ(after.get().value, "after");
}

TEST(PluginLoadTest, AMissingLibraryOrOneWithoutTheChannelIsReportedAndCallsFail)
{
    auto missing = PluginChannel::load({"/nonexistent/libveltra.so", "/also/missing/libveltra.so"});
    EXPECT_FALSE(missing->isLoaded());
    EXPECT_THAT(missing->loadError(), ::testing::HasSubstr("/nonexistent/libveltra.so: cannot open shared object"));
    EXPECT_THAT(missing->loadError(), ::testing::HasSubstr("; /also/missing/libveltra.so"));
    EXPECT_EQ(PluginChannel::load({})->loadError(), "no path to look in");
    // Registration that runs through without registering a channel counts as a failed load, with
    // its own text.
    auto silent = PluginChannel::adopt([](VeltraRegistrar*) {});
    EXPECT_EQ(silent->loadError(), "the registration: the library registered no channel smart_card_ssl");

    Pending<ChannelReply> reply(missing->call("fetchToken", Json::object(), 1s, *ManualScheduler::create()));
    ASSERT_TRUE(reply.wait());
    try {
        reply.get();
        ADD_FAILURE() << "a call without a plug-in succeeded";
    } catch (const PluginUnavailableError& e) {
        EXPECT_THAT(e.what(),
                    ::testing::StartsWith("TaxCore cannot be reached: the plug-in libveltra.so is not "
                                          "loaded (/nonexistent/libveltra.so: "));
    }
}

TEST(PluginLoadTest, SearchPathsAndTheReplyBound)
{
    // The order is the search order. An explicit path replaces both directories, and an empty
    // directory adds no entry.
    EXPECT_THAT(pluginSearchPaths(std::nullopt, "/opt/orvane/bin", "/usr/lib/orvane"),
                ElementsAre("/opt/orvane/bin/libveltra.so", "/usr/lib/orvane/libveltra.so"));
    EXPECT_THAT(pluginSearchPaths(std::string("/x/v.so"), "/opt/orvane/bin", "/usr/lib/orvane"),
                ElementsAre("/x/v.so"));
    EXPECT_THAT(pluginSearchPaths(std::nullopt, "/bin", ""), ElementsAre("/bin/libveltra.so"));

    struct BoundCase {
        // Null stands for a variable that is not set, which differs from one set to a bad value.
        const char* setting;
        std::chrono::milliseconds bound;
    };
    // A valid setting gets 5000 ms on top, so 1500 gives 6500. Zero, a negative number and a
    // number with trailing text give the same 35000 as no setting. The variable belongs to the
    // whole process, so it is removed again after the loop.
    for (const BoundCase& c : {BoundCase{nullptr, 35000ms}, BoundCase{"1500", 6500ms}, BoundCase{"0", 35000ms},
                               BoundCase{"12x", 35000ms}, BoundCase{"-5", 35000ms}}) {
        if (c.setting)
            ::setenv("VELTRA_TIMEOUT_MS", c.setting, 1);
        else
            ::unsetenv("VELTRA_TIMEOUT_MS");
        EXPECT_EQ(pluginReplyBound(), c.bound) << (c.setting ? c.setting : "unset");
    }
    ::unsetenv("VELTRA_TIMEOUT_MS");
}

} // namespace
} // namespace orvane::test
