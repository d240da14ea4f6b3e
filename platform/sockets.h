#pragma once

#include <cstdint>

namespace platform {

/// The longest queue of connections waiting to be accepted that the system
/// grants a listening socket (Linux: net.core.somaxconn).
int systemListenBacklog();

/// Asks for systemListenBacklog() as the queue of the listening socket
/// `socket`, which a library may have opened with a shorter one; returns the
/// queue length asked for, or 0 when the call failed. Linux applies the new
/// length at once; Windows keeps the length of the first listen.
int raiseListenBacklog(std::intptr_t socket);

} // namespace platform
