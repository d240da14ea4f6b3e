#include "platform/process.h"

// The Win32 headers depend on their order.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
// clang-format on
#include "platform/wintext_win.h"

#include <cstdint>
#include <limits>

namespace platform {
namespace {

using wintext::toUtf8;
using wintext::toWide;

// The process entry as the snapshot walk fills it; its size field is set to
// this before the first read.
static_assert(sizeof(void*) != 8 || sizeof(PROCESSENTRY32W) == 568, "unexpected PROCESSENTRY32W layout");

class Handle
{
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle()
    {
        if (isOpen())
            ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool isOpen() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// Process identifiers are 32-bit; 0 is the idle process. A wider value is
// refused rather than cut down to some other process's identifier.
bool toProcessId(long long pid, DWORD& out)
{
    if (pid <= 0 || pid > static_cast<long long>(std::numeric_limits<DWORD>::max()))
        return false;
    out = static_cast<DWORD>(pid);
    return true;
}

// One argument of a command line, quoted so that the usual command-line
// parsing gives it back unchanged.
std::wstring quotedArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    for (auto it = argument.begin();; ++it) {
        size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        quoted.push_back(*it);
    }
    quoted.push_back(L'"');
    return quoted;
}

bool isUsable(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// The TOKEN_USER block of a process's token; empty when it cannot be read.
std::vector<unsigned char> tokenUserOf(HANDLE process)
{
    HANDLE rawToken = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &rawToken))
        return {};
    Handle token(rawToken);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return {};
    return buffer;
}

} // namespace

ProcessSnapshot ProcessSnapshot::take()
{
    return read(false);
}

ProcessSnapshot ProcessSnapshot::takeOwn()
{
    return read(true);
}

ProcessSnapshot ProcessSnapshot::read(bool ownOnly)
{
    ProcessSnapshot snapshot;
    Handle list(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!list.isOpen())
        return snapshot;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    if (!::Process32FirstW(list.get(), &entry))
        return snapshot;
    snapshot.valid_ = true;
    do {
        if (ownOnly && !isSameUserProcess(static_cast<long long>(entry.th32ProcessID)))
            continue;
        ProcessInfo info;
        info.pid = static_cast<long long>(entry.th32ProcessID);
        info.exeName = toUtf8(entry.szExeFile);
        snapshot.add(std::move(info));
    } while (::Process32NextW(list.get(), &entry));
    return snapshot;
}

std::vector<long long> ProcessSnapshot::pidsRunning(const std::string& path) const
{
    // The process entries carry only the executable's file name.
    return pidsNamed(fileNameOf(path));
}

bool terminateProcess(long long pid)
{
    DWORD processId;
    if (!toProcessId(pid, processId))
        return false;
    // The handle is closed at once, so no child process needs to inherit it.
    Handle process(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, processId));
    if (!process.isOpen())
        return false;
    DWORD exitCode = STILL_ACTIVE;
    ::GetExitCodeProcess(process.get(), &exitCode);
    return ::TerminateProcess(process.get(), exitCode) != 0;
}

void killProcessesByImage(const std::string& path)
{
    const std::wstring imageName = toWide(fileNameOf(path));
    // taskkill reads '*' and '?' as wildcards; no file name holds them, and
    // such a name must not kill every process it happens to match.
    if (imageName.empty() || imageName.find_first_of(L"*?") != std::wstring::npos)
        return;
    // taskkill is a system program: take it from the system folder rather than
    // from whatever folder the search would look at first.
    wchar_t systemFolder[MAX_PATH];
    const UINT folderLength = ::GetSystemDirectoryW(systemFolder, MAX_PATH);
    if (folderLength == 0 || folderLength >= MAX_PATH)
        return;
    const std::wstring program = std::wstring(systemFolder, folderLength) + L"\\taskkill.exe";
    std::wstring commandLine = quotedArgument(program) + L" /F /IM " + quotedArgument(imageName);

    // Its output and errors go where ours go; without a console of our own it
    // runs without a window.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    BOOL inheritHandles = FALSE;
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (isUsable(output) || isUsable(error)) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = output;
        startup.hStdError = error;
        inheritHandles = TRUE;
    }
    const DWORD creationFlags = ::GetConsoleWindow() ? 0 : CREATE_NO_WINDOW;
    PROCESS_INFORMATION started = {};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, inheritHandles, creationFlags, nullptr,
                          nullptr, &startup, &started))
        return;
    Handle thread(started.hThread);
    Handle process(started.hProcess);
    ::WaitForSingleObject(process.get(), INFINITE);
}

std::optional<unsigned long long> processStartTime(long long pid)
{
    DWORD processId;
    if (!toProcessId(pid, processId))
        return std::nullopt;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, processId));
    if (!process.isOpen())
        return std::nullopt;
    // A process that has ended stays open while someone holds a handle to it;
    // only the wait tells.
    if (::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT)
        return std::nullopt;
    FILETIME creation, exit, kernel, user;
    if (!::GetProcessTimes(process.get(), &creation, &exit, &kernel, &user))
        return std::nullopt;
    return (static_cast<unsigned long long>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

bool isSameUserProcess(long long pid)
{
    DWORD processId;
    if (!toProcessId(pid, processId))
        return false;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, processId));
    if (!process.isOpen() || ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT)
        return false;
    const auto theirs = tokenUserOf(process.get());
    const auto ours = tokenUserOf(::GetCurrentProcess());
    if (theirs.empty() || ours.empty())
        return false;
    return ::EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                      reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid) != 0;
}

bool processOwnsTcpConnection(long long pid, unsigned short localPort, unsigned short remotePort)
{
    DWORD processId;
    if (!toProcessId(pid, processId) || localPort == 0 || remotePort == 0)
        return false;
    // The table may grow between asking for its size and reading it.
    std::vector<unsigned char> buffer;
    ULONG size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 5 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                       TCP_TABLE_OWNER_PID_ALL, 0);
        size += 16 * sizeof(MIB_TCPROW_OWNER_PID);
    }
    if (result != NO_ERROR)
        return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    const DWORD loopback = ::htonl(INADDR_LOOPBACK);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwOwningPid == processId && row.dwLocalAddr == loopback && row.dwRemoteAddr == loopback &&
            ::ntohs(static_cast<u_short>(row.dwLocalPort)) == localPort &&
            ::ntohs(static_cast<u_short>(row.dwRemotePort)) == remotePort)
            return true;
    }
    return false;
}

bool connectionHeldBySameUser(unsigned short localPort, unsigned short remotePort)
{
    if (localPort == 0 || remotePort == 0)
        return false;
    std::vector<unsigned char> buffer;
    ULONG size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 5 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                       TCP_TABLE_OWNER_PID_ALL, 0);
        size += 16 * sizeof(MIB_TCPROW_OWNER_PID);
    }
    if (result != NO_ERROR)
        return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    const DWORD loopback = ::htonl(INADDR_LOOPBACK);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == loopback && row.dwRemoteAddr == loopback &&
            ::ntohs(static_cast<u_short>(row.dwLocalPort)) == localPort &&
            ::ntohs(static_cast<u_short>(row.dwRemotePort)) == remotePort)
            return row.dwOwningPid != 0 && isSameUserProcess(static_cast<long long>(row.dwOwningPid));
    }
    return false;
}

} // namespace platform
