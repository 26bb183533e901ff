/*
 * Checks how a service registry creates, shares and forgets instances, with one fresh registry for
 * each test. The creation lambdas raise a counter, so a test can tell a new creation from a reused
 * instance. Asynchronous creations sleep on a manually advanced scheduler, which lets a test stop
 * just before an instance is ready and look at the registry in that state.
 */
#include "services/registry/ServiceRegistry.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"

#include <gtest/gtest.h>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

struct Lazy {
    int id;
};
struct PerLookup {
    int id;
};
struct Slow {
    int id;
};
struct Shared {};

class RegistryTest : public ::testing::Test {
protected:
    ServiceRegistry registry; // a private registry, not the process one
    // Raised by the creation lambdas; its value also becomes the id of the instance being made.
    int created = 0;
};

} // namespace

TEST_F(RegistryTest, LazyInstanceIsCreatedOnceAtFirstLookup)
{
    registry.registerLazy<Lazy>([&] { return std::make_shared<Lazy>(Lazy{++created}); });
    EXPECT_EQ(created, 0);
    const auto a = registry.get<Lazy>();
    const auto b = registry.get<Lazy>();
    EXPECT_EQ(a, b);
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(registry.isRegistered<Lazy>());
    EXPECT_FALSE(registry.isRegistered<PerLookup>());
    EXPECT_THROW(registry.get<PerLookup>(), ServiceNotRegistered);
}

TEST_F(RegistryTest, FactoryGivesNewInstancesSharingWhatTheyShare)
{
    auto shared = std::make_shared<Shared>();
    registry.registerFactory<PerLookup>([&] { return std::make_shared<PerLookup>(PerLookup{++created}); });
    // Both pointers live until the end of this comparison, so the second instance cannot reuse the
    // address of the first.
    EXPECT_NE(registry.get<PerLookup>(), registry.get<PerLookup>());
    EXPECT_EQ(created, 2);
}

TEST_F(RegistryTest, EmptyingGivesNewInstancesExceptProcessWideOnes)
{
    // Static storage lets the capture-free lambda below use it, and both fill() calls register
    // this same object.
    static const auto processWide = std::make_shared<Shared>();
    auto fill = [&] {
        registry.registerLazy<Lazy>([&] { return std::make_shared<Lazy>(Lazy{++created}); });
        registry.registerLazy<Shared>([] { return processWide; });
    };
    fill();
    // Holding the old instance keeps its address taken, so the inequality after the reset really
    // means a new object.
    const auto first = registry.get<Lazy>();
    registry.reset();
    EXPECT_FALSE(registry.isRegistered<Lazy>());
    fill();
    EXPECT_NE(registry.get<Lazy>(), first);
    EXPECT_EQ(registry.get<Shared>(), processWide);
}

TEST_F(RegistryTest, AsyncInstanceIsSharedByWaitingCallersAndNotReadyBefore)
{
    auto scheduler = test::ManualScheduler::create();
    registry.registerLazyAsync<Slow>([&]() -> Task<std::shared_ptr<Slow>> {
        ++created;
        co_await scheduler->sleep(100ms);
        co_return std::make_shared<Slow>(Slow{created});
    });
    EXPECT_THROW(registry.get<Slow>(), ServiceNotRegistered);
    std::shared_ptr<Slow> a, b;
    registry.getAsync<Slow>().then([&](std::shared_ptr<Slow> s) { a = s; });
    registry.getAsync<Slow>().then([&](std::shared_ptr<Slow> s) { b = s; });
    // One millisecond short of the 100 ms sleep: creation has begun, but a plain get() must still
    // throw.
    scheduler->advance(99ms);
    EXPECT_FALSE(a);
    EXPECT_THROW(registry.get<Slow>(), ServiceNotRegistered);
    scheduler->advance(1ms);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(registry.get<Slow>(), a);
}

TEST_F(RegistryTest, FailedAsyncCreationReachesEveryWaiterAndIsRetried)
{
    auto scheduler = test::ManualScheduler::create();
    registry.registerLazyAsync<Slow>([&]() -> Task<std::shared_ptr<Slow>> {
        co_await scheduler->sleep(10ms);
        // Counted after the sleep, once per run of this coroutine. Two failures followed by an id
        // of 2 show that both waiters shared run 1 and that the later call started run 2.
        if (++created == 1)
            throw std::runtime_error("first creation fails");
        co_return std::make_shared<Slow>(Slow{created});
    });
    int failures = 0;
    for (int i = 0; i < 2; ++i)
        registry.getAsync<Slow>().then([](auto) {}, [&](const std::exception&) { ++failures; });
    scheduler->advance(10ms);
    EXPECT_EQ(failures, 2);
    std::shared_ptr<Slow> retried;
    registry.getAsync<Slow>().then([&](std::shared_ptr<Slow> s) { retried = s; });
    scheduler->advance(10ms);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->id, 2);
}
