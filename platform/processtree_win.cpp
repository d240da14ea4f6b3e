#include "platform/processtree.h"

#include "platform/childjob_win.h"
#include "platform/process.h"

#include <tlhelp32.h>
#include <unordered_map>
#include <unordered_set>
#include <windows.h>

namespace platform {
namespace {

class Handle
{
public:
    explicit Handle(HANDLE value) : value(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
    ~Handle()
    {
        if (value)
            ::CloseHandle(value);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return value; }
    explicit operator bool() const { return value != nullptr; }

private:
    HANDLE value;
};

struct Entry
{
    DWORD pid = 0;
    DWORD parent = 0;
    unsigned long long created = 0;
};

unsigned long long creationOf(HANDLE process)
{
    FILETIME creation, exit, kernel, user;
    if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user))
        return 0;
    return (static_cast<unsigned long long>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

// The running processes, with their parents and creation times; with
// `inJobOnly`, only those in the job of our children.
std::vector<Entry> listProcesses(bool inJobOnly)
{
    std::vector<Entry> entries;
    HANDLE job = childrenJob();
    if (inJobOnly && !job)
        return entries;
    Handle list(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!list)
        return entries;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(list.get(), &entry))
        return entries;
    const DWORD self = ::GetCurrentProcessId();
    do {
        if (entry.th32ProcessID == self || entry.th32ProcessID == 0)
            continue;
        Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID));
        if (!process || ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT)
            continue;
        BOOL inJob = FALSE;
        if (inJobOnly && (!::IsProcessInJob(process.get(), job, &inJob) || !inJob))
            continue;
        entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID, creationOf(process.get())});
    } while (::Process32NextW(list.get(), &entry));
    return entries;
}

// Opens process `pid` for `access` when it is still the one created at `created`.
HANDLE openSame(long long pid, unsigned long long created, DWORD access)
{
    if (pid <= 0 || pid > 0xFFFFFFFFLL)
        return nullptr;
    HANDLE process = ::OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return nullptr;
    if (::WaitForSingleObject(process, 0) != WAIT_TIMEOUT || (created != 0 && creationOf(process) != created)) {
        ::CloseHandle(process);
        return nullptr;
    }
    return process;
}

BOOL CALLBACK closeWindowOf(HWND window, LPARAM pid)
{
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner == static_cast<DWORD>(pid))
        ::PostMessageW(window, WM_CLOSE, 0, 0);
    return TRUE;
}

} // namespace

const char* treeMarkVariable()
{
    return "TENDWELL_TREE";
}

std::string newTreeMark(unsigned long long, unsigned long long)
{
    return {};
}

std::string ownTreeMarkPrefix()
{
    return {};
}

std::vector<TreeProcess> treeProcesses(const TreeRoot& root)
{
    // Descendants by parent pid, each created after its parent: a process that
    // names a parent whose pid was given to it later is older than that parent.
    const std::vector<Entry> entries = listProcesses(false);
    std::unordered_map<DWORD, const Entry*> byPid;
    for (const Entry& entry : entries)
        byPid.emplace(entry.pid, &entry);
    // The root, or (when it has ended) its pid as the parent its children name.
    std::unordered_map<DWORD, unsigned long long> inTree;
    if (root.pid > 0 && root.pid <= 0xFFFFFFFFLL) {
        // A live process of another start under the root's pid: the pid is
        // someone else's now, and so are the processes that name it.
        const auto holder = byPid.find(static_cast<DWORD>(root.pid));
        if (holder == byPid.end() || root.startTime == 0 || holder->second->created == root.startTime)
            inTree.emplace(static_cast<DWORD>(root.pid), root.startTime);
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const Entry& entry : entries) {
            if (inTree.count(entry.pid))
                continue;
            const auto parent = inTree.find(entry.parent);
            // A child is never older than its parent: an older process only
            // names a parent whose pid was given to the root later.
            if (parent == inTree.end() || entry.created < parent->second)
                continue;
            inTree.emplace(entry.pid, entry.created);
            grew = true;
        }
    }
    std::vector<TreeProcess> tree;
    for (const Entry& entry : entries) {
        const auto found = inTree.find(entry.pid);
        if (found == inTree.end())
            continue;
        const bool isRoot = entry.pid == static_cast<DWORD>(root.pid);
        if (isRoot && root.startTime != 0 && entry.created != root.startTime)
            continue;
        tree.push_back({entry.pid, entry.created});
    }
    return tree;
}

std::vector<TreeProcess> allTreeProcesses()
{
    std::vector<TreeProcess> all;
    for (const Entry& entry : listProcesses(true))
        all.push_back({entry.pid, entry.created});
    return all;
}

void askToEnd(const std::vector<TreeProcess>& processes)
{
    for (const TreeProcess& process : processes) {
        Handle open(openSame(process.pid, process.startTime, 0));
        if (open)
            ::EnumWindows(closeWindowOf, static_cast<LPARAM>(process.pid));
    }
}

void killNow(const std::vector<TreeProcess>& processes)
{
    for (const TreeProcess& process : processes) {
        Handle open(openSame(process.pid, process.startTime, PROCESS_TERMINATE));
        if (open)
            ::TerminateProcess(open.get(), 1);
    }
}

bool keepTreesFromOutlivingUs()
{
    return childrenJob() != nullptr;
}

void reportTreeRoot(long long, unsigned long long)
{
}

} // namespace platform
