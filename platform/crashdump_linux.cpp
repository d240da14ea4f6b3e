#include "platform/crashdump.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <unistd.h>

#if defined(__x86_64__)
#include <asm/prctl.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <sys/user.h>
#endif

namespace platform {
namespace crashdetail {

CivilTime civilTimeFromSeconds(std::int64_t seconds)
{
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    // Days since 1970-01-01 to a date, counting in 400-year eras that begin on
    // 1 March so that the leap day is the last day of a year.
    const std::int64_t shifted = days + 719468; // days since 0000-03-01
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t dayOfEra = shifted - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;

    CivilTime time{};
    time.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    time.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    time.year = static_cast<int>(yearOfEra + era * 400 + (time.month <= 2 ? 1 : 0));
    time.hour = static_cast<int>(secondOfDay / 3600);
    time.minute = static_cast<int>(secondOfDay / 60 % 60);
    time.second = static_cast<int>(secondOfDay % 60);
    return time;
}

namespace {

long utcOffsetOf(std::int64_t seconds)
{
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!localtime_r(&when, &local))
        return 0;
    return local.tm_gmtoff;
}

} // namespace

UtcOffsetSchedule buildUtcOffsetSchedule(std::int64_t start)
{
    constexpr std::int64_t day = 86400;
    constexpr std::int64_t horizon = 3 * 366 * day;

    tzset();
    UtcOffsetSchedule schedule;
    schedule.from[0] = start;
    schedule.offset[0] = utcOffsetOf(start);
    schedule.count = 1;

    // Step a day at a time; where the offset differs, find the first second of
    // the new offset by halving. Zones change their offset at most a few times
    // a year and never twice within a day.
    std::int64_t known = start;
    while (known < start + horizon && schedule.count < UtcOffsetSchedule::capacity) {
        const long current = schedule.offset[schedule.count - 1];
        const std::int64_t probe = std::min(known + day, start + horizon);
        if (utcOffsetOf(probe) == current) {
            known = probe;
            continue;
        }
        std::int64_t low = known;
        std::int64_t high = probe;
        while (high - low > 1) {
            const std::int64_t middle = low + (high - low) / 2;
            if (utcOffsetOf(middle) == current)
                low = middle;
            else
                high = middle;
        }
        schedule.from[schedule.count] = high;
        schedule.offset[schedule.count] = utcOffsetOf(high);
        ++schedule.count;
        known = high;
    }
    return schedule;
}

CivilTime localTimeAt(const UtcOffsetSchedule& schedule, std::int64_t seconds)
{
    long offset = schedule.count > 0 ? schedule.offset[0] : 0;
    for (int i = 1; i < schedule.count && schedule.from[i] <= seconds; ++i)
        offset = schedule.offset[i];
    return civilTimeFromSeconds(seconds + offset);
}

namespace {

bool parseHex(const char*& at, const char* end, std::uint64_t& value)
{
    const char* begin = at;
    value = 0;
    for (; at < end; ++at) {
        const char c = *at;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return at > begin;
}

bool parseDecimal(const char*& at, const char* end, std::uint64_t& value)
{
    const char* begin = at;
    value = 0;
    for (; at < end && *at >= '0' && *at <= '9'; ++at)
        value = value * 10 + static_cast<std::uint64_t>(*at - '0');
    return at > begin;
}

bool expect(const char*& at, const char* end, char c)
{
    if (at >= end || *at != c)
        return false;
    ++at;
    return true;
}

} // namespace

bool parseMapsLine(const char* line, std::size_t length, MapsEntry& entry)
{
    // "start-end perms offset major:minor inode   path"
    const char* at = line;
    const char* end = line + length;
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    MapsEntry parsed;
    if (!parseHex(at, end, parsed.start) || !expect(at, end, '-') || !parseHex(at, end, parsed.end) ||
        !expect(at, end, ' '))
        return false;
    if (end - at < 5 || at[4] != ' ')
        return false;
    const char r = at[0], w = at[1], x = at[2], s = at[3];
    if ((r != 'r' && r != '-') || (w != 'w' && w != '-') || (x != 'x' && x != '-') || (s != 's' && s != 'p'))
        return false;
    parsed.readable = r == 'r';
    parsed.writable = w == 'w';
    parsed.executable = x == 'x';
    parsed.shared = s == 's';
    at += 5;
    if (!parseHex(at, end, parsed.fileOffset) || !expect(at, end, ' ') || !parseHex(at, end, major) ||
        !expect(at, end, ':') || !parseHex(at, end, minor) || !expect(at, end, ' ') ||
        !parseDecimal(at, end, parsed.inode))
        return false;
    if (at < end && *at != ' ')
        return false;
    while (at < end && *at == ' ')
        ++at;
    parsed.path = at;
    parsed.pathLength = static_cast<std::size_t>(end - at);
    if (parsed.start >= parsed.end)
        return false;
    entry = parsed;
    return true;
}

} // namespace crashdetail

#if defined(__x86_64__)

namespace {

using crashdetail::CivilTime;
using crashdetail::MapsEntry;

constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};

// The default limit of mappings per process (vm.max_map_count); it also keeps
// the number of program headers below the extended-numbering mark.
constexpr std::size_t maxMappings = 65530;
constexpr std::size_t altStackSize = 256 * 1024;
constexpr std::size_t maxPathLength = 4096;

struct MappingRecord
{
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t fileOffset;
    std::uint32_t nameOffset; // into Workspace::names; nameLength 0: no file behind it
    std::uint32_t nameLength;
    std::uint32_t segmentFlags; // PF_R, PF_W, PF_X
    bool dumped;                // written as a PT_LOAD segment
};

// Everything the handler needs, allocated at install time: a crash may come
// with a broken heap, and the handler must not allocate anyway.
struct Workspace
{
    char path[maxPathLength + 32];
    char readBuffer[64 * 1024];
    char writeBuffer[64 * 1024];
    char auxv[8192];
    std::size_t auxvLength;
    MappingRecord mappings[maxMappings];
    std::size_t mappingCount;
    char names[4 * 1024 * 1024];
    std::size_t namesUsed;
};

Workspace* workspace = nullptr;
std::size_t pathPrefixLength = 0;
std::size_t pageSize = 4096;
crashdetail::UtcOffsetSchedule localOffsets;
std::atomic_flag handlerBusy = ATOMIC_FLAG_INIT;

// --- Output -----------------------------------------------------------------

bool writeFully(int fd, const void* data, std::size_t size)
{
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Collects small pieces of the file head in writeBuffer.
struct Output
{
    int fd;
    std::size_t used = 0;
    bool failed = false;

    void flush()
    {
        if (!failed && used > 0 && !writeFully(fd, workspace->writeBuffer, used))
            failed = true;
        used = 0;
    }

    void put(const void* data, std::size_t size)
    {
        const char* at = static_cast<const char*>(data);
        while (size > 0) {
            if (used == sizeof workspace->writeBuffer)
                flush();
            const std::size_t part = std::min(size, sizeof workspace->writeBuffer - used);
            std::memcpy(workspace->writeBuffer + used, at, part);
            used += part;
            at += part;
            size -= part;
        }
    }

    void putZeros(std::size_t size)
    {
        static const char zeros[8] = {};
        while (size > 0) {
            const std::size_t part = std::min(size, sizeof zeros);
            put(zeros, part);
            size -= part;
        }
    }
};

constexpr std::size_t alignTo4(std::size_t size)
{
    return (size + 3) & ~std::size_t{3};
}

constexpr char noteName[] = "CORE";

constexpr std::size_t noteSize(std::size_t descriptionSize)
{
    return sizeof(Elf64_Nhdr) + alignTo4(sizeof noteName) + alignTo4(descriptionSize);
}

void putNoteHeader(Output& out, std::uint32_t type, std::size_t descriptionSize)
{
    Elf64_Nhdr header{};
    header.n_namesz = sizeof noteName;
    header.n_descsz = static_cast<Elf64_Word>(descriptionSize);
    header.n_type = type;
    out.put(&header, sizeof header);
    out.put(noteName, sizeof noteName);
    out.putZeros(alignTo4(sizeof noteName) - sizeof noteName);
}

void putNote(Output& out, std::uint32_t type, const void* description, std::size_t size)
{
    putNoteHeader(out, type, size);
    out.put(description, size);
    out.putZeros(alignTo4(size) - size);
}

// Copies [start, end) of this process's memory to the file at `offset`. Pages
// that cannot be read (a file mapping beyond the end of its file, memory
// unmapped meanwhile by another thread) stay a hole, which reads as zeros.
bool copyMemory(int fd, off_t offset, std::uint64_t start, std::uint64_t end)
{
    constexpr std::uint64_t maxChunk = 8 * 1024 * 1024;
    std::uint64_t at = start;
    while (at < end) {
        if (::lseek(fd, offset + static_cast<off_t>(at - start), SEEK_SET) < 0)
            return false;
        const ssize_t n = ::write(fd, reinterpret_cast<const void*>(at), std::min(end - at, maxChunk));
        if (n > 0) {
            at += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EFAULT) {
            at = (at & ~static_cast<std::uint64_t>(pageSize - 1)) + pageSize;
        } else {
            return false; // the disk is full or the file broke: no point in going on
        }
    }
    return true;
}

// --- What the process looks like --------------------------------------------

std::size_t readWholeFile(const char* path, char* buffer, std::size_t capacity)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::size_t used = 0;
    while (used < capacity) {
        const ssize_t n = ::read(fd, buffer + used, capacity - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return used;
}

bool startsWith(const char* text, std::size_t length, const char* prefix)
{
    const std::size_t prefixLength = std::strlen(prefix);
    return length >= prefixLength && std::memcmp(text, prefix, prefixLength) == 0;
}

// Mappings whose memory is not worth reading or must not be read: the kernel's
// time pages (reading [vvar] can fault), the legacy [vsyscall] page, and
// device memory (GPU buffers and the like), where reading may be slow or have
// effects. Shared memory that lives under /dev is ordinary memory.
bool isExcludedFromDump(const MapsEntry& entry)
{
    const char* path = entry.path;
    const std::size_t length = entry.pathLength;
    if (startsWith(path, length, "[vvar") || startsWith(path, length, "[vsyscall]"))
        return true;
    return startsWith(path, length, "/dev/") && !startsWith(path, length, "/dev/shm/") &&
           !startsWith(path, length, "/dev/zero");
}

void recordMapping(const char* line, std::size_t length)
{
    MapsEntry entry;
    if (!crashdetail::parseMapsLine(line, length, entry) || workspace->mappingCount == maxMappings)
        return;
    MappingRecord& record = workspace->mappings[workspace->mappingCount++];
    record.start = entry.start;
    record.end = entry.end;
    record.fileOffset = entry.fileOffset;
    record.segmentFlags = (entry.readable ? PF_R : 0) | (entry.writable ? PF_W : 0) | (entry.executable ? PF_X : 0);
    record.dumped = entry.readable && !isExcludedFromDump(entry);
    record.nameOffset = 0;
    record.nameLength = 0;
    const bool backedByFile = entry.pathLength > 0 && entry.path[0] == '/';
    if (backedByFile && workspace->namesUsed + entry.pathLength + 1 <= sizeof workspace->names) {
        std::memcpy(workspace->names + workspace->namesUsed, entry.path, entry.pathLength);
        workspace->names[workspace->namesUsed + entry.pathLength] = '\0';
        record.nameOffset = static_cast<std::uint32_t>(workspace->namesUsed);
        record.nameLength = static_cast<std::uint32_t>(entry.pathLength);
        workspace->namesUsed += entry.pathLength + 1;
    }
}

void collectMappings()
{
    workspace->mappingCount = 0;
    workspace->namesUsed = 0;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char* buffer = workspace->readBuffer;
    const std::size_t capacity = sizeof workspace->readBuffer;
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer + used, capacity - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<std::size_t>(n);
        char* lineStart = buffer;
        char* const filled = buffer + used;
        while (char* newline = static_cast<char*>(std::memchr(lineStart, '\n', filled - lineStart))) {
            recordMapping(lineStart, static_cast<std::size_t>(newline - lineStart));
            lineStart = newline + 1;
        }
        used = static_cast<std::size_t>(filled - lineStart);
        if (used == capacity)
            used = 0; // a line longer than the buffer cannot be a maps line
        std::memmove(buffer, lineStart, used);
    }
    if (used > 0)
        recordMapping(buffer, used);
    ::close(fd);
}

void fillRegisters(const ucontext_t& context, user_regs_struct& regs)
{
    const greg_t* g = context.uc_mcontext.gregs;
    const auto reg = [g](int index) { return static_cast<unsigned long long>(g[index]); };
    regs.r15 = reg(REG_R15);
    regs.r14 = reg(REG_R14);
    regs.r13 = reg(REG_R13);
    regs.r12 = reg(REG_R12);
    regs.rbp = reg(REG_RBP);
    regs.rbx = reg(REG_RBX);
    regs.r11 = reg(REG_R11);
    regs.r10 = reg(REG_R10);
    regs.r9 = reg(REG_R9);
    regs.r8 = reg(REG_R8);
    regs.rax = reg(REG_RAX);
    regs.rcx = reg(REG_RCX);
    regs.rdx = reg(REG_RDX);
    regs.rsi = reg(REG_RSI);
    regs.rdi = reg(REG_RDI);
    regs.orig_rax = ~0ULL; // not inside a system call
    regs.rip = reg(REG_RIP);
    regs.eflags = reg(REG_EFL);
    regs.rsp = reg(REG_RSP);
    // The signal frame packs the selectors as cs, gs, fs and ss, 16 bits each.
    const unsigned long long selectors = reg(REG_CSGSFS);
    regs.cs = selectors & 0xffff;
    regs.gs = (selectors >> 16) & 0xffff;
    regs.fs = (selectors >> 32) & 0xffff;
    regs.ss = (selectors >> 48) & 0xffff;
    if (regs.ss == 0)
        regs.ss = 0x2b; // older kernels leave it out; user data segment
    regs.ds = 0;
    regs.es = 0;
    // The handler runs on the crashing thread, so its thread pointer is ours;
    // gdb needs it for thread-local variables.
    unsigned long base = 0;
    regs.fs_base = ::syscall(SYS_arch_prctl, ARCH_GET_FS, &base) == 0 ? base : 0;
    base = 0;
    regs.gs_base = ::syscall(SYS_arch_prctl, ARCH_GET_GS, &base) == 0 ? base : 0;
}

void fillProcessIds(pid_t& pid, pid_t& parent, pid_t& group, pid_t& session)
{
    pid = ::getpid();
    parent = ::getppid();
    group = ::getpgrp();
    session = static_cast<pid_t>(::syscall(SYS_getsid, 0));
}

void fillProcessInfo(elf_prpsinfo& info)
{
    std::memset(&info, 0, sizeof info);
    info.pr_sname = 'R';
    info.pr_uid = ::getuid();
    info.pr_gid = ::getgid();
    fillProcessIds(info.pr_pid, info.pr_ppid, info.pr_pgrp, info.pr_sid);

    std::size_t n = readWholeFile("/proc/self/comm", info.pr_fname, sizeof info.pr_fname - 1);
    while (n > 0 && info.pr_fname[n - 1] == '\n')
        info.pr_fname[--n] = '\0';

    // The command line with its arguments separated by spaces, as far as it fits.
    n = readWholeFile("/proc/self/cmdline", info.pr_psargs, sizeof info.pr_psargs - 1);
    while (n > 0 && info.pr_psargs[n - 1] == '\0')
        --n;
    for (std::size_t i = 0; i < n; ++i) {
        if (info.pr_psargs[i] == '\0')
            info.pr_psargs[i] = ' ';
    }
    info.pr_psargs[n] = '\0';
}

void fillThreadStatus(elf_prstatus& status, int signalNumber, const siginfo_t& info, const ucontext_t& context)
{
    std::memset(&status, 0, sizeof status);
    status.pr_info.si_signo = info.si_signo;
    status.pr_info.si_code = info.si_code;
    status.pr_info.si_errno = info.si_errno;
    status.pr_cursig = static_cast<short>(signalNumber);
    std::memcpy(&status.pr_sighold, &context.uc_sigmask, sizeof status.pr_sighold);
    pid_t pid = 0;
    fillProcessIds(pid, status.pr_ppid, status.pr_pgrp, status.pr_sid);
    status.pr_pid = static_cast<pid_t>(::syscall(SYS_gettid)); // the thread, as gdb names it
    user_regs_struct regs{};
    fillRegisters(context, regs);
    static_assert(sizeof regs == sizeof status.pr_reg, "register set layout");
    std::memcpy(&status.pr_reg, &regs, sizeof regs);
    status.pr_fpvalid = context.uc_mcontext.fpregs != nullptr ? 1 : 0;
}

// --- The dump ---------------------------------------------------------------

// Opens the dump file, emptying a file of that name. In a shared folder such
// as /tmp another user may have prepared that name: only a plain file of our
// own with no other links is reused, never a link, pipe or someone else's file.
int openDumpFile(const char* path)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1 ||
        ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    ::fchmod(fd, 0600); // the dump holds all of the process's memory
    return fd;
}

void putTwoDigits(char*& at, int value)
{
    *at++ = static_cast<char>('0' + value / 10 % 10);
    *at++ = static_cast<char>('0' + value % 10);
}

// Completes workspace->path with the local time of now and ".dmp".
void completeDumpPath()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime local = crashdetail::localTimeAt(localOffsets, now.tv_sec);
    char* at = workspace->path + pathPrefixLength;
    putTwoDigits(at, local.month);
    putTwoDigits(at, local.day);
    *at++ = '_';
    putTwoDigits(at, local.hour);
    putTwoDigits(at, local.minute);
    putTwoDigits(at, local.second);
    std::memcpy(at, ".dmp", sizeof ".dmp");
}

