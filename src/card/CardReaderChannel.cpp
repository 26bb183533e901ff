/*
 * Gives card operations exclusive use of the reader. Beginning an operation waits for the command
 * lock and moves its guard into an object that lives as long as the operation; exchanges run under
 * that guard, and destroying the object frees the connection and then the lock. Token fetching is
 * passed to the reader service without taking the lock here.
 */
#include "card/CardReaderChannel.h"

namespace orvane {
namespace {

class LockedOperation final : public CardChannel::Operation {
public:
    // The operation's exchanges share one PC/SC connection, closed before the lock goes.
    LockedOperation(std::shared_ptr<CardReaderService> reader, CommandLock::Guard guard)
        : m_reader(std::move(reader)), m_guard(std::move(guard))
    {
        // The reader may have no backend, so the pointer is tested both here and in the
        // destructor.
        if (const auto backend = m_reader->backend())
            backend->holdConnection();
    }
    ~LockedOperation() override
    {
        // The destructor body runs before the members are destroyed, so the guard is still held
        // while the connection is released.
        if (const auto backend = m_reader->backend())
            backend->releaseConnection();
    }

    Task<ApduResponse> transmit(Bytes command) override
    {
        auto exchange = m_reader->transmitLocked(m_guard, std::move(command));
        co_return co_await exchange;
    }

private:
    std::shared_ptr<CardReaderService> m_reader;
    // Declared after m_reader and therefore destroyed before it, so the reader is still owned when
    // the lock goes.
    CommandLock::Guard m_guard; // released when the operation ends
};

} // namespace

Task<std::unique_ptr<CardChannel::Operation>> CardReaderChannel::beginOperation()
{
    // The local copy lives in the coroutine frame, so the wait does not depend on the channel's
    // member after suspension.
    auto reader = m_reader;
    auto acquiring = reader->beginOperation();
    CommandLock::Guard guard = co_await acquiring;
    co_return std::make_unique<LockedOperation>(std::move(reader), std::move(guard));
}

Task<std::string> CardReaderChannel::fetchToken(std::string pin, std::string url)
{
    auto reader = m_reader;
    auto fetching = reader->fetchToken(std::move(pin), std::move(url));
    co_return co_await fetching;
}

} // namespace orvane
