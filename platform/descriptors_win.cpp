#include "platform/descriptors.h"

namespace platform {

// Sockets and handles have no per-process soft limit to raise on Windows.
void raiseDescriptorLimit() {}

std::optional<long long> descriptorLimit()
{
    return std::nullopt;
}

} // namespace platform
