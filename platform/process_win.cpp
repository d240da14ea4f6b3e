#include "platform/process.h"

// The Win32 headers depend on their order.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
// clang-format on
#include "platform/processlaunch.h"
#include "platform/wintext_win.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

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

// The session a process runs in; nothing when it cannot be told.
std::optional<DWORD> sessionOf(DWORD processId)
{
    DWORD session = 0;
    if (!::ProcessIdToSessionId(processId, &session))
        return std::nullopt;
    return session;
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

namespace detail {

std::string nameKey(const std::string& name)
{
    std::wstring text = toWide(name);
    if (text.empty())
        return name;
    const int size = static_cast<int>(text.size());
    std::wstring upper(text.size(), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(), size, upper.data(), size, nullptr,
                        nullptr, 0) != size)
        return name;
    return toUtf8(upper);
}

} // namespace detail

void killProcessesByImage(const std::string& path)
{
    const std::string name = fileNameOf(path);
    if (!detail::isQueryableName(name))
        return;
    const DWORD self = ::GetCurrentProcessId();
    const std::optional<DWORD> ourSession = sessionOf(self);
    if (!ourSession)
        return;
    for (const long long pid : ProcessSnapshot::takeOwn().pidsNamed(name))
        if (pid != static_cast<long long>(self) && sessionOf(static_cast<DWORD>(pid)) == ourSession)
            terminateProcess(pid);
}

std::vector<ProcessIdentity> errorReportersOf(const std::vector<long long>& pids)
{
    std::vector<ProcessIdentity> found;
    if (pids.empty())
        return found;
    const std::optional<DWORD> ourSession = sessionOf(::GetCurrentProcessId());
    if (!ourSession)
        return found;
    for (const long long pid : ProcessSnapshot::takeOwn().pidsNamed("WerFault.exe")) {
        if (sessionOf(static_cast<DWORD>(pid)) != ourSession)
            continue;
        const std::optional<unsigned long long> startTime = processStartTime(pid);
        const std::optional<ProcessLaunch> launch = readProcessLaunch(pid);
        if (!startTime || !launch)
            continue;
        const std::optional<long long> reported = reportedPidOf(launch->arguments);
        // The command line read is that of the process whose start time was taken.
        if (reported && std::find(pids.begin(), pids.end(), *reported) != pids.end() &&
            processStartTime(pid) == startTime)
            found.push_back({pid, *startTime});
    }
    return found;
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

namespace {

// The pid that owns the IPv4 loopback connection from `localPort` to
// `remotePort`, as the system's TCP table says; nullopt when the table cannot
// be read or holds no such connection.
std::optional<DWORD> loopbackConnectionOwner(unsigned short localPort, unsigned short remotePort)
{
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
        return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    const DWORD loopback = ::htonl(INADDR_LOOPBACK);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == loopback && row.dwRemoteAddr == loopback &&
            ::ntohs(static_cast<u_short>(row.dwLocalPort)) == localPort &&
            ::ntohs(static_cast<u_short>(row.dwRemotePort)) == remotePort)
            return row.dwOwningPid;
    }
    return std::nullopt;
}

} // namespace

bool processOwnsTcpConnection(long long pid, unsigned short localPort, unsigned short remotePort)
{
    DWORD processId;
    if (!toProcessId(pid, processId) || localPort == 0 || remotePort == 0)
        return false;
    return loopbackConnectionOwner(localPort, remotePort) == processId;
}

bool connectionHeldBySameUser(unsigned short localPort, unsigned short remotePort)
{
    if (localPort == 0 || remotePort == 0)
        return false;
    const std::optional<DWORD> owner = loopbackConnectionOwner(localPort, remotePort);
    return owner && *owner != 0 && isSameUserProcess(static_cast<long long>(*owner));
}

} // namespace platform
