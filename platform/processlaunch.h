#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// How a running process was started, as far as it can be read from outside:
/// enough to start its program again the same way. Text as the system names
/// files: on Linux the bytes as they are (the locale's encoding, normally
/// UTF-8), on Windows UTF-8.
struct ProcessLaunch
{
    std::string executable;             // full path of the program file it runs
    std::vector<std::string> arguments; // its command line after argv[0]
    std::string workingFolder;          // its current folder
};

/// Reads the program, the arguments and the current folder of process `pid`
/// (one of our own user's: nothing else is ever asked for).
/// - Linux: /proc/PID/exe, /proc/PID/cmdline (split by splitNulSeparated())
///   and /proc/PID/cwd; a program file or folder removed since is given by the
///   path it had.
/// - Windows: the image name of the process; its command line from the
///   system (ProcessCommandLineInformation) or, where that is missing (Wine,
///   older Windows), from its process parameters, split by
///   splitWindowsCommandLine(); its current folder from its process parameters
///   (without the trailing backslash, except at a drive's root).
/// Nothing when the process cannot be read (gone, a zombie, no access);
/// `error` then gets why, in words.
std::optional<ProcessLaunch> readProcessLaunch(long long pid, std::string* error = nullptr);

// The pure parts, the same on every system.

/// The arguments held in the bytes of /proc/PID/cmdline, argv[0] first: each
/// ends with a NUL byte, so empty arguments are kept. Bytes after the last NUL
/// (a process that rewrote its command line) make one more argument.
std::vector<std::string> splitNulSeparated(std::string_view bytes);

/// A Windows command line split into its arguments by the rules of
/// CommandLineToArgvW, argv[0] first:
/// - argv[0] is the program: up to the next quote when it starts with one,
///   else up to the first blank, backslashes taken as they are;
/// - then arguments are separated by blanks (space, tab) outside quotes;
///   2n backslashes before a quote give n and the quote opens or closes
///   quoting, 2n+1 give n and a literal quote; other backslashes stay as they
///   are; inside quotes, of every three quotes in a row (the opening one
///   counted) the third is a literal quote.
/// An empty command line gives no arguments at all. Works on UTF-8 as well as
/// on any other ASCII-compatible text, since only ASCII bytes have a meaning.
std::vector<std::string> splitWindowsCommandLine(std::string_view commandLine);

} // namespace platform
