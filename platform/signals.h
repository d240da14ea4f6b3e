#pragma once

namespace platform {

/// Routes SIGTERM, SIGINT and SIGHUP into a pipe and returns its read end, so
/// that the event loop can end the program the orderly way when one arrives.
/// Each arriving signal makes one byte readable. Returns -1 where the system
/// has no such signals or the pipe cannot be made.
int installQuitSignalPipe();

/// Reads and discards what the pipe of installQuitSignalPipe() holds.
void drainQuitSignalPipe(int fd);

} // namespace platform
