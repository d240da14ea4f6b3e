#include "platform/processtree.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace platform {
namespace {

constexpr char markVariable[] = "TENDWELL_TREE";

// Signals the process whose /proc folder `procPidFd` is open: through the
// folder itself where the kernel takes it (never another process that got
// the same pid since), else by pid.
int signalThrough(int procPidFd, pid_t pid, int signal)
{
#ifdef SYS_pidfd_send_signal
    if (::syscall(SYS_pidfd_send_signal, procPidFd, signal, nullptr, 0) == 0)
        return 0;
    if (errno != ENOSYS && errno != EINVAL && errno != EBADF)
        return -1;
#endif
    (void)procPidFd;
    return ::kill(pid, signal);
}

// Reads the start of file `name` in folder `dirFd`; the bytes read, or -1.
ssize_t readAt(int dirFd, const char* name, char* buffer, size_t size)
{
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t total = 0;
    while (total < size) {
        const ssize_t got = ::read(fd, buffer + total, size - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += static_cast<size_t>(got);
    }
    ::close(fd);
    return static_cast<ssize_t>(total);
}

// True when the environment block in file `environ` of folder `dirFd` holds an
// entry that starts with `entry` (and, when `whole`, is exactly `entry`). Read
// byte by byte through a small buffer, so an entry across two reads is still
// seen. Async-signal-safe.
bool environHolds(int dirFd, const char* entry, size_t entryLength, bool whole)
{
    const int fd = ::openat(dirFd, "environ", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    size_t position = 0;  // within the current entry
    bool matching = true; // the current entry agrees with `entry` so far
    bool found = false;
    while (!found) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got && !found; ++i) {
            const char c = buffer[i];
            if (c == '\0') {
                found = matching && position >= entryLength;
                position = 0;
                matching = true;
                continue;
            }
            if (matching) {
                if (position < entryLength)
                    matching = c == entry[position];
                else if (whole)
                    matching = false;
                else
                    found = true;
            }
            ++position;
        }
    }
    ::close(fd);
    return found || (matching && position >= entryLength && position > 0);
}

struct ProcEntry
{
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    unsigned long long startTime = 0;
    bool marked = false;
};

// The fields of /proc/PID/stat this file needs; counted from the last ')'
// since the command name may hold spaces and parentheses.
bool parseStat(std::string_view text, ProcEntry& entry, char& state)
{
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size())
        return false;
    state = text[close + 2];
    // Fields after the state: ppid, pgrp, session, tty, tpgid, flags, minflt,
    // cminflt, majflt, cmajflt, utime, stime, cutime, cstime, priority, nice,
    // num_threads, itrealvalue, starttime.
    const char* cursor = text.data() + close + 3;
    const char* end = text.data() + text.size();
    unsigned long long fields[19] = {};
    for (int field = 0; field < 19; ++field) {
        while (cursor < end && *cursor == ' ')
            ++cursor;
        bool negative = false;
        if (cursor < end && *cursor == '-') {
            negative = true;
            ++cursor;
        }
        unsigned long long value = 0;
        bool digits = false;
        while (cursor < end && *cursor >= '0' && *cursor <= '9') {
            value = value * 10 + static_cast<unsigned>(*cursor - '0');
            ++cursor;
            digits = true;
        }
        if (!digits)
            return false;
        fields[field] = negative ? 0 : value;
    }
    entry.parent = static_cast<pid_t>(fields[0]);
    entry.group = static_cast<pid_t>(fields[1]);
    entry.startTime = fields[18];
    return true;
}

std::optional<ProcEntry> readEntry(int pidFd, pid_t pid)
{
    std::array<char, 1024> buffer;
    const ssize_t got = readAt(pidFd, "stat", buffer.data(), buffer.size());
    if (got <= 0)
        return std::nullopt;
    ProcEntry entry;
    entry.pid = pid;
    char state = '?';
    if (!parseStat(std::string_view(buffer.data(), static_cast<size_t>(got)), entry, state))
        return std::nullopt;
    if (state == 'Z' || state == 'X' || state == 'x')
        return std::nullopt; // ended: nothing left to end
    return entry;
}

