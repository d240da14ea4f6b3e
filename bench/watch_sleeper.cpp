// A tracked program for the watch benchmark: it notes its start and sleeps
// until killed. It appends "S <ns> <pid>" (CLOCK_MONOTONIC, shared by every
// process) and its pid to "<TW_WATCH_RECORDS>/<its file name>.record".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

int main(int, char** argv)
{
    const char* folder = std::getenv("TW_WATCH_RECORDS");
    if (!folder)
        return 1;
    const char* slash = std::strrchr(argv[0], '/');
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s.record", folder, slash ? slash + 1 : argv[0]);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    const int size = std::snprintf(line, sizeof line, "S %lld %d\n", now.tv_sec * 1000000000LL + now.tv_nsec,
                                   static_cast<int>(getpid()));
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && size > 0)
        (void)!write(fd, line, static_cast<size_t>(size));
    if (fd >= 0)
        close(fd);
    for (;;)
        pause();
}
