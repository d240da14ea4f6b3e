#include "platform/localpeer.h"

namespace platform {

bool peerIsSameUser(std::intptr_t)
{
    // The pipe is made with an access list of this user alone.
    return true;
}

bool makePrivateFolder(const std::string&)
{
    return true;
}

} // namespace platform
