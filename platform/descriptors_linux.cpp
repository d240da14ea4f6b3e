/*
 * Reads and raises this process's soft RLIMIT_NOFILE with getrlimit and setrlimit.
 */
#include "platform/descriptors.h"

#include <sys/resource.h>

namespace platform {

void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    // rlim_max goes back as it was read; lowering it could not be undone without privilege.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<long long> descriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<long long>(limit.rlim_cur);
}

} // namespace platform
