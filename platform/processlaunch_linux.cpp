#include "platform/processlaunch.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform {
namespace {

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

std::string systemText(int code)
{
    return std::strerror(code);
}

// The whole of a /proc file; nothing (errno kept) when it cannot be read.
std::optional<std::string> readProcFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    std::array<char, 8192> chunk;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            errno = code;
            return std::nullopt;
        }
        if (got == 0)
            break;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

// Where the /proc link `path` points. The kernel adds " (deleted)" to a file
// or folder that has been removed since; such a one is given by its old path
// (it has no links left, which a real name ending so would have).
std::optional<std::string> readProcLink(const std::string& path)
{
    std::string target(PATH_MAX, '\0');
    for (;;) {
        const ssize_t got = ::readlink(path.c_str(), target.data(), target.size());
        if (got < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(got) < target.size()) {
            target.resize(static_cast<std::size_t>(got));
            break;
        }
        target.resize(target.size() * 2);
    }
    static const std::string deleted = " (deleted)";
    struct stat file = {};
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0 &&
        ::stat(path.c_str(), &file) == 0 && file.st_nlink == 0)
        target.resize(target.size() - deleted.size());
    return target;
}

} // namespace

std::optional<ProcessLaunch> readProcessLaunch(long long pid, std::string* error)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
        setError(error, "not a process identifier");
        return std::nullopt;
    }
    const std::string folder = "/proc/" + std::to_string(pid);
    const std::optional<std::string> commandLine = readProcFile(folder + "/cmdline");
    if (!commandLine) {
        setError(error, "cannot read its command line: " + systemText(errno));
        return std::nullopt;
    }
    // Only a zombie or a kernel thread has none.
    std::vector<std::string> arguments = splitNulSeparated(*commandLine);
    if (arguments.empty()) {
        setError(error, "it has no command line");
        return std::nullopt;
    }
    const std::optional<std::string> executable = readProcLink(folder + "/exe");
    if (!executable) {
        setError(error, "cannot read its program: " + systemText(errno));
        return std::nullopt;
    }
    const std::optional<std::string> workingFolder = readProcLink(folder + "/cwd");
    if (!workingFolder) {
        setError(error, "cannot read its working folder: " + systemText(errno));
        return std::nullopt;
    }
    ProcessLaunch launch;
    launch.executable = *executable;
    launch.arguments.assign(std::make_move_iterator(arguments.begin() + 1), std::make_move_iterator(arguments.end()));
    launch.workingFolder = *workingFolder;
    return launch;
}

} // namespace platform
