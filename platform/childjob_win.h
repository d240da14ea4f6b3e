#pragma once
// The job of this process's children (internal to the Windows half).

#include <windows.h>

namespace platform {

/// A job that kills its processes when its last handle closes; the handle is
/// never closed, so the system closes it when this process ends. Null when the
/// job could not be made.
HANDLE childrenJob();

} // namespace platform