std::optional<pid_t> pidOfName(const char* name)
{
    if (!name[0])
        return std::nullopt;
    long long value = 0;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9')
            return std::nullopt;
        value = value * 10 + (*c - '0');
        if (value > 0x7fffffff)
            return std::nullopt;
    }
    return value > 0 ? std::optional<pid_t>(static_cast<pid_t>(value)) : std::nullopt;
}

// Lists the processes of our own user, each with its parent, group and start
// time, and whether its environment holds `markEntry` (exactly, or as a
// prefix when `prefix`). A process started before `markedNotBefore` (a start
// time) cannot carry the mark: its environment is not read. False when /proc
// cannot be read.
bool listOwnProcesses(const std::string& markEntry, bool prefix, std::vector<ProcEntry>& out,
                      unsigned long long markedNotBefore = 0)
{
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return false;
    DIR* dir = ::fdopendir(::dup(procFd));
    if (!dir) {
        ::close(procFd);
        return false;
    }
    const uid_t uid = ::getuid();
    const pid_t self = ::getpid();
    while (const dirent* item = ::readdir(dir)) {
        const std::optional<pid_t> pid = pidOfName(item->d_name);
        if (!pid || *pid == self)
            continue;
        const int pidFd = ::openat(procFd, item->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pidFd < 0)
            continue;
        struct stat owner;
        if (::fstat(pidFd, &owner) == 0 && owner.st_uid == uid) {
            if (std::optional<ProcEntry> entry = readEntry(pidFd, *pid)) {
                entry->marked = !markEntry.empty() && entry->startTime >= markedNotBefore &&
                                environHolds(pidFd, markEntry.c_str(), markEntry.size(), !prefix);
                out.push_back(*entry);
            }
        }
        ::close(pidFd);
    }
    ::closedir(dir);
    ::close(procFd);
    return true;
}

// The marked processes, the members of the root's group while that group is
// still the root's, and every descendant of those by parent pid.
std::vector<TreeProcess> collectTree(const std::vector<ProcEntry>& processes, const TreeRoot* root)
{
    std::unordered_map<pid_t, const ProcEntry*> byPid;
    for (const ProcEntry& entry : processes)
        byPid.emplace(entry.pid, &entry);

    bool groupIsOurs = false;
    if (root && root->pid > 0) {
        // A group outlives its leader, and its number cannot be given to a new
        // process while it has members; a live leader of another start means
        // the number names someone else's group now.
        const auto leader = byPid.find(static_cast<pid_t>(root->pid));
        groupIsOurs = leader == byPid.end() || root->startTime == 0 || leader->second->startTime == root->startTime;
    }
    std::unordered_set<pid_t> inTree;
    for (const ProcEntry& entry : processes) {
        const bool isRoot = root && entry.pid == root->pid && (root->startTime == 0 || entry.startTime == root->startTime);
        const bool inGroup = groupIsOurs && entry.group == static_cast<pid_t>(root->pid);
        if (entry.marked || isRoot || inGroup)
            inTree.insert(entry.pid);
    }
    // Descendants: a child is never older than its parent, so a parent pid that
    // now names a younger process is not its parent.
    for (bool grew = true; grew;) {
        grew = false;
        for (const ProcEntry& entry : processes) {
            if (inTree.count(entry.pid) || !inTree.count(entry.parent))
                continue;
            if (entry.startTime < byPid.at(entry.parent)->startTime)
                continue;
            inTree.insert(entry.pid);
            grew = true;
        }
    }
    std::vector<TreeProcess> tree;
    for (const ProcEntry& entry : processes)
        if (inTree.count(entry.pid))
            tree.push_back({entry.pid, entry.startTime});
    return tree;
}

void signalEach(const std::vector<TreeProcess>& processes, int signal)
{
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return;
    for (const TreeProcess& process : processes) {
        if (process.pid <= 0 || process.pid > 0x7fffffff || process.pid == ::getpid())
            continue;
        char name[16];
        std::snprintf(name, sizeof name, "%lld", process.pid);
        const int pidFd = ::openat(procFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pidFd < 0)
            continue;
        // The folder stays that of the process it was opened for; its start time
        // tells whether that is still the one that was found.
        const std::optional<ProcEntry> now = readEntry(pidFd, static_cast<pid_t>(process.pid));
        if (now && now->startTime == process.startTime)
            signalThrough(pidFd, static_cast<pid_t>(process.pid), signal);
        ::close(pidFd);
    }
    ::close(procFd);
}

