#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "services/storage/SecretStore.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {

// The platform store in memory: switches to fail reads (all, or of some keys), writes and
// removals, counts of the calls, and a latency on virtual time so that calls can overlap.
class FakeSecretStore final : public SecretStore {
public:
    explicit FakeSecretStore(std::shared_ptr<Scheduler> scheduler) : m_scheduler(std::move(scheduler)) {}

    std::map<std::string, std::string> entries;
    bool failReads = false;
    std::set<std::string> failReadsOf;
    bool failWrites = false;
    bool failRemoves = false;
    std::chrono::milliseconds latency{0};
    std::map<std::string, int> reads;
    std::map<std::string, int> writes;
    std::vector<std::string> removed;

    Task<std::optional<std::string>> read(std::string key) override
    {
        co_await pause();
        ++reads[key];
        if (failReads || failReadsOf.contains(key))
            throw std::runtime_error("store offline");
        const auto it = entries.find(key);
        if (it == entries.end())
            co_return std::nullopt;
        // A copy: QCoro moves from a non-const lvalue given to co_return.
        co_return std::string(it->second);
    }
    Task<> write(std::string key, std::string value) override
    {
        co_await pause();
        if (failWrites)
            throw std::runtime_error("store is read-only");
        ++writes[key];
        entries[key] = std::move(value);
    }
    Task<> remove(std::string key) override
    {
        co_await pause();
        if (failRemoves)
            throw std::runtime_error("store refused the removal");
        removed.push_back(key);
        entries.erase(key);
    }

private:
    Task<> pause()
    {
        if (latency.count() > 0)
            co_await m_scheduler->sleep(latency);
    }
    std::shared_ptr<Scheduler> m_scheduler;
};

} // namespace orvane::test
