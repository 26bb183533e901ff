// A probe of the compiler in use: does it destroy a temporary written inside a co_await
// expression once, as the language says, or twice, as GCC 12.2 does? The code base names
// every such argument first (scripts/check-coroutines enforces it); this probe shows
// whether that rule is still needed. The named forms must balance on any compiler; the
// temporary forms are only reported. Counted owns no memory, so a second destruction of
// it is harmless here (and silent under AddressSanitizer).
#include "async/Async.h"
#include "support/RunTask.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>

using namespace orvane;

namespace {

struct Census {
    int made = 0;
    int gone = 0;
};
Census census;

struct Counted {
    int value = 1;
    Counted() { ++census.made; }
    Counted(const Counted& other) : value(other.value) { ++census.made; }
    Counted(Counted&& other) noexcept : value(other.value) { ++census.made; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { ++census.gone; }
};

struct Holder {
    Counted counted;
    int number = 0;
};

Task<int> takeCounted(Counted counted)
{
    co_return counted.value;
}
Task<int> takeHolder(Holder holder)
{
    co_return holder.number + holder.counted.value;
}
Task<int> takeFunction(std::function<int()> job)
{
    co_return job();
}

// Each form awaits one call and leaves every object it made out of scope.
struct Form {
    const char* name;
    bool named;
    Task<int> (*run)();
};

Task<int> namedArgument()
{
    Counted counted;
    auto pending = takeCounted(counted);
    co_return co_await pending;
}
Task<int> namedAggregate()
{
    Holder holder{Counted{}, 2};
    auto pending = takeHolder(holder);
    co_return co_await pending;
}
Task<int> namedLambda()
{
    Counted counted;
    auto job = [counted] { return counted.value; };
    auto pending = takeFunction(job);
    co_return co_await pending;
}
Task<int> temporaryAggregate()
{
    co_return co_await takeHolder(Holder{Counted{}, 2}); // check-coroutines: probe
}
Task<int> capturingLambda()
{
    Counted counted;
    co_return co_await takeFunction([counted] { return counted.value; }); // check-coroutines: probe
}
Task<int> explicitFunction()
{
    Counted counted;
    co_return co_await takeFunction(
        std::function<int()>([counted] { return counted.value; })); // check-coroutines: probe
}

const Form kForms[] = {
    {"named argument", true, namedArgument},
    {"named braced aggregate", true, namedAggregate},
    {"named lambda", true, namedLambda},
    {"braced aggregate inside co_await", false, temporaryAggregate},
    {"capturing lambda inside co_await", false, capturingLambda},
    {"explicit std::function inside co_await", false, explicitFunction},
};

} // namespace

TEST(CoAwaitTemporariesTest, NamedArgumentsAreDestroyedOnceAndTemporariesAreReported)
{
    int doubled = 0;
    for (const Form& form : kForms) {
        census = {};
        EXPECT_GE(test::runTask(form.run()), 1) << form.name;
        const int extra = census.gone - census.made;
        if (form.named) {
            EXPECT_EQ(extra, 0) << form.name << ": " << census.made << " made, " << census.gone << " destroyed";
            continue;
        }
        // Once (a mended compiler) or twice (GCC 12.2); anything else is a new fault.
        EXPECT_TRUE(extra == 0 || extra == 1) << form.name << ": " << census.made << " made, " << census.gone;
        doubled += extra;
        RecordProperty(std::string("extra destructions: ") + form.name, extra);
        std::cout << "[ probe    ] " << form.name << ": " << census.made << " made, " << census.gone << " destroyed\n";
    }
    std::cout << "[ probe    ] "
              << (doubled ? "this compiler destroys temporaries of a co_await expression twice: keep "
                            "scripts/check-coroutines"
                          : "this compiler destroys each temporary once: the co_await naming rule can go")
              << '\n';
}
