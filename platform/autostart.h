#pragma once

#include <string>

namespace platform {

/// The command stored for starting Tendwell at the user's logon, as stored;
/// empty when there is none. Windows: the data of the value "Tendwell" under
/// HKCU\Software\Microsoft\Windows\CurrentVersion\Run (a quoted path with
/// backslashes). Linux: the Exec value of the XDG autostart entry
/// Tendwell.desktop, as written in the file (see quoteDesktopExec()).
std::string autostartEntry();

/// Makes the system start `executablePath` (UTF-8, canonical, with '/' as
/// separator) at the user's logon, replacing an earlier entry. Returns false
/// when the entry could not be written; an earlier entry then stays as it was.
bool setAutostartEntry(const std::string& executablePath);

/// Removes the autostart entry. Returns true when no entry is left, also when
/// there was none (then nothing is changed).
bool removeAutostartEntry();

#if !defined(_WIN32)

/// The path of the autostart entry file: $XDG_CONFIG_HOME/autostart/Tendwell.desktop,
/// or ~/.config/autostart/Tendwell.desktop when XDG_CONFIG_HOME is unset, empty
/// or not absolute.
std::string autostartEntryPath();

/// `path` as the Exec value of a desktop entry runs it as one argument: in
/// double quotes, with '"', '`', '$' and '\' escaped by a backslash and '%'
/// doubled, then escaped as a desktop-entry string (so each of those
/// backslashes is written twice, and newline, tab and return become \n, \t, \r).
std::string quoteDesktopExec(const std::string& path);

/// The reverse of quoteDesktopExec(): the program of an Exec value (its first
/// argument) with all escaping undone. Also reads an unquoted program. Empty
/// when the value is malformed.
std::string unquoteDesktopExec(const std::string& execValue);

#endif

} // namespace platform
