#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

/// How the top-level windows of one process answer the window system.
struct WindowAnswer
{
    /// Visible top-level windows of the process that can be asked at all.
    int windowsAsked = 0;
    /// The longest time, in ms, that one of them has gone without answering
    /// (0 when every one answers, or none could be asked).
    long long silentMs = 0;
};

/// Asks the windows of processes whether they still answer, the way the
/// system's own "not responding" test does:
///
/// - Windows: every visible top-level window of the process (EnumWindows and
///   GetWindowThreadProcessId) is asked with IsHungAppWindow and with a
///   WM_NULL sent with SendMessageTimeout (SMTO_ABORTIFHUNG, 200 ms at most);
///   a window the system calls hung (its thread has not taken a message for
///   about 5 s), or that does not take the message in time, is silent from the
///   first look that saw it so.
/// - Linux: only on an X11 display (DISPLAY set; a Wayland session's native
///   windows are not X windows). The windows are found by their _NET_WM_PID
///   property (top-level windows and their first level of children, where a
///   window manager puts its frames); a window that lists _NET_WM_PING in its
///   WM_PROTOCOLS gets a ping each look, and is silent from the oldest ping it
///   has not answered. A window without _NET_WM_PING cannot be asked. libxcb
///   is loaded on first use; without it, or without a display, nothing can be
///   asked.
///
/// Windows that vanish are forgotten. Keep one object for the whole run and
/// ask it from one thread; each look costs a walk of the window list, so ask
/// every few seconds, and only for programs that want it.
class WindowPinger
{
public:
    virtual ~WindowPinger() = default;
    /// What the windows of `pid` answered, at monotonic time `nowMs`.
    virtual WindowAnswer look(long long pid, long long nowMs) = 0;
    /// A few words on why nothing can be asked here (empty when windows can be asked).
    virtual std::string unavailableReason() const = 0;
};

/// The pinger of this system; never null.
std::unique_ptr<WindowPinger> makeWindowPinger();

/// Writes a dump of the running process `pid` to `path` (replaced when it
/// exists), to look at why it hangs; false, with `reason`, when it cannot be
/// written. Blocks for as long as the dump takes (seconds): call it off the
/// main thread.
/// - Windows: MiniDumpWriteDump of the process: its threads' stacks, data
///   segments, handles and loaded modules.
/// - Linux: a core file made by gcore (gdb) when it is installed and the
///   system lets it attach to the process (ptrace); `path` gets ".<pid>" added
///   by gcore, which is what `writtenPath` says.
bool writeProcessDump(long long pid, const std::string& path, std::string& writtenPath, std::string& reason);

} // namespace platform
