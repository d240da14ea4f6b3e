// A child application for the restart benchmark that only uses the C library,
// so that its own start costs next to nothing. Each run appends
// "S <ns>" when it starts and "C <ns>" just before it dies of SIGSEGV
// (CLOCK_MONOTONIC, shared by every process) to the file named by
// TW_CRASH_RECORD.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

long long nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

void note(int fd, char kind)
{
    char line[64];
    const int size = std::snprintf(line, sizeof line, "%c %lld\n", kind, nowNs());
    if (size > 0)
        (void)!write(fd, line, static_cast<size_t>(size));
}

} // namespace

int main()
{
    const char* record = std::getenv("TW_CRASH_RECORD");
    const int fd = record ? open(record, O_WRONLY | O_APPEND | O_CREAT, 0644) : -1;
    if (fd < 0)
        return 1;
    note(fd, 'S');
    // Alive for a moment, so that each crash meets an idle supervisor.
    const timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    note(fd, 'C');
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    return 0;
}
