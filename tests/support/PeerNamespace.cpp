/*
 * Runs a small DNS server on a thread that has moved into its own network namespace. The
 * constructor starts the thread and waits until it reports that the socket is bound or why it
 * failed. The thread then answers queries until the destructor writes to the stop pipe, and the
 * namespace path goes through that thread's id, so it holds only while the thread runs.
 */
#include "support/PeerNamespace.h"

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>

namespace orvane::test {

std::vector<std::uint8_t> dnsAnswer(const std::uint8_t* query, std::size_t length,
                                    const std::array<std::uint8_t, 4>& address)
{
    constexpr std::size_t kHeader = 12;
    if (length < kHeader)
        return {};
    // Steps over the length-prefixed labels to the zero byte that ends the name. For a.rs it goes
    // from 12 to 14 to 17.
    std::size_t at = kHeader;
    while (at < length && query[at] != 0) {
        if ((query[at] & 0xC0) != 0) // a compressed name in a question is not expected
            return {};
        at += std::size_t(query[at]) + 1;
    }
    // The zero byte, two bytes of type and two of class must still fit; this also catches a label
    // that ran past the end.
    if (at + 5 > length)
        return {};
    const std::size_t questionEnd = at + 5;
    const bool typeA = query[at + 1] == 0 && query[at + 2] == 1;
    // The header keeps the query's id and its recursion-desired bit, sets the response bit, and
    // counts one question and one or no answers.
    std::vector<std::uint8_t> answer{query[0], query[1], std::uint8_t(0x80 | (query[2] & 0x01)),    0x80, 0,
                                     1,        0,        typeA ? std::uint8_t(1) : std::uint8_t(0), 0,    0,
                                     0,        0};
    answer.insert(answer.end(), query + kHeader, query + questionEnd);
    if (typeA) {
        // The name is a pointer to offset 12, where the copied question begins; then come type A,
        // class IN, a lifetime of 0 and a length of 4.
        const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
        answer.insert(answer.end(), std::begin(record), std::end(record));
        answer.insert(answer.end(), address.begin(), address.end());
    }
    return answer;
}

PeerNamespace::PeerNamespace(std::array<std::uint8_t, 4> answer)
{
    if (::pipe2(m_stop, O_CLOEXEC) != 0) {
        m_failure = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    std::promise<void> ready;
    auto started = ready.get_future();
    // The promise is captured by reference, so each path must fulfil it, and the constructor must
    // not return before that.
    m_thread = std::thread([this, answer, &ready] {
        // A namespace is a thread's own until it makes a child: this thread alone moves.
        if (::unshare(CLONE_NEWNET) != 0) {
            m_failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            ready.set_value();
            return;
        }
        m_tid = int(::syscall(SYS_gettid));
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(53);
        // The wildcard address also covers addresses the namespace is given after the bind.
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            m_failure = std::string("DNS socket: ") + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            ready.set_value();
            return;
        }
        ready.set_value();
        serveOn(fd, answer);
        ::close(fd);
    });
    started.wait();
}

PeerNamespace::~PeerNamespace()
{
    // The byte wakes the poll, which has no timeout. The pipe is closed only after the join, as
    // the thread still polls it.
    if (m_stop[1] >= 0) {
        const char stop = 1;
        [[maybe_unused]] const auto written = ::write(m_stop[1], &stop, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : m_stop)
        if (fd >= 0)
            ::close(fd);
}

std::string PeerNamespace::netnsPath() const
{
    return "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(m_tid) + "/ns/net";
}

void PeerNamespace::serveOn(int fd, const std::array<std::uint8_t, 4>& answer)
{
    for (;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stop is looked at before the query, so waiting datagrams cannot delay the end.
        if (waits[1].revents != 0)
            return;
        std::uint8_t query[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = ::recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got <= 0)
            continue;
        const std::vector<std::uint8_t> reply = dnsAnswer(query, std::size_t(got), answer);
        // A malformed query gets no reply, and only replies that were sent are counted.
        if (!reply.empty()
            && ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLength) > 0)
            ++m_answered;
    }
}

} // namespace orvane::test
