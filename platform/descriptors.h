#pragma once

#include <optional>

namespace platform {

/// Raises this process's soft limit of open descriptors (files, sockets) to
/// its hard limit, so that many linked clients do not use up the usual 1,024.
/// Does nothing where the system has no such limit (Windows).
void raiseDescriptorLimit();

/// The soft limit of open descriptors now in force; nothing where the system
/// sets none (Windows) or the limit is unlimited.
std::optional<long long> descriptorLimit();

} // namespace platform
