/*
 * Turns quit signals into bytes on one process-wide pipe, which the handler fills and the event
 * loop empties.
 */
#include "platform/signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace platform {
namespace {

int quitPipe[2] = {-1, -1};

void onQuitSignal(int)
{
    // write() may change errno under the code the signal interrupted.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(quitPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

int installQuitSignalPipe()
{
    if (quitPipe[0] >= 0)
        return quitPipe[0];
    // Made before the handlers that write to it; non-blocking, so a full pipe cannot hang them and
    // draining stops when empty.
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;

    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
    return quitPipe[0];
}

void drainQuitSignalPipe(int fd)
{
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

} // namespace platform
