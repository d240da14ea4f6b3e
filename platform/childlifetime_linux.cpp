#include "platform/childlifetime.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace platform {

void endWithParentInChild(long long parentPid)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between the fork and the request above.
    if (static_cast<long long>(::getppid()) != parentPid)
        ::_exit(127);
}

void leadOwnGroupInChild()
{
    ::setpgid(0, 0);
}

bool tieChildToThisProcess(long long)
{
    return true;
}

void resumeChild(long long)
{
}

void startProgramsWithoutCrashDialogs()
{
}

} // namespace platform
