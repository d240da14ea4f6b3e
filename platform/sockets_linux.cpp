#include "platform/sockets.h"

#include <cstdio>
#include <sys/socket.h>

namespace platform {

int systemListenBacklog()
{
    int backlog = 0;
    if (std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
        if (std::fscanf(file, "%d", &backlog) != 1)
            backlog = 0;
        std::fclose(file);
    }
    return backlog > 0 ? backlog : SOMAXCONN;
}

int raiseListenBacklog(std::intptr_t socket)
{
    const int backlog = systemListenBacklog();
    // Listening again on a listening socket only changes the length of its queue.
    return ::listen(static_cast<int>(socket), backlog) == 0 ? backlog : 0;
}

} // namespace platform
