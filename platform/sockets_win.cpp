#include "platform/sockets.h"

#include <winsock2.h>

namespace platform {

int systemListenBacklog()
{
    return SOMAXCONN;
}

int raiseListenBacklog(std::intptr_t socket)
{
    // Windows keeps the length of the first listen; the call does no harm.
    return ::listen(static_cast<SOCKET>(socket), SOMAXCONN) == 0 ? SOMAXCONN : 0;
}

} // namespace platform
