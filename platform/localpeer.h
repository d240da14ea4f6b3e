#pragma once

#include <cstdint>
#include <string>

// The system side of the command line's local socket: who is at the other end
// of a connection, and a folder only this user can open.
namespace platform {

/// True when the process at the other end of the connected local socket
/// `socket` runs as this process's (effective) user; false when it runs as
/// another or cannot be told. Linux asks the kernel (SO_PEERCRED), which
/// recorded the peer's user when it connected. Windows: always true, since the
/// named pipe itself admits only this user.
bool peerIsSameUser(std::intptr_t socket);

/// Makes `path` a folder that only this user can open: creates it with mode
/// 0700, or takes group's and others' access away from one this user owns.
/// False, changing nothing, when it is another user's, not a folder, or a
/// symbolic link. Its parent must exist. Windows has no such folder (the
/// named pipe lives in none): true without doing anything.
bool makePrivateFolder(const std::string& path);

} // namespace platform
