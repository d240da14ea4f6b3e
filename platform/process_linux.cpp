#include "platform/process.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform {
namespace {

// Everything here reads /proc with plain system calls: a snapshot opens a few
// hundred small files, and streams would cost more than the reads.

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

class Directory
{
public:
    explicit Directory(const char* path) : dir_(::opendir(path)) {}
    ~Directory()
    {
        if (dir_)
            ::closedir(dir_);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    DIR* get() const { return dir_; }
    int fd() const { return ::dirfd(dir_); }

private:
    DIR* dir_;
};

// Reads the start of a file into `buffer` (at most its size); returns the
// number of bytes read, or -1 when the file cannot be opened or read.
ssize_t readStart(int dirFd, const char* relativePath, char* buffer, size_t size)
{
    FileDescriptor file(::openat(dirFd, relativePath, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return -1;
    size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(file.get(), buffer + filled, size - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

// Reads a whole file (small or large); nothing when it cannot be read.
std::optional<std::string> readWhole(const char* path)
{
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::nullopt;
    std::string text;
    std::array<char, 16384> chunk;
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (got == 0)
            return text;
        text.append(chunk.data(), static_cast<size_t>(got));
    }
}

bool toPid(long long pid, pid_t& out)
{
    // 0 and negative values name process groups or every process for kill();
    // a value beyond pid_t would wrap around to some other process.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    out = static_cast<pid_t>(pid);
    return true;
}

// The parts of /proc/PID/stat this file needs. The command name sits in
// parentheses and may itself hold spaces and parentheses, so the fields are
// counted from the last ')'.
struct StatLine
{
    std::string_view comm;
    char state = '?';
    std::string_view fieldsAfterState;
};

std::optional<StatLine> parseStatLine(std::string_view text)
{
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 3 > text.size())
        return std::nullopt;
    StatLine line;
    line.comm = text.substr(open + 1, close - open - 1);
    line.state = text[close + 2];
    line.fieldsAfterState = text.substr(close + 3);
    return line;
}

bool isDead(char state)
{
    return state == 'Z' || state == 'X' || state == 'x';
}

// Reads "<processFolder>/stat" into `buffer`; the folder is "<pid>" relative to
// the open /proc folder `procFd`, or an absolute path.
std::optional<StatLine> readStat(int procFd, const char* processFolder, std::array<char, 1024>& buffer)
{
    char path[sizeof(dirent::d_name) + 16];
    std::snprintf(path, sizeof path, "%s/stat", processFolder);
    const ssize_t got = readStart(procFd, path, buffer.data(), buffer.size());
    if (got <= 0)
        return std::nullopt;
    return parseStatLine(std::string_view(buffer.data(), static_cast<size_t>(got)));
}

// starttime, field 22 of the stat line (the state just read is field 3); the
// fields are separated by single spaces.
std::optional<unsigned long long> startTimeField(const StatLine& stat)
{
    std::string_view rest = stat.fieldsAfterState;
    for (int field = 4; field <= 22; ++field) {
        if (rest.empty() || rest.front() != ' ')
            return std::nullopt;
        rest.remove_prefix(1);
        if (field == 22)
            break;
        const auto next = rest.find(' ');
        if (next == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(next);
    }
    unsigned long long value = 0;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        value = value * 10 + static_cast<unsigned long long>(rest[digits++] - '0');
    if (digits == 0)
        return std::nullopt;
    return value;
}

// What a snapshot keeps of a command line.
struct CommandLine
{
    std::string argv0;
    std::string script; // as written in it; empty when it runs none
};

// Reads /proc/PID/cmdline: argv[0] always, the rest only when argv[0] may run
// a script (and then at most its first 64 KiB). Nothing for a kernel thread,
// whose command line is empty (and for a process that has just ended).
std::optional<CommandLine> commandLineOf(int procFd, const char* pidText)
{
    char path[sizeof(dirent::d_name) + 16];
    std::snprintf(path, sizeof path, "%s/cmdline", pidText);
    FileDescriptor file(::openat(procFd, path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::nullopt;
    constexpr size_t longestRead = 64 * 1024;
    std::string text;
    size_t argv0End = std::string::npos;
    bool wholeLine = false;
    std::array<char, 4096> chunk;
    while (text.size() < longestRead) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        const size_t before = text.size();
        text.append(chunk.data(), static_cast<size_t>(got));
        if (argv0End == std::string::npos) {
            argv0End = text.find('\0', before);
            if (argv0End != std::string::npos) {
                wholeLine = mayRunScript(text.substr(0, argv0End));
                if (!wholeLine)
                    break;
            }
        }
    }
    if (text.empty())
        return std::nullopt;
    CommandLine line;
    line.argv0 = text.substr(0, argv0End);
    if (!wholeLine)
        return line;
    std::vector<std::string> argv;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\0', start);
        argv.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    line.script = scriptOfCommandLine(argv).value_or(std::string());
    return line;
}

// The target of a link of /proc/PID ("exe", "cwd"), without the " (deleted)"
// that the kernel adds for a file or folder removed since; empty when it
// cannot be read (another user's process).
std::string linkOf(int procFd, const char* pidText, const char* link)
{
    char path[sizeof(dirent::d_name) + 16];
    std::snprintf(path, sizeof path, "%s/%s", pidText, link);
    std::array<char, PATH_MAX> target;
    const ssize_t got = ::readlinkat(procFd, path, target.data(), target.size());
    if (got <= 0)
        return {};
    std::string_view text(target.data(), static_cast<size_t>(got));
    constexpr std::string_view deleted = " (deleted)";
    if (text.size() > deleted.size() && text.substr(text.size() - deleted.size()) == deleted)
        text.remove_suffix(deleted.size());
    return std::string(text);
}

// The canonical form of absolute `path` (links, "." and ".." resolved); the
// path as written when it names no file.
std::string canonicalPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string canonical(resolved);
    std::free(resolved);
    return canonical;
}

bool isPidText(const char* name)
{
    if (*name == '\0')
        return false;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

// Loopback addresses as /proc/net/tcp{,6} prints them: groups of 8 hex digits,
// each a 32-bit word of the address in network byte order printed as a native
// number. Decoding word by word into memory gives the address bytes back.
bool hexAddressIs(std::string_view hex, const unsigned char* bytes, size_t size)
{
    if (hex.size() != size * 2)
        return false;
    for (size_t word = 0; word < size / 4; ++word) {
        char digits[9] = {};
        hex.substr(word * 8, 8).copy(digits, 8);
        char* end = nullptr;
        const auto value = static_cast<uint32_t>(std::strtoul(digits, &end, 16));
        if (end != digits + 8)
            return false;
        if (std::memcmp(&value, bytes + word * 4, 4) != 0)
            return false;
    }
    return true;
}

// 127.0.0.1, and the same as an IPv4-mapped IPv6 address, in network byte order.
const unsigned char loopbackIpv4[4] = {127, 0, 0, 1};
const unsigned char loopbackMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

bool isLoopbackHex(std::string_view hex)
{
    return hexAddressIs(hex, loopbackIpv4, sizeof loopbackIpv4) ||
           hexAddressIs(hex, loopbackMapped, sizeof loopbackMapped);
}

// Socket inodes of the connections 127.0.0.1:localPort -> 127.0.0.1:remotePort
// listed in one table of our own network namespace.
void collectConnectionInodes(const char* table, unsigned localPort, unsigned remotePort,
                             std::vector<unsigned long>& inodes)
{
    const auto text = readWhole(table);
    if (!text)
        return;
    size_t lineStart = text->find('\n'); // the first line is a header
    while (lineStart != std::string::npos && lineStart + 1 < text->size()) {
        const size_t lineEnd = text->find('\n', lineStart + 1);
        const std::string line = text->substr(lineStart + 1, lineEnd - lineStart - 1);
        lineStart = lineEnd;

        char localAddress[33] = {};
        char remoteAddress[33] = {};
        unsigned local = 0;
        unsigned remote = 0;
        unsigned long inode = 0;
        const int fields =
            std::sscanf(line.c_str(), " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %*x %*x:%*x %*x:%*x %*x %*u %*d %lu",
                        localAddress, &local, remoteAddress, &remote, &inode);
        if (fields != 5 || inode == 0) // an inode of 0: the socket is already closed (TIME_WAIT)
            continue;
        if (local == localPort && remote == remotePort && isLoopbackHex(localAddress) && isLoopbackHex(remoteAddress))
            inodes.push_back(inode);
    }
}

enum class Lookup
{
    Found,
    NotFound,
    Unavailable, // the kernel offers no socket diagnostics here
};

// Asks the kernel for the one TCP socket whose own end is
// loopback:`localPort` and whose other end is loopback:`remotePort` (an
// exact lookup, not a walk over every connection). `inode` is 0 for a socket
// no process holds any more (closing, TIME_WAIT); `owner` is the user that
// made the socket, worth something only while `inode` is not 0.
Lookup lookUpConnection(int family, unsigned localPort, unsigned remotePort, unsigned long& inode, unsigned& owner)
{
    FileDescriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.get() < 0)
        return Lookup::Unavailable;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(static_cast<uint16_t>(localPort));
    message.request.id.idiag_dport = htons(static_cast<uint16_t>(remotePort));
    const unsigned char* address = family == AF_INET ? loopbackIpv4 : loopbackMapped;
    const size_t addressSize = family == AF_INET ? sizeof loopbackIpv4 : sizeof loopbackMapped;
    std::memcpy(message.request.id.idiag_src, address, addressSize);
    std::memcpy(message.request.id.idiag_dst, address, addressSize);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return Lookup::Unavailable;

    alignas(nlmsghdr) std::array<char, 8192> answer;
    ssize_t got;
    do
        got = ::recv(diag.get(), answer.data(), answer.size(), 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return Lookup::Unavailable;
    auto size = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(header, size);
         header = NLMSG_NEXT(header, size)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            return error->error == -ENOENT ? Lookup::NotFound : Lookup::Unavailable;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
            continue;
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // With no such connection the kernel may answer with a listening
        // socket on the local port; that is not the connection asked for.
        if (socket->idiag_state == TCP_LISTEN || socket->id.idiag_sport != message.request.id.idiag_sport ||
            socket->id.idiag_dport != message.request.id.idiag_dport)
            return Lookup::NotFound;
        inode = socket->idiag_inode;
        owner = socket->idiag_uid;
        return Lookup::Found;
    }
    return Lookup::NotFound;
}

// The inode of the socket of connection loopback:localPort -> loopback:remotePort,
// asked of the kernel by its exact address pair; the walk over the whole
// connection tables stays for a kernel without socket diagnostics.
std::vector<unsigned long> connectionInodes(unsigned localPort, unsigned remotePort)
{
    std::vector<unsigned long> inodes;
    bool asked = false;
    for (const int family : {AF_INET, AF_INET6}) {
        unsigned long inode = 0;
        unsigned owner = 0;
        const Lookup lookup = lookUpConnection(family, localPort, remotePort, inode, owner);
        if (lookup == Lookup::Unavailable)
            continue;
        asked = true;
        if (lookup == Lookup::Found) {
            if (inode != 0) // 0: the socket is already closed (TIME_WAIT)
                inodes.push_back(inode);
            return inodes;
        }
    }
    if (!asked) {
        // The tables of our own namespace: only there is 127.0.0.1 our loopback.
        collectConnectionInodes("/proc/self/net/tcp", localPort, remotePort, inodes);
        collectConnectionInodes("/proc/self/net/tcp6", localPort, remotePort, inodes);
    }
    return inodes;
}

// True when process `pid` holds a descriptor of one of these socket inodes.
bool holdsSocket(pid_t pid, const std::vector<unsigned long>& inodes)
{
    std::vector<std::string> wanted;
    for (const auto inode : inodes)
        wanted.push_back("socket:[" + std::to_string(inode) + "]");
    const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
    Directory fds(fdFolder.c_str());
    if (!fds.get())
        return false;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(fds.get()))
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    // Newest descriptors first: a connection just made usually has the highest number.
    std::array<char, 64> link;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        const ssize_t got = ::readlinkat(fds.fd(), name->c_str(), link.data(), link.size());
        if (got <= 0)
            continue;
        const std::string_view linkTarget(link.data(), static_cast<size_t>(got));
        for (const auto& socket : wanted)
            if (linkTarget == socket)
                return true;
    }
    return false;
}

} // namespace

// A read that failed for want of descriptors or memory says nothing about the
// process: the whole list is then unknown, not empty.
bool lackOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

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
    Directory proc("/proc");
    if (!proc.get())
        return snapshot;
    const int procFd = proc.fd();
    const uid_t ownUid = ::getuid();
    std::array<char, 1024> statBuffer;
    while (const dirent* entry = ::readdir(proc.get())) {
        if (!isPidText(entry->d_name))
            continue;
        if (ownOnly) {
            struct stat owner;
            if (::fstatat(procFd, entry->d_name, &owner, 0) != 0) {
                if (lackOfResources(errno))
                    return ProcessSnapshot();
                continue;
            }
            if (owner.st_uid != ownUid)
                continue;
        }
        // A process may end at any point of this: whatever cannot be read
        // any more is left out. The command line comes first because it is the
        // cheaper read and already rules out kernel threads.
        errno = 0;
        auto commandLine = commandLineOf(procFd, entry->d_name);
        if (!commandLine) {
            if (lackOfResources(errno))
                return ProcessSnapshot();
            continue;
        }
        const auto stat = readStat(procFd, entry->d_name, statBuffer);
        if (!stat || isDead(stat->state))
            continue;
        ProcessInfo info;
        info.pid = std::strtoll(entry->d_name, nullptr, 10);
        info.commName.assign(stat->comm);
        info.startTime = startTimeField(*stat).value_or(0);
        info.argv0Name = fileNameOf(commandLine->argv0);
        info.exePath = linkOf(procFd, entry->d_name, "exe");
        info.exeName = fileNameOf(info.exePath);
        if (!commandLine->script.empty()) {
            info.scriptName = fileNameOf(commandLine->script);
            info.scriptPath = std::move(commandLine->script);
            if (info.scriptPath.front() != '/') {
                const std::string folder = linkOf(procFd, entry->d_name, "cwd");
                if (!folder.empty())
                    info.scriptPath = (folder == "/" ? folder : folder + '/') + info.scriptPath;
            }
        }
        snapshot.add(std::move(info));
    }
    snapshot.valid_ = true;
    return snapshot;
}

bool terminateProcess(long long pid)
{
    pid_t target;
    if (!toPid(pid, target))
        return false;
    return ::kill(target, SIGKILL) == 0;
}

std::vector<long long> ProcessSnapshot::pidsRunning(const std::string& path) const
{
    if (path.empty() || path.front() != '/')
        return {};
    if (!programsIndexed_) {
        // Each process under its executable and its script; a script is
        // resolved only here, once a question by path is asked.
        const auto index = [this](const std::string& program, long long pid) {
            auto& pids = programs_[program];
            if (pids.empty() || pids.back() != pid)
                pids.push_back(pid);
        };
        for (const ProcessInfo& process : processes_) {
            if (!process.exePath.empty())
                index(process.exePath, process.pid);
            if (!process.scriptPath.empty() && process.scriptPath.front() == '/')
                index(canonicalPath(process.scriptPath), process.pid);
        }
        programsIndexed_ = true;
    }
    const auto found = programs_.find(canonicalPath(path));
    return found == programs_.end() ? std::vector<long long>() : found->second;
}

void killProcessesByImage(const std::string& path)
{
    const std::string name = fileNameOf(path);
    if (!detail::isQueryableName(name))
        return;
    const auto self = static_cast<long long>(::getpid());
    const ProcessSnapshot snapshot = ProcessSnapshot::takeOwn();
    for (const ProcessInfo& process : snapshot.processes())
        if (process.pid != self && (name == process.exeName || name == process.argv0Name || name == process.commName))
            terminateProcess(process.pid);
}

std::vector<ProcessIdentity> errorReportersOf(const std::vector<long long>&)
{
    return {};
}

std::optional<unsigned long long> processStartTime(long long pid)
{
    pid_t target;
    if (!toPid(pid, target))
        return std::nullopt;
    char processFolder[32];
    std::snprintf(processFolder, sizeof processFolder, "/proc/%d", static_cast<int>(target));
    std::array<char, 1024> buffer;
    const auto stat = readStat(AT_FDCWD, processFolder, buffer);
    if (!stat || isDead(stat->state))
        return std::nullopt;
    return startTimeField(*stat);
}

bool isSameUserProcess(long long pid)
{
    pid_t target;
    if (!toPid(pid, target))
        return false;
    const auto status = readWhole(("/proc/" + std::to_string(target) + "/status").c_str());
    if (!status)
        return false;
    const auto uidLine = status->find("\nUid:");
    if (uidLine == std::string::npos)
        return false;
    unsigned long realUid = 0;
    unsigned long effectiveUid = 0;
    if (std::sscanf(status->c_str() + uidLine, "\nUid: %lu %lu", &realUid, &effectiveUid) != 2)
        return false;
    const auto ownUid = static_cast<unsigned long>(::getuid());
    return realUid == ownUid && effectiveUid == ownUid;
}

bool processOwnsTcpConnection(long long pid, unsigned short localPort, unsigned short remotePort)
{
    pid_t target;
    if (!toPid(pid, target) || localPort == 0 || remotePort == 0)
        return false;
    const std::vector<unsigned long> inodes = connectionInodes(localPort, remotePort);
    return !inodes.empty() && holdsSocket(target, inodes);
}

bool connectionHeldBySameUser(unsigned short localPort, unsigned short remotePort)
{
    if (localPort == 0 || remotePort == 0)
        return false;
    for (const int family : {AF_INET, AF_INET6}) {
        unsigned long inode = 0;
        unsigned owner = 0;
        switch (lookUpConnection(family, localPort, remotePort, inode, owner)) {
        case Lookup::Found:
            // A socket nobody holds any more tells no user (it reads as root's).
            return inode != 0 && owner == static_cast<unsigned>(::getuid());
        case Lookup::NotFound:
        case Lookup::Unavailable:
            break;
        }
    }
    return false;
}

} // namespace platform
