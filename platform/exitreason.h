#pragma once

#include <cstdint>
#include <string>

// How a process ended, in words a person reads: the names of Windows status
// codes and of POSIX signals. Pure rules, the same on every system, so that
// they can be tested anywhere.
namespace platform {

/// The name of Windows status code `code` as a process's exit code reports it
/// ("access violation" for 0xC0000005, "Ctrl+C" for 0xC000013A, "C++
/// exception" for 0xE06D7363); empty for a code without one.
std::string statusCodeName(std::uint32_t code);

/// True when a process that ended with exit code `code` was ended by an
/// exception (Windows: a crash, as an end by a signal is on Linux): a status
/// code of severity error (0xC0000000 and above) other than Ctrl+C
/// (0xC000013A), and the warnings an unhandled exception ends a program with
/// (0x80000001 guard page, 0x80000002 misalignment, 0x80000003 breakpoint,
/// 0x80000004 single step). Bit 28 is kept by the system and never set in an
/// exception's code, so an exit code a program chose, such as -1
/// (0xFFFFFFFF), is no crash.
bool isExceptionEnd(std::uint32_t code);

/// True when exit code `code` reads as a status code of Windows rather than
/// as a number a program chose: one with a name, or one of severity warning
/// or error (0x80000000 and above) with bit 28 clear. Such a code is shown in
/// hexadecimal.
bool isStatusCode(std::uint32_t code);

/// "0xC0000005": eight hexadecimal digits, upper case.
std::string hexCode(std::uint32_t code);

/// The name of Linux signal `signal` ("SIGSEGV" for 11, "SIGRTMIN+2" for 36);
/// empty for a number that names none. Linux numbers them alike on x86 and
/// ARM, the systems Tendwell is built for.
std::string signalName(int signal);

} // namespace platform
