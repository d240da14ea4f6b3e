#include "platform/processwatch.h"

#include "platform/process.h"

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434 // the same number on every architecture
#endif

namespace platform {

namespace {

bool readable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&entry, 1, 0);
    while (ready < 0 && errno == EINTR);
    return ready != 0; // an error counts as ended: the watch is no use then
}

} // namespace

ProcessWatch ProcessWatch::open(long long pid, unsigned long long startTime)
{
    ProcessWatch watch;
    if (pid <= 0 || pid > 0x3fffffff || startTime == 0)
        return watch;
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0)
        return watch; // ENOSYS before Linux 5.3; ESRCH: it has gone
    watch.handle_ = fd;
    watch.pid_ = pid;
    // The descriptor holds whatever process had the pid when it was opened.
    // Its start time read now, while the descriptor says it still runs, is
    // that very process's: a pid is not given again before its process ends.
    const auto now = processStartTime(pid);
    if (!now || *now != startTime || watch.hasEnded())
        watch.close();
    return watch;
}

bool ProcessWatch::hasEnded() const
{
    return !valid() || readable(static_cast<int>(handle_));
}

void ProcessWatch::close()
{
    if (valid())
        ::close(static_cast<int>(handle_));
    handle_ = invalidHandle;
    pid_ = 0;
}

ProcessWatch::~ProcessWatch()
{
    close();
}

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept
    : handle_(std::exchange(other.handle_, invalidHandle)), pid_(std::exchange(other.pid_, 0))
{
}

ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept
{
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, invalidHandle);
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

} // namespace platform