std::string markPrefixOfThisProcess()
{
    std::array<char, 1024> buffer;
    const int selfFd = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    unsigned long long startTime = 0;
    if (selfFd >= 0) {
        const ssize_t got = readAt(selfFd, "stat", buffer.data(), buffer.size());
        ProcEntry entry;
        char state = '?';
        if (got > 0 && parseStat(std::string_view(buffer.data(), static_cast<size_t>(got)), entry, state))
            startTime = entry.startTime;
        ::close(selfFd);
    }
    return std::to_string(::getpid()) + '.' + std::to_string(startTime) + '.';
}

// --- the keeper ---
// It runs in a process forked from a process with threads: from the fork on
// it uses nothing but system calls and its own stack.

struct KeeperArguments
{
    int watchFd;          // the keeper's end of a socket pair whose other end only we hold
    const char* entry;    // "TENDWELL_TREE=<pid>.<start>."
    size_t entryLength;
    uid_t uid;
};

// A child's process group as the keeper learns it: the child's pid and start time.
struct KeptGroup
{
    long long leader;
    unsigned long long startTime;
};

// The groups of the latest starts; older ones have long ended.
constexpr int keptGroupsMax = 4096;
KeptGroup keptGroups[keptGroupsMax];
int keptGroupCount = 0;
int keptGroupNext = 0;

// The descriptor of our end while the keeper runs; -1 without one.
int keeperFd = -1;

