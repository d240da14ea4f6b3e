#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

/// A set of connected sockets watched for arriving bytes and for their end,
/// which reports only the sockets that have something (Linux: epoll). A
/// process holding thousands of quiet connections then pays nothing for the
/// quiet ones, where polling every socket at each wake-up costs in proportion
/// to all of them.
class SocketSet
{
public:
    SocketSet();
    ~SocketSet();
    SocketSet(const SocketSet&) = delete;
    SocketSet& operator=(const SocketSet&) = delete;

    /// False where the system offers no such set (Windows, whose own socket
    /// notification costs nothing per quiet socket); then nothing else of the
    /// set may be used.
    bool valid() const { return handle_ >= 0; }

    /// A descriptor that is readable while some socket of the set has
    /// something, for an event loop to watch.
    int notifyDescriptor() const { return handle_; }

    /// Watches `socket`; false when it cannot be watched.
    bool add(std::intptr_t socket);

    /// Stops watching `socket` (before it is closed).
    void remove(std::intptr_t socket);

    /// The sockets that have bytes or an end to report now, without waiting;
    /// at most `max` of them.
    std::vector<std::intptr_t> ready(int max = 256);

private:
    int handle_ = -1;
};

/// Makes `socket` non-blocking, so that receivePending() never waits.
bool setNonBlocking(std::intptr_t socket);

/// Asks the system to stamp the time at which bytes arrive on `socket`, for
/// receivePending() to tell; false where it cannot (Windows).
bool stampArrivals(std::intptr_t socket);

/// When the bytes of one receivePending() came, on the system's wall clock
/// (nanoseconds since 1970; a clock that can be set).
struct ArrivalStamp
{
    /// When the latest of the bytes read arrived; nothing when the system
    /// stamped none (see stampArrivals()).
    std::optional<std::int64_t> arrivedWallNs;
    /// The wall clock just after the read.
    std::int64_t readWallNs = 0;
};

/// Appends what has arrived on non-blocking `socket` to `bytes` (at most
/// 64 KiB a call; a SocketSet reports the socket again while more waits).
/// Returns false when the connection has ended (the other side closed it, or
/// it failed); what arrived before the end is still appended. Fills `stamp`,
/// when given, for the bytes read.
bool receivePending(std::intptr_t socket, std::string& bytes, ArrivalStamp* stamp = nullptr);

/// True when everything the other side of non-blocking `socket` sent has been
/// read and it has closed its end: the next read would give the end. Reads
/// nothing away.
bool peerHasClosed(std::intptr_t socket);

/// Closes `socket`.
void closeSocket(std::intptr_t socket);

/// One end of a connection: the address in its usual text form and the port.
struct Endpoint
{
    std::string address;
    unsigned short port = 0;
};

/// The local end and the other end of connected `socket`; nothing when unknown.
std::optional<Endpoint> localEndpointOf(std::intptr_t socket);
std::optional<Endpoint> peerEndpointOf(std::intptr_t socket);

} // namespace platform
