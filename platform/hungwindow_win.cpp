// Whether a program's windows answer, by the system's own test
// (IsHungAppWindow); and a minidump of a hung process.
#include "platform/hungwindow.h"
#include "platform/wintext_win.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <windows.h>
// dbghelp.h builds on the types of windows.h.
#include <dbghelp.h>

namespace platform {
namespace {

struct Search
{
    DWORD pid = 0;
    std::vector<HWND> windows;
};

BOOL CALLBACK collectWindow(HWND window, LPARAM data)
{
    auto* search = reinterpret_cast<Search*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->pid && IsWindowVisible(window))
        search->windows.push_back(window);
    return TRUE;
}

// How long a window that the system does not yet call hung may take to answer a look.
constexpr UINT answerWaitMs = 200;

// A window hung at one look is forgotten once nobody has asked about it for this long.
constexpr long long forgetAfterMs = 10 * 60 * 1000;

class WinPinger : public WindowPinger
{
public:
    WindowAnswer look(long long pid, long long nowMs) override
    {
        WindowAnswer answer;
        Search search;
        search.pid = static_cast<DWORD>(pid);
        EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&search));
        for (HWND window : search.windows) {
            ++answer.windowsAsked;
            const auto key = reinterpret_cast<std::uintptr_t>(window);
            // The system's verdict (its thread has not taken a message for
            // about 5 s); Wine never gives it, but a message with
            // SMTO_ABORTIFHUNG is refused at once by a window the system calls
            // hung, and otherwise waits at most answerWaitMs.
            DWORD_PTR result = 0;
            const bool hung = IsHungAppWindow(window) ||
                              SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, answerWaitMs, &result) == 0;
            if (!hung) {
                hungSince.erase(key);
                continue;
            }
            const auto known = hungSince.emplace(key, Hung{nowMs, nowMs}).first;
            known->second.lookedAtMs = nowMs;
            answer.silentMs = std::max(answer.silentMs, nowMs - known->second.sinceMs);
        }
        for (auto it = hungSince.begin(); it != hungSince.end();)
            it = nowMs - it->second.lookedAtMs > forgetAfterMs ? hungSince.erase(it) : std::next(it);
        return answer;
    }

    std::string unavailableReason() const override { return {}; }

private:
    struct Hung
    {
        long long sinceMs = 0;
        long long lookedAtMs = 0;
    };
    std::map<std::uintptr_t, Hung> hungSince;
};

} // namespace

std::unique_ptr<WindowPinger> makeWindowPinger()
{
    return std::make_unique<WinPinger>();
}

bool writeProcessDump(long long pid, const std::string& path, std::string& writtenPath, std::string& reason)
{
    HANDLE process =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(pid));
    if (!process) {
        reason = "the process cannot be opened (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    const std::wstring widePath = wintext::toWide(path);
    HANDLE file =
        CreateFileW(widePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = "the file cannot be written (error " + std::to_string(GetLastError()) + ")";
        CloseHandle(process);
        return false;
    }
    const auto type = static_cast<MINIDUMP_TYPE>(MiniDumpWithDataSegs | MiniDumpWithHandleData |
                                                 MiniDumpWithUnloadedModules | MiniDumpWithThreadInfo);
    const bool written =
        MiniDumpWriteDump(process, static_cast<DWORD>(pid), file, type, nullptr, nullptr, nullptr) != FALSE;
    const DWORD error = GetLastError();
    CloseHandle(file);
    CloseHandle(process);
    if (!written) {
        DeleteFileW(widePath.c_str());
        reason = "MiniDumpWriteDump failed (error " + std::to_string(error) + ")";
        return false;
    }
    writtenPath = path;
    return true;
}

} // namespace platform
