#pragma once

#include <QLockFile>

#include <memory>
#include <optional>
#include <string>

namespace orvane {

// One instance of the program per user: a lock file in the user's runtime folder, held
// for the life of this object. Take it after the application name is set: the fallback
// folder depends on it.
class InstanceLock final {
public:
    // nullopt when this process now holds the lock, else the message for the user.
    std::optional<std::string> acquire();

private:
    std::unique_ptr<QLockFile> m_lock;
};

} // namespace orvane
