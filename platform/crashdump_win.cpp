#include "platform/crashdump.h"
#include "platform/wintext_win.h"

#include <vector>
#include <windows.h>
// dbghelp.h builds on the types of windows.h.
#include <dbghelp.h>

namespace platform {
namespace {

using wintext::toWide;

// The full dump path, prepared at install time up to the time of the crash;
// the filter fills in the time and writes the rest without allocating.
std::vector<wchar_t> dumpPath;
std::size_t timeOffset = 0;

void putTwoDigits(wchar_t*& at, unsigned value)
{
    *at++ = static_cast<wchar_t>(L'0' + value / 10 % 10);
    *at++ = static_cast<wchar_t>(L'0' + value % 10);
}

// Set by the first thread that enters the filter.
volatile LONG dumpStarted = 0;

LONG WINAPI writeCrashDump(EXCEPTION_POINTERS* exceptionInfo)
{
    // Threads that fault while the dump is written (or after it) wait for the
    // end of the process: two writers at once would stop each other's threads
    // and neither would finish. The first thread's return ends the process.
    if (InterlockedCompareExchange(&dumpStarted, 1, 0) != 0) {
        Sleep(INFINITE);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t* at = dumpPath.data() + timeOffset;
    putTwoDigits(at, now.wMonth);
    putTwoDigits(at, now.wDay);
    *at++ = L'_';
    putTwoDigits(at, now.wHour);
    putTwoDigits(at, now.wMinute);
    putTwoDigits(at, now.wSecond);

    HANDLE file =
        CreateFileW(dumpPath.data(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != nullptr && file != INVALID_HANDLE_VALUE) {
        MINIDUMP_EXCEPTION_INFORMATION dumpInfo;
        dumpInfo.ThreadId = GetCurrentThreadId();
        dumpInfo.ExceptionPointers = exceptionInfo;
        dumpInfo.ClientPointers = FALSE;
        MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpWithFullMemory, &dumpInfo, nullptr,
                          nullptr);
        CloseHandle(file);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

bool installCrashDumpHandler(const std::string& dumpFolder)
{
    if (dumpFolder.empty())
        return false;
    const std::wstring prefix = toWide(dumpPathPrefix(dumpFolder));
    if (prefix.empty())
        return false; // not valid UTF-8
    const std::wstring placeholder = prefix + L"MMdd_hhmmss.dmp";
    dumpPath.assign(placeholder.begin(), placeholder.end());
    dumpPath.push_back(L'\0');
    timeOffset = prefix.size();
    SetUnhandledExceptionFilter(writeCrashDump);
    return true;
}

} // namespace platform
