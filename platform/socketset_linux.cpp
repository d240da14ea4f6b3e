#include "platform/socketset.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
// After the system headers it builds on.
#include "platform/socketendpoints.h"

namespace platform {

SocketSet::SocketSet() : handle_(::epoll_create1(EPOLL_CLOEXEC)) {}

SocketSet::~SocketSet()
{
    if (handle_ >= 0)
        ::close(handle_);
}

bool SocketSet::add(std::intptr_t socket)
{
    epoll_event event{};
    // Level-triggered: a socket whose bytes are left unread is reported again.
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = static_cast<int>(socket);
    return ::epoll_ctl(handle_, EPOLL_CTL_ADD, static_cast<int>(socket), &event) == 0;
}

void SocketSet::remove(std::intptr_t socket)
{
    ::epoll_ctl(handle_, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

std::vector<std::intptr_t> SocketSet::ready(int max)
{
    std::vector<epoll_event> events(static_cast<size_t>(max > 0 ? max : 1));
    int count;
    do
        count = ::epoll_wait(handle_, events.data(), static_cast<int>(events.size()), 0);
    while (count < 0 && errno == EINTR);
    std::vector<std::intptr_t> sockets;
    for (int i = 0; i < count; ++i)
        sockets.push_back(events[static_cast<size_t>(i)].data.fd);
    return sockets;
}

bool setNonBlocking(std::intptr_t socket)
{
    const int flags = ::fcntl(static_cast<int>(socket), F_GETFL);
    return flags >= 0 && ::fcntl(static_cast<int>(socket), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool stampArrivals(std::intptr_t socket)
{
    // With TCP, each read then gives the arrival time of the latest segment
    // it took (SCM_TIMESTAMPNS, on CLOCK_REALTIME).
    const int on = 1;
    return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

namespace {

std::int64_t wallClockNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One read of at most `size` bytes into `data`, with the arrival stamp of
// the latest segment read, when the system gave one, in `arrivedWallNs`.
ssize_t receiveStamped(int socket, char* data, size_t size, std::optional<std::int64_t>& arrivedWallNs)
{
    iovec buffer{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket, &message, 0);
    if (got <= 0)
        return got;
    // Bytes without a stamp leave none: an older one would count them early.
    arrivedWallNs.reset();
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPNS &&
            part->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec at{};
            std::memcpy(&at, CMSG_DATA(part), sizeof at);
            if (at.tv_sec != 0 || at.tv_nsec != 0)
                arrivedWallNs = std::int64_t(at.tv_sec) * 1000000000 + at.tv_nsec;
        }
    }
    return got;
}

} // namespace

bool receivePending(std::intptr_t socket, std::string& bytes, ArrivalStamp* stamp)
{
    // At most a few chunks at a time, so that a peer sending without pause
    // cannot hold the reader; what is left is reported again.
    std::array<char, 16384> chunk;
    std::optional<std::int64_t> arrivedWallNs;
    const auto done = [&](bool open) {
        if (stamp) {
            stamp->readWallNs = wallClockNs();
            stamp->arrivedWallNs = arrivedWallNs;
        }
        return open;
    };
    for (int chunks = 0; chunks < 4; ++chunks) {
        const ssize_t got = receiveStamped(static_cast<int>(socket), chunk.data(), chunk.size(), arrivedWallNs);
        if (got > 0) {
            bytes.append(chunk.data(), static_cast<size_t>(got));
            if (static_cast<size_t>(got) < chunk.size())
                return done(true); // all there was; the set reports the next bytes
            continue;
        }
        if (got == 0)
            return done(false);
        if (errno == EINTR)
            continue;
        return done(errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return done(true);
}

bool peerHasClosed(std::intptr_t socket)
{
    char byte;
    ssize_t got;
    do
        got = ::recv(static_cast<int>(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    return got == 0;
}

void closeSocket(std::intptr_t socket)
{
    ::close(static_cast<int>(socket));
}

std::optional<Endpoint> localEndpointOf(std::intptr_t socket)
{
    return socketendpoints::endpointBy<int, socklen_t>(::getsockname, socket);
}

std::optional<Endpoint> peerEndpointOf(std::intptr_t socket)
{
    return socketendpoints::endpointBy<int, socklen_t>(::getpeername, socket);
}

} // namespace platform
