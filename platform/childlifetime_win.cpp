#include "platform/childlifetime.h"

#include "platform/childjob_win.h"

#include <tlhelp32.h>

#include <string>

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
        // A process of the job that meets an unhandled exception ends at once,
        // also one that set its own error mode; a system that does not know
        // this limit still gets the job without it.
        limits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
        bool limited = ::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        if (!limited) {
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            limited = ::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        if (!limited) {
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

namespace {

bool runningUnderWine()
{
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Wine's overrides: "name[,name...]=mode" entries separated by ';'.
void disableWineDebuggerForChildren()
{
    const wchar_t* const variable = L"WINEDLLOVERRIDES";
    const wchar_t* const entry = L"winedbg.exe=d";
    std::wstring value(32767, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(variable, value.data(), static_cast<DWORD>(value.size()));
    value.resize(length < value.size() ? length : 0);
    if (value.find(entry) != std::wstring::npos)
        return;
    value = value.empty() ? std::wstring(entry) : value + L";" + entry;
    ::SetEnvironmentVariableW(variable, value.c_str());
}

} // namespace

void startProgramsWithoutCrashDialogs()
{
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    static const bool underWine = runningUnderWine();
    if (underWine)
        disableWineDebuggerForChildren();
}

} // namespace platform
