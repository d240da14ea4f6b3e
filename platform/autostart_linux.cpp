/*
 * Keeps one desktop-entry file in the user's autostart folder and reads it back, replaces it or
 * deletes it. Each of these operations finds the file through autostartEntryPath(), which works
 * the path out from the environment on every call, so no state is shared between them. Writing
 * passes the program path through quoteDesktopExec(). Reading returns the Exec value still
 * escaped, so a caller that wants the plain path runs it through unquoteDesktopExec(), which
 * undoes the two layers of escaping in reverse order.
 */
#include "platform/autostart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

const char* const entryFileName = "Tendwell.desktop";

std::string homeFolder()
{
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0')
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without a passwd record gives 0 with found left null, hence the separate test. pw_dir
    // points into buffer, so it has to be copied into the returned string before buffer goes away.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::string();
}

std::string configFolder()
{
    // Relative values are to be ignored, like unset ones.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome && configHome[0] == '/')
        return configHome;
    return homeFolder() + "/.config";
}

std::string trimmed(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// One write() may take only part of the data: if it takes 120 of 200 bytes, the next round starts
// 120 further on with 80 left. A call interrupted by a signal is repeated; a result of 0 counts as
// failure, so the loop cannot spin.
bool writeFully(int fd, const std::string& content)
{
    const char* at = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string autostartEntryPath()
{
    return configFolder() + "/autostart/" + entryFileName;
}

// Two passes, and their order matters: the path /a$b first becomes "/a\$b", then the second pass
// doubles that backslash and gives "/a\\$b". A reader strips the string layer first and the
// argument quoting after it.
std::string quoteDesktopExec(const std::string& path)
{
    // Quoting of one argument of the command line; '%' would start a field code.
    std::string argument = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            argument += '\\';
        else if (c == '%')
            argument += '%';
        argument += c;
    }
    argument += '"';

    // The command line is then stored as a string value.
    std::string value;
    for (char c : argument) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

std::string unquoteDesktopExec(const std::string& execValue)
{
    // Undo the string escapes and the doubled '%'.
    std::string commandLine;
    for (std::size_t i = 0; i < execValue.size(); ++i) {
        const char c = execValue[i];
        // A backslash or '%' that ends the value has no partner and is kept as it stands.
        const bool hasNext = i + 1 < execValue.size();
        if (c == '\\' && hasNext) {
            // Stepping past the second character keeps it from starting an escape of its own: two
            // backslashes and an n give a backslash and an n, not a newline.
            const char next = execValue[++i];
            switch (next) {
            case 's':
                commandLine += ' ';
                break;
            case 'n':
                commandLine += '\n';
                break;
            case 't':
                commandLine += '\t';
                break;
            case 'r':
                commandLine += '\r';
                break;
            case '\\':
                commandLine += '\\';
                break;
            default: // not an escape: keep it as written
                commandLine += c;
                commandLine += next;
            }
        } else if (c == '%' && hasNext && execValue[i + 1] == '%') {
            commandLine += '%';
            ++i;
        } else {
            commandLine += c;
        }
    }

    // The first argument of the command line.
    std::size_t at = commandLine.find_first_not_of(" \t");
    if (at == std::string::npos)
        return std::string();
    std::string program;
    // An unquoted program ends at the first blank, and backslashes left in it are kept.
    if (commandLine[at] != '"') {
        const std::size_t end = commandLine.find_first_of(" \t", at);
        return commandLine.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    for (++at; at < commandLine.size(); ++at) {
        const char c = commandLine[at];
        if (c == '"')
            return program;
        // Inside the quotes a backslash escapes only these four characters; before any other it is
        // an ordinary character and stays in the program.
        if (c == '\\' && at + 1 < commandLine.size()) {
            const char next = commandLine[at + 1];
            if (next == '"' || next == '`' || next == '$' || next == '\\') {
                program += next;
                ++at;
                continue;
            }
        }
        program += c;
    }
    return std::string(); // no closing quote
}

std::string autostartEntry()
{
    // C stdio, not a file stream: a stream would set up the iostream locale
    // machinery (half a MiB of the library's pages) for these few lines.
    std::FILE* file = std::fopen(autostartEntryPath().c_str(), "r");
    if (!file)
        return std::string();
    std::string exec;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    // Other groups of a desktop entry, such as its actions, may have an Exec key too; only the one
    // in the main group counts, and the first found there wins.
    bool inMainGroup = false;
    for (ssize_t length; (length = ::getline(&buffer, &capacity, file)) >= 0;) {
        std::string line(buffer, std::size_t(length));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        // Split at the first '=', so that further ones stay part of the value.
        const std::size_t equals = line.find('=');
        if (inMainGroup && equals != std::string::npos && trimmed(line.substr(0, equals)) == "Exec") {
            exec = trimmed(line.substr(equals + 1));
            break;
        }
    }
    // getline() allocates this buffer and enlarges it as needed across the rounds, so it is freed
    // once, after the loop.
    std::free(buffer);
    std::fclose(file);
    return exec;
}

bool setAutostartEntry(const std::string& executablePath)
{
    if (executablePath.empty() || executablePath.find('\0') != std::string::npos)
        return false;
    const std::filesystem::path target = autostartEntryPath();
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error)
        return false;

    const std::string content = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=Tendwell\n"
                                "Exec=" +
                                quoteDesktopExec(executablePath) +
                                "\n"
                                "Icon=tendwell\n"
                                "Terminal=false\n"
                                "X-GNOME-Autostart-enabled=true\n";

    // Write beside the entry and rename over it, so that a reader at logon
    // sees the old entry or the new one, never half of one.
    std::string temporary = (target.parent_path() / ".Tendwell.desktop.XXXXXX").string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    // mkstemp() creates the file with mode 0600, so the usual 0644 is set here. The data is synced
    // before the rename, so that a system crash does not leave the new name on an empty file.
    const bool written = writeFully(fd, content) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    // close() comes first in the condition so that the descriptor is released even when writing
    // failed; the rename is reached only when everything before it succeeded.
    if (::close(fd) != 0 || !written || std::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool removeAutostartEntry()
{
    if (::unlink(autostartEntryPath().c_str()) == 0)
        return true;
    // ENOTDIR means that a part of the path is not a folder, so no entry can exist below it.
    return errno == ENOENT || errno == ENOTDIR;
}

} // namespace platform
