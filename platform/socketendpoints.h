#pragma once

// The endpoint functions of socketset.h, the same on both systems once the
// system's socket headers are in (sys/socket.h and arpa/inet.h, or winsock2.h
// and ws2tcpip.h): include this after them.

#include "platform/socketset.h"

#include <array>
#include <optional>

namespace platform::socketendpoints {

inline std::optional<Endpoint> endpointOf(const sockaddr_storage& address)
{
    std::array<char, INET6_ADDRSTRLEN> text{};
    Endpoint endpoint;
    if (address.ss_family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &ipv4.sin_addr, text.data(), text.size());
        endpoint.port = ntohs(ipv4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &ipv6.sin6_addr, text.data(), text.size());
        endpoint.port = ntohs(ipv6.sin6_port);
    } else {
        return std::nullopt;
    }
    endpoint.address = text.data();
    return endpoint;
}

// `nameOf` is getsockname or getpeername; the system's own socket and length types.
template <typename Socket, typename Length, typename NameOf>
std::optional<Endpoint> endpointBy(NameOf nameOf, std::intptr_t socket)
{
    sockaddr_storage address{};
    Length size = sizeof address;
    if (nameOf(static_cast<Socket>(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return std::nullopt;
    return endpointOf(address);
}

} // namespace platform::socketendpoints
