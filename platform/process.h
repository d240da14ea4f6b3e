#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace platform {

/// One entry of the system's process list.
///
/// A process answers to every non-empty name it carries, compared as the
/// system compares file names (detail::nameKey()): on Linux byte for byte, on
/// Windows without regard to letter case ("Tracked2.exe" answers to
/// "tracked2.exe"):
/// - Windows: `exeName` is the executable file name of the process entry (no
///   directory); every other field stays empty.
/// - Linux: `exeName` is the file name of the executable (empty when the
///   process belongs to another user and its executable cannot be read),
///   `argv0Name` the file name of its argv[0], `commName` the kernel's command
///   name (for a script started through its "#!" line: the script's file name,
///   cut to 15 characters; for one started through "#!/usr/bin/env": the
///   interpreter's), and `scriptName` the whole file name of the script it runs
///   (see scriptOfCommandLine(); empty for a process that runs none).
///
/// A process also runs up to two program files, each known by its full path
/// (Linux only; see ProcessSnapshot::pidsRunning()): `exePath`, its executable
/// as /proc/PID/exe shows it (symbolic links resolved; " (deleted)" taken off
/// for a file removed or replaced since the start; empty for another user's
/// process), and `scriptPath`, the script it runs, made absolute against its
/// working directory (/proc/PID/cwd) when written relative (as written, and
/// then of no use as a path, when that directory cannot be read).
struct ProcessInfo
{
    long long pid = 0;
    std::string exeName;
    std::string argv0Name;
    std::string commName;
    std::string scriptName;
    std::string exePath;
    std::string scriptPath;
    unsigned long long startTime = 0; // processStartTime() as read with the list (Linux); 0: not read
};

/// The process list as it was at one moment. Take one and ask it many
/// questions: each question is a hash lookup, so asking a hundred names or
/// paths costs about what asking one does. Zombies and kernel threads are never
/// listed.
class ProcessSnapshot
{
public:
    /// Reads the system's process list. The result is not valid() when the
    /// list could not be read at all; processes that end while it is being read
    /// are left out, and so is (on Linux) a process whose program is still
    /// being loaded, a moment after its start.
    static ProcessSnapshot take();

    /// Like take(), listing only the processes of the calling process's own
    /// user (Linux: the owner of /proc/PID, its effective uid, equals our real
    /// uid; Windows: the user of its token is ours). Another user's process of
    /// a name never answers for one of ours. Not valid() when the list, or a
    /// process in it, could not be read for lack of descriptors or memory.
    static ProcessSnapshot takeOwn();

    /// False when the process list could not be read; such a snapshot holds no
    /// process.
    bool valid() const { return valid_; }

    /// True when some process answers to `name` (by the system's rule of
    /// letter case, see ProcessInfo), by one of the names of ProcessInfo. A name with a directory part ('/' or
    /// '\\') or an empty name never matches.
    bool contains(const std::string& name) const;

    /// The pids of every process that answers to `name`, by the rule of
    /// contains(), in list order.
    std::vector<long long> pidsNamed(const std::string& name) const;

    /// The pids of every process that runs the program file at `path`, in list
    /// order.
    /// - Linux: `path` must be absolute (any other path runs nothing). A
    ///   process runs it when its `exePath` or its `scriptPath` is the same file
    ///   path: both sides are compared in their canonical form (symbolic links,
    ///   "." and ".." resolved; a path that no longer names a file is compared
    ///   as written), so a program started through a link, or whose file has
    ///   been replaced while it runs, still counts. A binary that merely gets
    ///   the file as an argument (an editor, a viewer) does not. Only a
    ///   takeOwn() snapshot knows the paths of every process it lists.
    /// - Windows: the processes that answer to the file name of `path`, by the
    ///   rule of contains().
    /// The first question resolves the scripts' paths once; after that a
    /// question costs the resolving of its own path and a hash lookup.
    std::vector<long long> pidsRunning(const std::string& path) const;

