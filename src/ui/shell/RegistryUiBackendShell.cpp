/*
 * Reads the saved language through the storage service, whose local pointer stays in the coroutine
 * frame until the read ends.
 */
#include "ui/shell/RegistryUiBackend.h"

#include "services/registry/ServiceRegistry.h"
#include "services/storage/SecureStorageService.h"

namespace orvane::ui {

Task<std::optional<std::string>> RegistryUiBackend::loadLanguage()
{
    const auto storage = ServiceRegistry::instance().get<SecureStorageService>();
    co_return co_await storage->loadLanguage();
}

} // namespace orvane::ui