void writeCoreDump(int signalNumber, const siginfo_t& info, const ucontext_t& context)
{
    completeDumpPath();
    const int fd = openDumpFile(workspace->path);
    if (fd < 0)
        return;

    collectMappings();
    workspace->auxvLength = readWholeFile("/proc/self/auxv", workspace->auxv, sizeof workspace->auxv);

    elf_prstatus status;
    fillThreadStatus(status, signalNumber, info, context);
    elf_prpsinfo processInfo;
    fillProcessInfo(processInfo);
    const void* floatingPoint = context.uc_mcontext.fpregs;
    constexpr std::size_t floatingPointSize = sizeof(elf_fpregset_t);

    std::size_t loadCount = 0;
    std::size_t fileCount = 0;
    std::size_t fileNamesSize = 0;
    for (std::size_t i = 0; i < workspace->mappingCount; ++i) {
        const MappingRecord& m = workspace->mappings[i];
        loadCount += m.dumped ? 1 : 0;
        if (m.nameLength > 0) {
            ++fileCount;
            fileNamesSize += m.nameLength + 1;
        }
    }
    // NT_FILE: count, page size, (start, end, offset in pages) per file, then the names.
    const std::size_t fileNoteSize = 2 * sizeof(std::uint64_t) + fileCount * 3 * sizeof(std::uint64_t) + fileNamesSize;
    const std::size_t notesSize = noteSize(sizeof status) + noteSize(sizeof processInfo) + noteSize(sizeof info) +
                                  noteSize(workspace->auxvLength) + noteSize(fileNoteSize) +
                                  (floatingPoint ? noteSize(floatingPointSize) : 0);
    const std::size_t headerCount = loadCount + 1;
    const std::size_t notesOffset = sizeof(Elf64_Ehdr) + headerCount * sizeof(Elf64_Phdr);
    const std::size_t dataOffset = (notesOffset + notesSize + pageSize - 1) & ~(pageSize - 1);

    Output out{fd};

    Elf64_Ehdr elf{};
    std::memcpy(elf.e_ident, ELFMAG, SELFMAG);
    elf.e_ident[EI_CLASS] = ELFCLASS64;
    elf.e_ident[EI_DATA] = ELFDATA2LSB;
    elf.e_ident[EI_VERSION] = EV_CURRENT;
    elf.e_ident[EI_OSABI] = ELFOSABI_NONE;
    elf.e_type = ET_CORE;
    elf.e_machine = EM_X86_64;
    elf.e_version = EV_CURRENT;
    elf.e_phoff = sizeof(Elf64_Ehdr);
    elf.e_ehsize = sizeof(Elf64_Ehdr);
    elf.e_phentsize = sizeof(Elf64_Phdr);
    elf.e_phnum = static_cast<Elf64_Half>(headerCount);
    out.put(&elf, sizeof elf);

    Elf64_Phdr notes{};
    notes.p_type = PT_NOTE;
    notes.p_offset = notesOffset;
    notes.p_filesz = notesSize;
    notes.p_align = 4;
    out.put(&notes, sizeof notes);

    std::size_t segmentOffset = dataOffset;
    for (std::size_t i = 0; i < workspace->mappingCount; ++i) {
        const MappingRecord& m = workspace->mappings[i];
        if (!m.dumped)
            continue;
        Elf64_Phdr load{};
        load.p_type = PT_LOAD;
        load.p_flags = m.segmentFlags;
        load.p_offset = segmentOffset;
        load.p_vaddr = m.start;
        load.p_filesz = m.end - m.start;
        load.p_memsz = m.end - m.start;
        load.p_align = pageSize;
        out.put(&load, sizeof load);
        segmentOffset += m.end - m.start;
    }

    putNote(out, NT_PRSTATUS, &status, sizeof status);
    putNote(out, NT_PRPSINFO, &processInfo, sizeof processInfo);
    putNote(out, NT_SIGINFO, &info, sizeof info);
    putNote(out, NT_AUXV, workspace->auxv, workspace->auxvLength);

    putNoteHeader(out, NT_FILE, fileNoteSize);
    const std::uint64_t fileHead[2] = {fileCount, pageSize};
    out.put(fileHead, sizeof fileHead);
    for (std::size_t i = 0; i < workspace->mappingCount; ++i) {
        const MappingRecord& m = workspace->mappings[i];
        if (m.nameLength == 0)
            continue;
        const std::uint64_t range[3] = {m.start, m.end, m.fileOffset / pageSize};
        out.put(range, sizeof range);
    }
    for (std::size_t i = 0; i < workspace->mappingCount; ++i) {
        const MappingRecord& m = workspace->mappings[i];
        if (m.nameLength > 0)
            out.put(workspace->names + m.nameOffset, m.nameLength + 1);
    }
    out.putZeros(alignTo4(fileNoteSize) - fileNoteSize);

    // The floating-point state follows the thread status it belongs to.
    if (floatingPoint)
        putNote(out, NT_FPREGSET, floatingPoint, floatingPointSize);
    out.flush();

    bool complete = !out.failed;
    segmentOffset = dataOffset;
    for (std::size_t i = 0; complete && i < workspace->mappingCount; ++i) {
        const MappingRecord& m = workspace->mappings[i];
        if (!m.dumped)
            continue;
        complete = copyMemory(fd, static_cast<off_t>(segmentOffset), m.start, m.end);
        segmentOffset += m.end - m.start;
    }
    if (complete)
        ::ftruncate(fd, static_cast<off_t>(segmentOffset)); // trailing holes count too
    ::close(fd);
}

