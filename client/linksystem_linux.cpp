/*
 * Implements the system half of the client library over POSIX sockets, and finds the running
 * program's path and pid. openLoopbackConnection() hands out a descriptor only once the connection
 * stands; the caller owns it, passes it to checkConnectionOpen() and sendAll(), and ends it with
 * closeSocket(). No state is kept between calls, and failures of the socket calls come back as
 * LinkError values built by systemFailure() or in place.
 */
#include "client/linksystem.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0 // systems without it get SO_NOSIGPIPE on the socket instead
#endif

namespace tendwell {

namespace detail {

namespace {

// Reads the flags first so that only O_NONBLOCK changes. On false, errno still tells the caller
// which fcntl() error occurred.
bool setBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Waits until the connection attempt on `fd` has an outcome; returns 0 when it
// succeeded, else the error number (ETIMEDOUT when time ran out).
int waitForConnect(int fd, int timeoutMs)
{
    // The deadline is fixed once, so a signal does not restart the wait: interrupted after 2000 of
    // 5000 ms, the next poll() gets about 3000.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLOUT, 0};
        // A negative time would make poll() wait forever, so a passed deadline becomes 0: one last
        // look without waiting.
        const int ready = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return errno;
        if (ready == 0)
            return ETIMEDOUT;
        // A ready socket only means that the attempt has ended. SO_ERROR tells how: 0 when
        // connected, ECONNREFUSED when nothing listens.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return errno;
        return error;
    }
}

} // namespace

LinkError systemFailure(LinkErrorCode code, const std::string& what, int systemError)
{
    return LinkError{code, systemError, what + ": " + std::strerror(systemError)};
}

LinkError openLoopbackConnection(unsigned short port, int timeoutMs, SocketHandle& socket)
{
    // SOCK_CLOEXEC keeps programs executed from this one from inheriting the connection and
    // holding it open after it is closed here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return systemFailure(LinkErrorCode::NetworkUnavailable, "cannot create a socket", errno);
#ifdef SO_NOSIGPIPE
    const int noSigPipe = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &noSigPipe, sizeof noSigPipe);
#endif
    // Each message leaves at once in a segment of its own instead of waiting
    // to be merged with the next one.
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const std::string where = "cannot connect to 127.0.0.1:" + std::to_string(port);
    int error = 0;
    // Non-blocking during the attempt, so that `timeoutMs` limits the wait rather than the
    // system's own, much longer time-out.
    if (!setBlocking(fd, false)) {
        error = errno;
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect(); other errors are final.
        error = errno == EINPROGRESS ? waitForConnect(fd, timeoutMs) : errno;
    }
    // sendAll() relies on a blocking socket: it would report EAGAIN from a full send buffer as
    // SendFailed.
    if (error == 0 && !setBlocking(fd, true))
        error = errno;
    if (error != 0) {
        ::close(fd);
        return systemFailure(LinkErrorCode::ConnectFailed, where, error);
    }
    socket = fd;
    return {};
}

LinkError checkConnectionOpen(SocketHandle socket)
{
    char scratch[256];
    for (;;) {
        // MSG_DONTWAIT makes just this read non-blocking; the socket itself stays blocking for
        // sendAll().
        const ssize_t got = ::recv(static_cast<int>(socket), scratch, sizeof scratch, MSG_DONTWAIT);
        // An end may be queued behind stray bytes, so reading goes on: 300 bytes and a close give
        // 256, 44, then 0.
        if (got > 0)
            continue;
        if (got == 0)
            return LinkError{LinkErrorCode::ConnectionLost, 0, "Tendwell closed the connection"};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {};
        return systemFailure(LinkErrorCode::ConnectionLost, "connection lost", errno);
    }
}

LinkError sendAll(SocketHandle socket, const char* data, std::size_t size)
{
    // send() may take only part: after 100 of 280 bytes, the next round sends the 180 that start
    // at data + 100.
    while (size > 0) {
        const ssize_t sent = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0) {
            // Saved at once, because building the error text may change errno.
            const int error = errno;
            const bool lost = error == EPIPE || error == ECONNRESET;
            return systemFailure(lost ? LinkErrorCode::ConnectionLost : LinkErrorCode::SendFailed, "cannot send",
                                 error);
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return {};
}

void closeSocket(SocketHandle socket)
{
    ::close(static_cast<int>(socket));
}

LinkError toLocal8Bit(const std::string& utf8, std::string& local)
{
    local = utf8;
    return {};
}

} // namespace detail

std::string ownExecutablePath()
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return {};
        // readlink() does not report a cut result, so one that fills the buffer counts as cut: 256
        // bytes in 256 are read again with 512.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(length));
            // A program replaced on disk while it runs (an update) is restarted
            // from the new file at the same path.
            const std::string deleted = " (deleted)";
            // Linux adds this suffix to the link's target once the file is unlinked: "/opt/app
            // (deleted)" becomes "/opt/app".
            if (path.size() > deleted.size() &&
                path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
                path.resize(path.size() - deleted.size());
            return path;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::int64_t ownProcessId()
{
    return ::getpid();
}

} // namespace tendwell
