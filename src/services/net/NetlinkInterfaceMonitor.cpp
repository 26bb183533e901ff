/*
 * Listens on a kernel netlink socket for link and address changes and calls one stored function
 * when some arrive. The constructor opens and binds the socket, a notifier on the event loop
 * triggers the reading, and watch only swaps the function. The reports serve as a signal alone:
 * their content is not passed on. Once the socket is missing or closed, watch answers false.
 */
#include "services/net/NetlinkInterfaceMonitor.h"

#include <QDebug>
#include <QSocketNotifier>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace orvane {
namespace {

bool isInterfaceReport(std::uint16_t type)
{
    return type == RTM_NEWLINK || type == RTM_DELLINK || type == RTM_NEWADDR || type == RTM_DELADDR;
}

// Whether the datagram holds at least one report of a link or an address.
bool holdsInterfaceReport(const char* data, std::size_t length)
{
    int remaining = int(length);
    // NLMSG_OK stops the walk at a message whose stated length exceeds what is left, and
    // NLMSG_NEXT lowers remaining as it steps on.
    for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        if (isInterfaceReport(header->nlmsg_type))
            return true;
    }
    return false;
}

} // namespace

NetlinkInterfaceMonitor::NetlinkInterfaceMonitor()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        qWarning().noquote() << "Network interface reports unavailable:"
                             << QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        qWarning().noquote() << "Network interface reports unavailable:"
                             << QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return;
    }
    // Set only after a successful bind; until then it stays -1, which is what makes watch answer
    // false.
    m_socket = fd;
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { readReports(); });
}

NetlinkInterfaceMonitor::~NetlinkInterfaceMonitor()
{
    close();
}

bool NetlinkInterfaceMonitor::watch(std::function<void()> changed)
{
    // An empty function stops the calls but not the reading, so reports do not pile up in the
    // socket meanwhile.
    m_changed = std::move(changed);
    return m_socket >= 0;
}

void NetlinkInterfaceMonitor::close()
{
    // The notifier goes first, so that it never watches a closed descriptor whose number may be
    // reused.
    m_notifier.reset();
    if (m_socket >= 0)
        ::close(std::exchange(m_socket, -1));
}

// Reads every waiting datagram, then tells once: the interfaces are read again anyway.
void NetlinkInterfaceMonitor::readReports()
{
    // Aligned for nlmsghdr, because the bytes are read in place through that type.
    alignas(nlmsghdr) std::array<char, 16384> buffer;
    bool changed = false;
    for (;;) {
        const ssize_t got = ::recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
            // Once one report is found, the remaining datagrams are only drained.
            changed = changed || holdsInterfaceReport(buffer.data(), std::size_t(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == ENOBUFS) { // reports were dropped: what they said is unknown
            changed = true;
            continue;
        }
        // The queue is empty: the normal way out of the loop.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        qWarning().noquote() << "Network interface reports ended:"
                             << QString::fromLocal8Bit(std::strerror(got < 0 ? errno : EPIPE));
        // Any other result ends the watching for good, as nothing reopens the socket; a change
        // already read is still told below.
        close();
        break;
    }
    if (changed && m_changed)
        m_changed();
}

} // namespace orvane
