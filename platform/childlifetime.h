#pragma once

namespace platform {

/// Child programs never outlive the program that started them, however it
/// ends (an exit, a kill, a crash), so that a new start never runs a second
/// copy of each.
///
/// Linux: called in the new child between fork and exec. Asks the kernel for
/// SIGKILL when the parent dies, and ends the child at once when the parent
/// `parentPid` has already gone. Uses only async-signal-safe calls.
/// Windows: does nothing.
void endWithParentInChild(long long parentPid);

/// Called in the new child between fork and exec, like the one above. Linux:
/// makes the child the leader of a process group of its own, so that what it
/// starts can be found and ended with it. Windows: does nothing.
void leadOwnGroupInChild();

/// Called in the parent once child `pid` runs. Windows: puts it into a job
/// object of this process that kills its processes when the last handle to
/// it closes (at this process's end). Linux: does nothing. False when the
/// child could not be tied.
bool tieChildToThisProcess(long long pid);

/// Windows: a child is created suspended, so that it is in the job before it
/// can start a process of its own; this lets its threads run. Linux: does
/// nothing.
void resumeChild(long long pid);

/// Called in the parent before it starts a program (a child, or a program it
/// starts detached): a program it starts that crashes ends at once, instead of
/// being held alive by the system's crash dialog until someone closes it, so
/// that its end is seen and it is started again.
/// Windows: sets this process's error mode to include SEM_FAILCRITICALERRORS,
/// SEM_NOGPFAULTERRORBOX and SEM_NOOPENFILEERRORBOX, which every program it
/// starts inherits (nothing here creates one with CREATE_DEFAULT_ERROR_MODE).
/// Under Wine, whose crash handler does not read the error mode but starts its
/// debugger with the crash dialog, "winedbg.exe=d" is added to WINEDLLOVERRIDES
/// in this process's environment, so that a started program that crashes
/// finds no debugger to start and ends at once. Linux: nothing (a crash ends
/// a process by its signal). Cheap and harmless to call again.
void startProgramsWithoutCrashDialogs();

} // namespace platform