void restoreDefaultActions()
{
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : crashSignals)
        ::sigaction(signalNumber, &action, nullptr);
}

void onCrashSignal(int signalNumber, siginfo_t* info, void* context)
{
    if (handlerBusy.test_and_set()) {
        // Another thread crashed first and is writing the dump; it ends the
        // process when done.
        for (;;)
            ::pause();
    }
    writeCoreDump(signalNumber, *info, *static_cast<const ucontext_t*>(context));

    // End the way the process would have ended without the handler: by the
    // same signal with its default action.
    restoreDefaultActions();
    ::raise(signalNumber);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signalNumber);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    // Only reached if the signal stays blocked: returning re-runs the faulting
    // instruction, which now meets the default action.
}

template <typename T> T* mapPrivateMemory(std::size_t size)
{
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<T*>(memory);
}

// Gives the calling thread an alternate signal stack unless it has one that is
// large enough, so that the handler also runs after a stack overflow.
bool ensureAlternateStack()
{
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= altStackSize)
        return true;
    // One guard page below the stack keeps an overflowing handler from
    // overwriting other memory.
    char* memory = mapPrivateMemory<char>(altStackSize + pageSize);
    if (!memory)
        return false;
    ::mprotect(memory, pageSize, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = memory + pageSize;
    stack.ss_size = altStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, altStackSize + pageSize);
        return false;
    }
    return true;
}

} // namespace

