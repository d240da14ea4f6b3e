#include "platform/socketset.h"

#include <array>
#include <winsock2.h>
#include <ws2tcpip.h>
// After the system headers it builds on.
#include "platform/socketendpoints.h"

namespace platform {

// Windows tells a program about each socket by itself (window messages or
// events), at no cost for the quiet ones: there is no set to keep.
SocketSet::SocketSet() = default;
SocketSet::~SocketSet() = default;

bool SocketSet::add(std::intptr_t)
{
    return false;
}

void SocketSet::remove(std::intptr_t) {}

std::vector<std::intptr_t> SocketSet::ready(int)
{
    return {};
}

bool setNonBlocking(std::intptr_t socket)
{
    u_long on = 1;
    return ::ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &on) == 0;
}

bool stampArrivals(std::intptr_t)
{
    return false;
}

bool receivePending(std::intptr_t socket, std::string& bytes, ArrivalStamp*)
{
    // At most a few chunks at a time, so that a peer sending without pause
    // cannot hold the reader; what is left is reported again.
    std::array<char, 16384> chunk;
    for (int chunks = 0; chunks < 4; ++chunks) {
        const int got = ::recv(static_cast<SOCKET>(socket), chunk.data(), static_cast<int>(chunk.size()), 0);
        if (got > 0) {
            bytes.append(chunk.data(), static_cast<size_t>(got));
            if (static_cast<size_t>(got) < chunk.size())
                return true;
            continue;
        }
        if (got == 0)
            return false;
        return ::WSAGetLastError() == WSAEWOULDBLOCK;
    }
    return true;
}

bool peerHasClosed(std::intptr_t socket)
{
    char byte;
    return ::recv(static_cast<SOCKET>(socket), &byte, 1, MSG_PEEK) == 0;
}

void closeSocket(std::intptr_t socket)
{
    ::closesocket(static_cast<SOCKET>(socket));
}

std::optional<Endpoint> localEndpointOf(std::intptr_t socket)
{
    return socketendpoints::endpointBy<SOCKET, int>(::getsockname, socket);
}

std::optional<Endpoint> peerEndpointOf(std::intptr_t socket)
{
    return socketendpoints::endpointBy<SOCKET, int>(::getpeername, socket);
}

} // namespace platform
