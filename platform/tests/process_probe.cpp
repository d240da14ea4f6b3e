// A helper for the process tests that acts through the platform layer or the
// system, so that the test can watch the effect from outside.
//
//   tw-process-probe kill-image PATH   killProcessesByImage(PATH), then exit 0
//   tw-process-probe connect PORT [v6] connect to 127.0.0.1:PORT (with "v6":
//                                      from an IPv6 socket to ::ffff:127.0.0.1)
//                                      and stay until the other end closes
#include "platform/process.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int connectToLoopback(unsigned short port, bool fromIpv6)
{
    if (fromIpv6) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address = {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return -1;
        return fd;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return -1;
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && !std::strcmp(argv[1], "kill-image")) {
        platform::killProcessesByImage(argv[2]);
        return 0;
    }
    if ((argc == 3 || argc == 4) && !std::strcmp(argv[1], "connect")) {
        const int fd = connectToLoopback(static_cast<unsigned short>(std::atoi(argv[2])),
                                         argc == 4 && !std::strcmp(argv[3], "v6"));
        if (fd < 0)
            return 2;
        char byte;
        while (::read(fd, &byte, 1) > 0) {
        }
        return 0;
    }
    return 64;
}