// True when process group `group` is still one of our children's: its leader
// has ended (the number cannot be given again while the group has members) or
// is the very process that was started.
bool isKeptGroup(int procFd, pid_t group)
{
    for (int i = 0; i < keptGroupCount; ++i) {
        if (keptGroups[i].leader != group)
            continue;
        char name[16];
        int length = 0;
        char digits[16];
        for (long long value = group; value > 0 && length < 15; value /= 10)
            digits[length++] = static_cast<char>('0' + value % 10);
        for (int j = 0; j < length; ++j)
            name[j] = digits[length - 1 - j];
        name[length] = '\0';
        const int leaderFd = ::openat(procFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (leaderFd < 0)
            return true;
        char buffer[1024];
        const ssize_t got = readAt(leaderFd, "stat", buffer, sizeof buffer);
        ::close(leaderFd);
        ProcEntry leader;
        char state = '?';
        if (got <= 0 || !parseStat(std::string_view(buffer, static_cast<size_t>(got)), leader, state))
            return true;
        return state == 'Z' || state == 'X' || leader.startTime == keptGroups[i].startTime;
    }
    return false;
}

struct LinuxDirent64
{
    unsigned long long inode;
    long long offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Kills every marked process of ours once; the number found.
int killMarkedOnce(const KeeperArguments& args)
{
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return 0;
    int found = 0;
    alignas(8) char entries[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, procFd, entries, sizeof entries);
        if (got <= 0)
            break;
        for (long offset = 0; offset < got;) {
            const auto* item = reinterpret_cast<const LinuxDirent64*>(entries + offset);
            offset += item->length;
            const std::optional<pid_t> pid = pidOfName(item->name);
            if (!pid || *pid == ::getpid())
                continue;
            const int pidFd = ::openat(procFd, item->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (pidFd < 0)
                continue;
            struct stat owner;
            if (::fstat(pidFd, &owner) == 0 && owner.st_uid == args.uid) {
                bool ours = environHolds(pidFd, args.entry, args.entryLength, false);
                if (!ours) {
                    char buffer[1024];
                    const ssize_t read = readAt(pidFd, "stat", buffer, sizeof buffer);
                    ProcEntry entry;
                    char state = '?';
                    ours = read > 0 && parseStat(std::string_view(buffer, static_cast<size_t>(read)), entry, state) &&
                           state != 'Z' && isKeptGroup(procFd, entry.group);
                }
                if (ours) {
                    ++found;
                    signalThrough(pidFd, *pid, SIGKILL);
                }
            }
            ::close(pidFd);
        }
    }
    ::close(procFd);
    return found;
}

[[noreturn]] void runKeeper(const KeeperArguments& args)
{
    // Out of our session: a signal to our group or the closing of our terminal
    // must not take the keeper with us before it has done its work.
    ::setsid();
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGTTIN, SIGTTOU})
        ::sigaction(signal, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_NAME, "tendwell-keeper", 0, 0, 0);
    if (::chdir("/") != 0) {
    }

    // Hold nothing of ours: no terminal, no pipe of a parent waiting for our
    // output, no socket, only the watched pipe as descriptor 3.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    if (args.watchFd != 3) {
        ::dup2(args.watchFd, 3);
    }
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
    {
        struct rlimit limit = {};
        const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? limit.rlim_cur
                               : 65536;
        for (rlim_t fd = 4; fd < top && fd < (1u << 20); ++fd)
            ::close(static_cast<int>(fd));
    }

    // Until we are gone, we tell it each child's group.
    char record[sizeof(KeptGroup)];
    size_t filled = 0;
    for (;;) {
        const ssize_t got = ::read(3, record + filled, sizeof record - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
        if (filled < sizeof record)
            continue;
        filled = 0;
        std::memcpy(&keptGroups[keptGroupNext], record, sizeof record);
        keptGroupNext = (keptGroupNext + 1) % keptGroupsMax;
        if (keptGroupCount < keptGroupsMax)
            ++keptGroupCount;
    }
    // We are gone: end what is left of our children's trees. A tree that is
    // still forking is scanned again, a bounded number of times.
    for (int round = 0; round < 40; ++round) {
        if (killMarkedOnce(args) == 0)
            break;
        struct timespec pause = {0, 25 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
}

} // namespace

const char* treeMarkVariable()
{
    return markVariable;
}

std::string ownTreeMarkPrefix()
{
    static const std::string prefix = markPrefixOfThisProcess();
    return prefix;
}

std::string newTreeMark(unsigned long long child, unsigned long long start)
{
    return ownTreeMarkPrefix() + std::to_string(child) + '.' + std::to_string(start);
}

std::vector<TreeProcess> treeProcesses(const TreeRoot& root)
{
    std::vector<ProcEntry> processes;
    const std::string entry = root.mark.empty() ? std::string() : std::string(markVariable) + '=' + root.mark;
    // The mark is this start's own: only the root and what was started after
    // it can carry it, which spares reading the environment of every older process.
    if (!listOwnProcesses(entry, false, processes, root.startTime))
        return {};
    return collectTree(processes, &root);
}

std::vector<TreeProcess> allTreeProcesses()
{
    std::vector<ProcEntry> processes;
    if (!listOwnProcesses(std::string(markVariable) + '=' + ownTreeMarkPrefix(), true, processes))
        return {};
    return collectTree(processes, nullptr);
}

void askToEnd(const std::vector<TreeProcess>& processes)
{
    signalEach(processes, SIGTERM);
}

void killNow(const std::vector<TreeProcess>& processes)
{
    signalEach(processes, SIGKILL);
}

bool keepTreesFromOutlivingUs()
{
    static std::mutex once;
    static bool kept = false;
    std::lock_guard<std::mutex> lock(once);
    if (kept)
        return true;

    // Everything the keeper needs is made before the fork.
    static std::string entry;
    entry = std::string(markVariable) + '=' + ownTreeMarkPrefix();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    const KeeperArguments args{fds[0], entry.c_str(), entry.size(), ::getuid()};

    // Forked twice, so that the keeper is nobody's child of ours to wait for.
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (middle == 0) {
        ::close(fds[1]);
        const pid_t keeper = ::fork();
        if (keeper == 0)
            runKeeper(args);
        ::_exit(keeper < 0 ? 1 : 0);
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(fds[1]);
        return false;
    }
    // Our end stays open until this process ends; no child inherits it
    // (close-on-exec).
    keeperFd = fds[1];
    kept = true;
    return true;
}

void reportTreeRoot(long long pid, unsigned long long startTime)
{
    if (keeperFd < 0 || pid <= 0)
        return;
    const KeptGroup group{pid, startTime};
    // Never blocks, never raises SIGPIPE: a keeper that is gone is not waited for.
    ::send(keeperFd, &group, sizeof group, MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace platform
