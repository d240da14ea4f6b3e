#include "platform/childlifetime.h"

#include "platform/childjob_win.h"

#include <tlhelp32.h>

namespace platform {

// The job lives as long as this process: its handle is never closed, so the
// system closes it at the end and kills what is left in the job.
HANDLE childrenJob()
{
    static HANDLE job = [] {
        HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
        if (!created)
            return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            ::CloseHandle(created);
            return HANDLE(nullptr);
        }
        return created;
    }();
    return job;
}

void endWithParentInChild(long long)
{
}

void leadOwnGroupInChild()
{
}

bool tieChildToThisProcess(long long pid)
{
    HANDLE job = childrenJob();
    if (!job || pid <= 0 || pid > 0xFFFFFFFFLL)
        return false;
    HANDLE process = ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return false;
    const bool tied = ::AssignProcessToJobObject(job, process) != 0;
    ::CloseHandle(process);
    return tied;
}

void resumeChild(long long pid)
{
    if (pid <= 0 || pid > 0xFFFFFFFFLL)
        return;
    HANDLE threads = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (threads == INVALID_HANDLE_VALUE)
        return;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(threads, &entry); more; more = ::Thread32Next(threads, &entry)) {
        if (entry.th32OwnerProcessID != static_cast<DWORD>(pid))
            continue;
        if (HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
            ::ResumeThread(thread);
            ::CloseHandle(thread);
        }
    }
    ::CloseHandle(threads);
}

} // namespace platform
