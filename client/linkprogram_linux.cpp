#include "client/linkprogram.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace tendwell::linkprogram {

namespace {

sigset_t controlSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, signal);
    return set;
}

timespec addMilliseconds(timespec time, long ms)
{
    time.tv_sec += ms / 1000;
    time.tv_nsec += (ms % 1000) * 1000000L;
    if (time.tv_nsec >= 1000000000L) {
        time.tv_sec += 1;
        time.tv_nsec -= 1000000000L;
    }
    return time;
}

} // namespace

std::vector<std::string> utf8Arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool catchControlEvents()
{
    // The signals stay blocked and are taken one by one with sigtimedwait(),
    // so the main loop handles them in plain code, not in a handler.
    const sigset_t set = controlSignals();
    // A reader of our output that goes away must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    return sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
}

ControlEvent waitForControlEvent(int timeoutMs)
{
    const sigset_t set = controlSignals();
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline = addMilliseconds(deadline, timeoutMs);
    for (;;) {
        int signal = -1;
        if (timeoutMs < 0) {
            signal = sigwaitinfo(&set, nullptr);
        } else {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long leftNs = (deadline.tv_sec - now.tv_sec) * 1000000000L + (deadline.tv_nsec - now.tv_nsec);
            if (leftNs < 0)
                leftNs = 0;
            const timespec left{static_cast<time_t>(leftNs / 1000000000L), leftNs % 1000000000L};
            signal = sigtimedwait(&set, nullptr, &left);
        }
        if (signal < 0 && errno == EINTR)
            continue;
        switch (signal) {
        case SIGUSR1:
            return ControlEvent::Freeze;
        case SIGUSR2:
            return ControlEvent::Drop;
        case SIGTERM:
        case SIGINT:
        case SIGHUP:
            return ControlEvent::Goodbye;
        default:
            return ControlEvent::None;
        }
    }
}

} // namespace tendwell::linkprogram
