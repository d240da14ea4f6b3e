#pragma once

#include <cstdint>

namespace platform {

/// The system's own notice of one process's end, for a process that is not
/// our child: a handle that the event loop waits on.
/// - Linux (5.3 and later): a pidfd (pidfd_open()), readable once the process
///   has ended. Older kernels have none: open() gives an invalid watch.
/// - Windows: a process handle opened with SYNCHRONIZE, signalled once the
///   process has ended.
/// A watch is opened on one process only: the one that `pid` names with start
/// time `startTime` (processStartTime()). Should the pid have gone to another
/// process in the meantime, nothing is watched.
class ProcessWatch
{
public:
    ProcessWatch() = default;
    ~ProcessWatch();
    ProcessWatch(ProcessWatch&& other) noexcept;
    ProcessWatch& operator=(ProcessWatch&& other) noexcept;
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    /// Watches process `pid` while it is the process of start time
    /// `startTime`. Not valid() when the system cannot watch it, when no
    /// such process runs, or when it has already ended.
    static ProcessWatch open(long long pid, unsigned long long startTime);

    bool valid() const { return handle_ != invalidHandle; }
    /// Linux: the descriptor, to be waited on for reading; Windows: the HANDLE.
    std::intptr_t nativeHandle() const { return handle_; }
    long long pid() const { return pid_; }
    /// True once the watched process has ended (a look, not a wait); true
    /// for an invalid watch.
    bool hasEnded() const;

private:
    static constexpr std::intptr_t invalidHandle = -1;
    void close();
    std::intptr_t handle_ = invalidHandle;
    long long pid_ = 0;
};

} // namespace platform