bool installCrashDumpHandler(const std::string& dumpFolder)
{
    const std::string prefix = dumpPathPrefix(dumpFolder);
    if (dumpFolder.empty() || prefix.size() + sizeof "MMdd_hhmmss.dmp" > maxPathLength ||
        prefix.find('\0') != std::string::npos)
        return false;

    const long systemPageSize = ::sysconf(_SC_PAGESIZE);
    if (systemPageSize > 0)
        pageSize = static_cast<std::size_t>(systemPageSize);
    if (!workspace)
        workspace = mapPrivateMemory<Workspace>(sizeof(Workspace));
    if (!workspace || !ensureAlternateStack())
        return false;

    std::memcpy(workspace->path, prefix.c_str(), prefix.size() + 1);
    pathPrefixLength = prefix.size();
    localOffsets = crashdetail::buildUtcOffsetSchedule(static_cast<std::int64_t>(std::time(nullptr)));

    struct sigaction action
    {
    };
    action.sa_sigaction = onCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second crash signal on the crashing thread while the dump is written
    // then ends the process at once instead of entering the handler again.
    sigemptyset(&action.sa_mask);
    for (int signalNumber : crashSignals)
        sigaddset(&action.sa_mask, signalNumber);
    for (int signalNumber : crashSignals) {
        if (::sigaction(signalNumber, &action, nullptr) != 0)
            return false;
    }
    return true;
}

#else // not x86_64

// The core file writer knows only the x86_64 register layout; elsewhere a
// crash takes the system's ordinary course.
bool installCrashDumpHandler(const std::string&)
{
    return false;
}

#endif

} // namespace platform
