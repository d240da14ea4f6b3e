/*
 * Ties a watch to one process through a kernel handle that the object owns. open() fills the
 * handle and keeps it only if the creation time matches; hasEnded() polls it, and close() releases
 * it for the destructor and for move assignment.
 */
#include "platform/processwatch.h"

#include <windows.h>

#include <limits>
#include <utility>

namespace platform {

namespace {

HANDLE asHandle(std::intptr_t value)
{
    return reinterpret_cast<HANDLE>(value);
}

unsigned long long creationTimeOf(HANDLE process)
{
    FILETIME creation, exit, kernel, user;
    // A failed query gives 0, which cannot match in open(), since that refuses a start time of 0.
    if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user))
        return 0;
    return (static_cast<unsigned long long>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

} // namespace

ProcessWatch ProcessWatch::open(long long pid, unsigned long long startTime)
{
    ProcessWatch watch;
    if (pid <= 0 || pid > static_cast<long long>(std::numeric_limits<DWORD>::max()) || startTime == 0)
        return watch;
    HANDLE process =
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Failure is null here while valid() tests for -1, so a null must not reach handle_.
    if (!process)
        return watch;
    watch.handle_ = reinterpret_cast<std::intptr_t>(process);
    watch.pid_ = pid;
    // The handle holds one process for as long as it is open: its creation
    // time tells whether it is the one asked for.
    if (creationTimeOf(process) != startTime || watch.hasEnded())
        watch.close();
    return watch;
}

bool ProcessWatch::hasEnded() const
{
    // Anything but a timeout counts as ended, a failed wait included.
    return !valid() || ::WaitForSingleObject(asHandle(handle_), 0) != WAIT_TIMEOUT;
}

void ProcessWatch::close()
{
    if (valid())
        ::CloseHandle(asHandle(handle_));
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
    // Without this test, self-assignment would close the handle being kept.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, invalidHandle);
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

} // namespace platform
