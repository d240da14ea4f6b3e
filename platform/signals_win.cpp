#include "platform/signals.h"

namespace platform {

// Windows ends a GUI program through its window messages; there is no signal
// to route.
int installQuitSignalPipe()
{
    return -1;
}

void drainQuitSignalPipe(int) {}

} // namespace platform
