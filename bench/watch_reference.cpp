// The reference of the watch benchmark: the plainest process-table watcher.
// Every 0.5 s it reads /proc and starts, detached, each program of its
// command line that no process of our user runs (by /proc/PID/exe).
//   watch_reference PROGRAM...
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void startDetached(const std::string& program)
{
    const pid_t pid = fork();
    if (pid != 0)
        return;
    setsid();
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

} // namespace

int main(int argc, char** argv)
{
    // Started programs are its children: the system reaps them.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ignore.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &ignore, nullptr);
    const std::vector<std::string> programs(argv + 1, argv + argc);
    const uid_t self = getuid();
    for (;;) {
        std::vector<bool> running(programs.size(), false);
        if (DIR* proc = opendir("/proc")) {
            while (const dirent* entry = readdir(proc)) {
                if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                    continue;
                struct stat owner;
                if (fstatat(dirfd(proc), entry->d_name, &owner, 0) != 0 || owner.st_uid != self)
                    continue;
                char link[64];
                char target[PATH_MAX];
                snprintf(link, sizeof link, "%s/exe", entry->d_name);
                const ssize_t size = readlinkat(dirfd(proc), link, target, sizeof target - 1);
                if (size <= 0)
                    continue;
                target[size] = '\0';
                for (size_t i = 0; i < programs.size(); ++i)
                    if (programs[i] == target)
                        running[i] = true;
            }
            closedir(proc);
        }
        for (size_t i = 0; i < programs.size(); ++i)
            if (!running[i])
                startDetached(programs[i]);
        const timespec tick{0, 500 * 1000 * 1000};
        nanosleep(&tick, nullptr);
    }
}