    /// The start time (processStartTime()) of listed process `pid` as the
    /// list read it; 0 when not listed or not read with the list (Windows).
    unsigned long long startTimeOf(long long pid) const
    {
        for (const auto& process : processes_)
            if (process.pid == pid)
                return process.startTime;
        return 0;
    }

    /// Every listed process, in the order the system reported them.
    const std::vector<ProcessInfo>& processes() const { return processes_; }

private:
    static ProcessSnapshot read(bool ownOnly);
    void add(ProcessInfo info);

    bool valid_ = false;
    std::vector<ProcessInfo> processes_;
    std::unordered_set<std::string> names_;
    // Canonical program path -> pids in list order; filled by the first
    // pidsRunning() (Linux).
    mutable std::unordered_map<std::string, std::vector<long long>> programs_;
    mutable bool programsIndexed_ = false;
};

/// True when a process answering to `name` runs now: one fresh snapshot, one
/// question. False when the process list cannot be read.
inline bool isProcessRunning(const std::string& name)
{
    return ProcessSnapshot::take().contains(name);
}

/// The part of `path` after its last '/' or '\\' (the whole text when it has
/// neither).
inline std::string fileNameOf(const std::string& path)
{
    const auto separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

/// The script file that a process of command line `argv` runs, as written
/// there (relative to the process's working directory unless it starts with
/// '/'); nothing when it runs none. Pure: nothing is read.
///
/// argv[0] must name an interpreter by its file name, a version at its end
/// left aside ("python3.11" is python): the shells sh, bash, dash, ash, zsh,
/// ksh, mksh, pdksh, yash, posh, csh, tcsh and fish, python, pypy, perl, ruby,
/// node (nodejs), php, lua, luajit, tclsh, wish and Rscript. Its options are
/// passed over, each with its value where it takes one (python -W arg, sh -o
/// name, perl -I dir); the script is the first word after them, or the word
/// after "--". An option that brings the code along or has it read from
/// elsewhere means that no script file runs: sh -c and -s, python -c and -m,
/// perl -e, node -e and -p, php -r, a lone "-" (standard input); php -f FILE
/// names the script itself.
///
/// Before the interpreter may come env (as a "#!/usr/bin/env" line runs it)
/// with its options (-u NAME, -C DIR, -S "words", split at blanks) and its
/// NAME=VALUE assignments. Any other program runs no script, whatever its
/// arguments: a binary with a file argument (an editor, a viewer) does not run
/// that file.
std::optional<std::string> scriptOfCommandLine(const std::vector<std::string>& argv);

/// True when a command line that starts with `argv0` may run a script by the
/// rule of scriptOfCommandLine(): its file name names env or an interpreter. A
/// snapshot reads a process's command line past argv[0] only then.
bool mayRunScript(const std::string& argv0);

/// Ends process `pid` at once. Windows: OpenProcess, GetExitCodeProcess, then
/// TerminateProcess with the exit code just read (259, STILL_ACTIVE, for a
/// running process), CloseHandle. Linux: SIGKILL. Returns whether the kill was
/// sent; false for a pid that cannot name one process (zero, negative, out of
/// range) without sending anything.
bool terminateProcess(long long pid);

/// Kills every process of our own user whose image is the file-name part of
/// `path` and returns. Never the calling process itself, never another
/// user's process. Windows: the processes of the name (any letter case) that
/// run in our own session, ended by terminateProcess(). Linux: SIGKILL to
/// every process whose executable, argv[0] or command name (ProcessInfo's
/// exeName, argv0Name, commName) is that file name; a script of that name that
/// an interpreter runs is spared.
void killProcessesByImage(const std::string& path);

/// A process known by its pid together with its start time
/// (processStartTime()): a later process with the same pid is another one.
struct ProcessIdentity
{
    long long pid = 0;
    unsigned long long startTime = 0;
};

/// The pid that an error reporter's command line names after "-p" (Windows's
/// "WerFault.exe -u -p 1234 -s 568"; "/p" and any letter case alike), given
/// its arguments without the program; nothing when none is named or the value
/// is no pid. Pure: nothing is read.
std::optional<long long> reportedPidOf(const std::vector<std::string>& arguments);

/// The error reporters that hold one of the processes `pids`: processes of our
/// own user, in our own session, whose executable is WerFault.exe (any letter
/// case) and whose command line names one of `pids` (reportedPidOf()). An
/// error reporter of another program, of another session or of another user
/// is never listed. Linux has no such reporter: none.
std::vector<ProcessIdentity> errorReportersOf(const std::vector<long long>& pids);

/// An identity token of running process `pid`: the same value as long as that
/// process lives, and (together with the pid) a different one for a new process
/// that got the same pid later. Linux: the start time in clock ticks after boot;
/// Windows: the creation time. Nothing when no such process runs (also for a
/// zombie).
std::optional<unsigned long long> processStartTime(long long pid);

/// True when process `pid` runs as the same user as the calling process
/// (Linux: its real and effective uid equal our real uid; Windows: the user
/// SID of its token equals ours). False when there is no such process or it
/// cannot be inspected.
bool isSameUserProcess(long long pid);

/// True when process `pid` holds an open socket that is one end of a TCP
/// connection between 127.0.0.1:`localPort` and 127.0.0.1:`remotePort`, as seen
/// from that process: `localPort` is the port of its own end, `remotePort` the
/// port of the other end. For the client of a connection accepted by a server,
/// pass the client's port (the server's peer port) as `localPort` and the
/// server's listening port as `remotePort`; the server process answers true
/// only for the ports the other way round. A client's IPv6 socket connected to
/// the IPv4-mapped address ::ffff:127.0.0.1 counts too (Linux).
bool processOwnsTcpConnection(long long pid, unsigned short localPort, unsigned short remotePort);

/// True when the socket that is the end 127.0.0.1:`localPort` of a TCP
/// connection to 127.0.0.1:`remotePort` is still held open by some process
/// and was made by a process of our user (Linux: its owner as the kernel
/// records it; Windows: the user of the process the system names as its
/// owner). False when that cannot be told, as for a socket already closed.
/// Ports as for processOwnsTcpConnection().
bool connectionHeldBySameUser(unsigned short localPort, unsigned short remotePort);

// The naming rules are the same on every system.

namespace detail {

// A listed name is a file name or a command name; a name with a directory part
// can therefore never be one of them.
inline bool isQueryableName(const std::string& name)
{
    return !name.empty() && name.find_first_of("/\\") == std::string::npos;
}

// The form in which the system compares a file name: Windows compares them
// without regard to letter case (as CompareStringOrdinal with bIgnoreCase
// does: each letter in its upper-case form, whatever the user's language);
// Linux compares them byte for byte.
#ifdef _WIN32
std::string nameKey(const std::string& name);
#else
inline const std::string& nameKey(const std::string& name)
{
    return name;
}
#endif

// `key` is nameKey() of the name asked for.
inline bool answersTo(const ProcessInfo& process, const std::string& key)
{
    for (const auto* name : {&process.exeName, &process.argv0Name, &process.commName, &process.scriptName})
        if (!name->empty() && nameKey(*name) == key)
            return true;
    return false;
}

} // namespace detail

inline bool ProcessSnapshot::contains(const std::string& name) const
{
    return detail::isQueryableName(name) && names_.count(detail::nameKey(name)) != 0;
}

inline std::vector<long long> ProcessSnapshot::pidsNamed(const std::string& name) const
{
    std::vector<long long> pids;
    if (!contains(name))
        return pids;
    const std::string key = detail::nameKey(name);
    for (const auto& process : processes_)
        if (detail::answersTo(process, key))
            pids.push_back(process.pid);
    return pids;
}

inline void ProcessSnapshot::add(ProcessInfo info)
{
    for (const auto* name : {&info.exeName, &info.argv0Name, &info.commName, &info.scriptName})
        if (!name->empty())
            names_.insert(detail::nameKey(*name));
    processes_.push_back(std::move(info));
}

} // namespace platform
