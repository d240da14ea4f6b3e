#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

/// Installs the process-wide crash handler that writes a full memory dump of
/// the process into dumpFolder when it crashes, then lets the process end as it
/// would without the handler. The dump file is named by dumpFileName() from the
/// local time of the crash; a file of that name is replaced. A folder that does
/// not exist when the crash comes means no dump; the folder is never created.
///
/// Windows: an unhandled-exception filter writing a MiniDumpWithFullMemory
/// minidump.
///
/// Linux (x86_64 only; elsewhere nothing is installed and false is returned):
/// a signal handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGSYS
/// that writes an ELF core file for `gdb <executable> <dump>`: every readable
/// mapping (device memory excepted) and the registers of the crashing thread;
/// other threads appear without registers. It then re-raises the signal with
/// its default action. The file is private to the user (mode 0600), and an
/// existing file of that name is reused only when it is the user's own plain
/// file, never through a link. The handler runs on an alternate signal stack,
/// which this call gives to the calling thread only: call it from the main
/// thread. A crash of another thread is handled on that thread's own stack,
/// which is enough unless that thread overflowed its stack.
///
/// Call it once, early, before other threads start. Returns false when nothing
/// could be installed (empty folder name, path too long, no memory).
bool installCrashDumpHandler(const std::string& dumpFolder);

/// The dump file name for a crash at the given local month (1-12), day,
/// hour (0-23), minute and second: "Tendwell_MMdd_hhmmss.dmp".
inline std::string dumpFileName(int month, int day, int hour, int minute, int second)
{
    const auto twoDigits = [](int value) {
        return std::string{static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
    };
    return "Tendwell_" + twoDigits(month) + twoDigits(day) + "_" + twoDigits(hour) + twoDigits(minute) +
           twoDigits(second) + ".dmp";
}

/// The part of every dump path that precedes the time: the folder, a '/' unless
/// the folder already ends in '/' or '\\', and "Tendwell_".
inline std::string dumpPathPrefix(const std::string& dumpFolder)
{
    std::string prefix = dumpFolder;
    if (prefix.empty() || (prefix.back() != '/' && prefix.back() != '\\'))
        prefix += '/';
    return prefix + "Tendwell_";
}

// Building blocks of the Linux handler, kept pure and signal-safe so that they
// can be checked by value.
namespace crashdetail {

/// A calendar date and time of day.
struct CivilTime
{
    int year;
    int month;  // 1-12
    int day;    // 1-31
    int hour;   // 0-23
    int minute; // 0-59
    int second; // 0-59
};

/// The proleptic Gregorian date and time of day that lies the given number of
/// seconds after 1970-01-01 00:00:00 (negative: before it).
CivilTime civilTimeFromSeconds(std::int64_t seconds);

/// The offsets of local time from UTC, valid from the moment they were taken
/// for a few years ahead, with the daylight-saving changes in between. Built
/// outside the handler, where the time-zone database may be read.
struct UtcOffsetSchedule
{
    static constexpr int capacity = 24;
    int count = 0;
    std::int64_t from[capacity] = {}; // UTC seconds at which offset[i] starts
    long offset[capacity] = {};       // seconds east of UTC
};

/// The schedule of local-time offsets (as localtime_r sees them) from `start`
/// for about three years; later times keep the last offset.
UtcOffsetSchedule buildUtcOffsetSchedule(std::int64_t start);

/// The local date and time at UTC seconds `seconds` by the schedule.
CivilTime localTimeAt(const UtcOffsetSchedule& schedule, std::int64_t seconds);

/// One line of /proc/<pid>/maps.
struct MapsEntry
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t fileOffset = 0;
    std::uint64_t inode = 0;
    bool readable = false;
    bool writable = false;
    bool executable = false;
    bool shared = false;
    const char* path = nullptr; // points into the parsed line; empty for anonymous memory
    std::size_t pathLength = 0;
};

/// Parses one maps line (without its newline) into `entry`; false when the line
/// does not have the maps format.
bool parseMapsLine(const char* line, std::size_t length, MapsEntry& entry);

} // namespace crashdetail
} // namespace platform
