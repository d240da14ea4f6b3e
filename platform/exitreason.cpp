/*
 * Turns a process's exit code or signal number into text, and judges whether an exit code stands
 * for a crash. Windows codes are looked up in a table of names, while their severity bits and bit
 * 28 tell status codes from numbers a program chose. Signals come from a table indexed by number,
 * with a separate rule for the real-time range. Nothing here keeps state or asks the system, so
 * calls can come in any order.
 */
#include "platform/exitreason.h"

#include <cstdio>

#ifndef _WIN32
#include <csignal>
#endif

namespace platform {
namespace {

struct NamedCode
{
    std::uint32_t code;
    const char* name;
};

// The status codes a process is seen to end with: unhandled exceptions, and
// the loader's and the runtime's reasons to end one.
constexpr NamedCode statusCodes[] = {
    {0x40000015, "fatal app exit"},
    {0x80000001, "guard page violation"},
    {0x80000002, "datatype misalignment"},
    {0x80000003, "breakpoint"},
    {0x80000004, "single step"},
    {0xC0000005, "access violation"},
    {0xC0000006, "in-page error"},
    {0xC0000008, "invalid handle"},
    {0xC000000D, "invalid parameter"},
    {0xC0000017, "no memory"},
    {0xC000001D, "illegal instruction"},
    {0xC0000022, "access denied"},
    {0xC0000025, "noncontinuable exception"},
    {0xC0000026, "invalid disposition"},
    {0xC0000028, "bad stack"},
    {0xC000007B, "bad image format"},
    {0xC000008C, "array bounds exceeded"},
    {0xC000008D, "float denormal operand"},
    {0xC000008E, "float divide by zero"},
    {0xC000008F, "float inexact result"},
    {0xC0000090, "float invalid operation"},
    {0xC0000091, "float overflow"},
    {0xC0000092, "float stack check"},
    {0xC0000093, "float underflow"},
    {0xC0000094, "integer divide by zero"},
    {0xC0000095, "integer overflow"},
    {0xC0000096, "privileged instruction"},
    {0xC00000FD, "stack overflow"},
    {0xC0000135, "DLL not found"},
    {0xC0000138, "ordinal not found"},
    {0xC0000139, "entry point not found"},
    {0xC000013A, "Ctrl+C"},
    {0xC0000142, "DLL init failed"},
    {0xC0000194, "possible deadlock"},
    {0xC00002B4, "multiple float faults"},
    {0xC00002B5, "multiple float traps"},
    {0xC0000374, "heap corruption"},
    {0xC0000409, "stack buffer overrun"},
    {0xC000041D, "fatal user callback exception"},
    {0xC0000417, "invalid C runtime parameter"},
    {0xC0000420, "assertion failure"},
    {0xC0000602, "fail fast exception"},
    {0xC06D007E, "delay-load module not found"},
    {0xC06D007F, "delay-load procedure not found"},
    {0xE06D7363, "C++ exception"},
};

// Has both severity bits set, so isExceptionEnd has to rule it out by value.
constexpr std::uint32_t controlCExit = 0xC000013A;
// Needs == on the masked value: 0x40000015 & 0xC0000000 is 0x40000000, which is not zero but no
// error either.
constexpr std::uint32_t severityError = 0xC0000000;
// The top bit alone, which warnings and errors share.
constexpr std::uint32_t severityWarning = 0x80000000;
constexpr std::uint32_t reservedBit = 0x10000000;

// Linux's numbers (x86 and ARM); 32 and 33 are kept by the C library.
constexpr const char* signalNames[] = {
    nullptr,   "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",   "SIGPWR",  "SIGSYS",
};
constexpr int realTimeFirst = 34;
constexpr int realTimeLast = 64;

#if defined(__linux__)
// The table follows the system it is built on.
static_assert(SIGBUS == 7 && SIGUSR1 == 10 && SIGSEGV == 11 && SIGTERM == 15 && SIGCHLD == 17 && SIGSTOP == 19 &&
                  SIGSYS == 31,
              "signal numbers differ from the table");
#endif

} // namespace

std::string statusCodeName(std::uint32_t code)
{
    // A linear search, since the table is not fully sorted (0xC000041D stands before 0xC0000417)
    // and a binary search could miss entries.
    for (const NamedCode& named : statusCodes)
        if (named.code == code)
            return named.name;
    return std::string();
}

bool isExceptionEnd(std::uint32_t code)
{
    if (code >= 0x80000001 && code <= 0x80000004)
        return true;
    // 0xC0000005 passes all three tests; 0xFFFFFFFF has bit 28 set and fails the second.
    return (code & severityError) == severityError && (code & reservedBit) == 0 && code != controlCExit;
}

bool isStatusCode(std::uint32_t code)
{
    // The name is tried as well because 0x40000015 has one though its top bit is clear. 0x80000005
    // has no name and passes by its bits.
    return !statusCodeName(code).empty() || ((code & severityWarning) != 0 && (code & reservedBit) == 0);
}

std::string hexCode(std::uint32_t code)
{
    // The ten characters and the terminating zero fit in 16.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

std::string signalName(int signal)
{
    // The table has 32 entries, so 1 to 31 index it; 0 is refused because its entry is null, from
    // which no std::string can be built.
    constexpr int named = static_cast<int>(sizeof signalNames / sizeof signalNames[0]);
    if (signal > 0 && signal < named)
        return signalNames[signal];
    if (signal == realTimeFirst)
        return "SIGRTMIN";
    if (signal == realTimeLast)
        return "SIGRTMAX";
    // Both ends are handled above, so the offset runs from 1 (signal 35) to 29 (signal 63).
    if (signal > realTimeFirst && signal < realTimeLast)
        return "SIGRTMIN+" + std::to_string(signal - realTimeFirst);
    return std::string();
}

} // namespace platform
