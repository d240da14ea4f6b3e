#pragma once

// The system half of the client library, one implementation per system
// (linksystem_linux.cpp, linksystem_win.cpp). Not for programs that use the
// library: LinkClient is their interface.

#include "client/linkclient.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tendwell::detail {

using SocketHandle = std::intptr_t;
constexpr SocketHandle kNoSocket = -1;

/// Connects to 127.0.0.1:`port` within `timeoutMs`; on success `socket` holds
/// a blocking socket with Nagle's delay turned off.
LinkError openLoopbackConnection(unsigned short port, int timeoutMs, SocketHandle& socket);

/// Ok while the connection is open. Tendwell never writes, so anything to read
/// means an end (or stray bytes, which are discarded).
LinkError checkConnectionOpen(SocketHandle socket);

/// Writes all `size` bytes; never raises SIGPIPE.
LinkError sendAll(SocketHandle socket, const char* data, std::size_t size);

/// Closes the socket (no goodbye).
void closeSocket(SocketHandle socket);

/// Converts a UTF-8 path into the 8-bit text Tendwell decodes: the local code
/// page (the ANSI code page on Windows; on Linux file names are bytes and go
/// unchanged).
LinkError toLocal8Bit(const std::string& utf8, std::string& local);

/// A LinkError with `code`, the system error `systemError` and `what` followed
/// by the system's description of that error.
LinkError systemFailure(LinkErrorCode code, const std::string& what, int systemError);

} // namespace tendwell::detail
