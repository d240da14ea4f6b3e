// What the end-to-end tests under Wine ask of the Windows machine itself.
//
//   wine_probe list          one line "<pid> <image name>" per process
//   wine_probe kill NAME...  ends every process of these image names (exit code 1)
//   wine_probe crash NAME    makes every process of image NAME crash: each of
//                            its threads is handed a call to address 0 (an
//                            APC); the first that waits alertably, as Qt's
//                            event loop does, raises an access violation
//                            there that nothing handles, as a crash of the
//                            program itself would
//
// Exit code 0 when done, 1 when nothing was found or a step failed, 2 on a bad
// command line.
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>
#include <windows.h>
// tlhelp32.h needs windows.h before it.
#include <tlhelp32.h>

namespace {

struct Entry
{
    DWORD pid;
    std::wstring name;
};

std::vector<Entry> processes()
{
    std::vector<Entry> entries;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return entries;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        entries.push_back({entry.th32ProcessID, entry.szExeFile});
    CloseHandle(snapshot);
    return entries;
}

bool crash(DWORD pid)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    bool queued = false;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid)
            continue;
        if (HANDLE thread = OpenThread(THREAD_SET_CONTEXT, FALSE, entry.th32ThreadID)) {
            queued = QueueUserAPC(reinterpret_cast<PAPCFUNC>(static_cast<void*>(nullptr)), thread, 0) || queued;
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
    return queued;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 2 && !std::wcscmp(argv[1], L"list")) {
        for (const Entry& e : processes())
            std::printf("%lu %ls\n", static_cast<unsigned long>(e.pid), e.name.c_str());
        return 0;
    }
    if (argc >= 3 && !std::wcscmp(argv[1], L"kill")) {
        for (const Entry& e : processes()) {
            for (int i = 2; i < argc; ++i) {
                if (_wcsicmp(e.name.c_str(), argv[i]))
                    continue;
                if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, e.pid)) {
                    TerminateProcess(process, 1);
                    WaitForSingleObject(process, 5000);
                    CloseHandle(process);
                }
            }
        }
        return 0;
    }
    if (argc == 3 && !std::wcscmp(argv[1], L"crash")) {
        int crashed = 0;
        for (const Entry& e : processes())
            if (!_wcsicmp(e.name.c_str(), argv[2]) && crash(e.pid))
                ++crashed;
        std::printf("%d crashed\n", crashed);
        return crashed > 0 ? 0 : 1;
    }
    std::fputs("usage: wine_probe list | kill NAME... | crash NAME\n", stderr);
    return 2;
}
