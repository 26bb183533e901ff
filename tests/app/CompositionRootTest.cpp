// The program's own registration of its services.
#include "app/CompositionRoot.h"
#include "fiscal_service/InvoiceService.h"
#include "server/SdcServer.h"
#include "services/net/ConnectivityService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/ProgressService.h"
#include "services/storage/FileService.h"

#include <gtest/gtest.h>

#include <memory>

using namespace orvane;

// Registers three times: on an emptied registry, on the filled one, and after a second emptying.
// The first round's instances are the yardstick for the other two.
TEST(CompositionRootTest, RegisterServicesFillsTheRegistryOnceAndTheProcessWideInstancesOutliveItsEmptying)
{
    // The program's factories look their collaborators up in the process-wide registry.
    ServiceRegistry& registry = ServiceRegistry::instance();
    // The registry is shared by the whole process, so whatever an earlier test registered must go
    // before the count is taken.
    registry.reset();
    registerServices(registry);
    const std::size_t registered = registry.size();
    const auto files = registry.get<FileService>();
    const auto progress = registry.get<ProgressService>();
    const auto connectivity = registry.get<ConnectivityService>();
    const auto server = registry.get<SdcServer>();
    const auto invoices = registry.get<InvoiceService>();

    registerServices(registry);
    // The size alone would not show a registration replaced by another of the same type, so the
    // instances are compared as well.
    EXPECT_EQ(registry.size(), registered);
    EXPECT_EQ(registry.get<FileService>(), files) << "a second call replaces no registration";
    EXPECT_EQ(registry.get<ProgressService>(), progress);

    registry.reset();
    registerServices(registry);
    EXPECT_EQ(registry.size(), registered);
    // Files and progress are made anew, while connectivity, server and invoices must be the very
    // instances of the first round.
    EXPECT_NE(registry.get<FileService>(), files) << "after an emptying, new instances";
    EXPECT_NE(registry.get<ProgressService>(), progress);
    EXPECT_EQ(registry.get<ConnectivityService>(), connectivity) << "the process-wide ones come back";
    EXPECT_EQ(registry.get<SdcServer>(), server);
    EXPECT_EQ(registry.get<InvoiceService>(), invoices);
    // Leaves no registrations behind for the tests that follow in this process.
    registry.reset();
}
