#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

// A DNS answer to the query: for a question of type A, one record with the address; for any
// other type, none. Empty when the query is malformed.
std::vector<std::uint8_t> dnsAnswer(const std::uint8_t* query, std::size_t length,
                                    const std::array<std::uint8_t, 4>& address);

// A second network namespace, held by a thread of the test process, with a DNS server on
// UDP port 53 of every address that namespace gets, answering every name with one address.
// The test moves one end of a veth pair into it (by netnsPath) and so has a peer that the
// kernel reaches only over that link. Needs the right to create network namespaces.
class PeerNamespace {
public:
    explicit PeerNamespace(std::array<std::uint8_t, 4> answer);
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    // Empty when the namespace and its server are up, else why not.
    const std::string& failure() const { return m_failure; }
    // The namespace as `ip link set DEV netns` and `nsenter --net=` name it.
    std::string netnsPath() const;
    int queriesAnswered() const { return m_answered.load(); }

private:
    void serveOn(int fd, const std::array<std::uint8_t, 4>& answer);

    std::thread m_thread;
    int m_stop[2] = {-1, -1};
    int m_tid = 0;
    std::string m_failure;
    std::atomic<int> m_answered{0};
};

} // namespace orvane::test
