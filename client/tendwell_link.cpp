// tendwell-link: a linked client to try the client link with, and a real peer
// for the tests. It connects, announces itself and sends heartbeats until told
// to stop; every event is one line on standard output.
#include "client/linkclient.h"
#include "client/linkprogram.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using tendwell::linkprogram::ControlEvent;

// The numbers are a contract with whoever runs the program and are repeated as text in usageText,
// so change both together. --help also ends with ExitGoodbye, though nothing was connected.
enum ExitCode
{
    ExitGoodbye = 0, // said goodbye (signal or --count) and ended
    ExitConnectFailed = 1,
    ExitUsage = 2,
    ExitLinkFailed = 3, // announce, a heartbeat or the goodbye failed
    ExitDropped = 4,    // ended without a goodbye on request
};

// Defaults are written out by hand here, so a change to the initial values in Options or to
// kDefaultLinkPort needs the same change in this text.
const char* const usageText =
    R"(Usage: tendwell-link [options]

Connects to Tendwell's client link on 127.0.0.1, announces this program and
sends heartbeats until it is told to stop. Prints one line per event.

Options:
  --port N        port of the client link (default 21001)
  --timeout MS    time-out to announce: the silence Tendwell allows (default 10000)
  --interval MS   time between heartbeats (default 1000)
  --path P        path to announce instead of this program's own
  --pid N         pid to announce instead of this program's own (Tendwell
                  accepts only the pid of the process that holds the connection)
  --no-announce   send heartbeats without announcing anything
  --count N       after N heartbeats say goodbye and end (default: never)
  --freeze-after N
                  after N heartbeats stop sending them but stay connected, like
                  a frozen program (where no signal can ask for it, as on Windows)
  --verbose       also print a line for every heartbeat
  --help          show this text

Control (Linux signals):
  SIGUSR1         stop sending heartbeats but stay connected, like a frozen program
  SIGUSR2         end at once without a goodbye, like a crash (Tendwell restarts us)
  SIGTERM, SIGINT, SIGHUP
                  say goodbye and end (Tendwell forgets us)
On Windows, Ctrl+C, Ctrl+Break and closing the console say goodbye.

Exit codes:
  0  said goodbye and ended (a signal above, or --count reached)
  1  cannot connect
  2  bad command line
  3  announcing, a heartbeat or the goodbye failed (for example Tendwell went away)
  4  ended without a goodbye (SIGUSR2)
)";

struct Options
{
    unsigned short port = tendwell::kDefaultLinkPort;
    int timeoutMs = 10000;
    int intervalMs = 1000;
    std::optional<std::string> path;
    // Optional because parseOptions accepts the whole 64-bit range, zero and negatives included,
    // which leaves no number free to mean "not given".
    std::optional<std::int64_t> pid;
    bool announce = true;
    // Empty means no limit, while 0 is a real value: with --count 0 the loop in main says goodbye
    // before the first heartbeat.
    std::optional<long long> count;
    std::optional<long long> freezeAfter;
    bool verbose = false;
};

// Flushes after each line because stdout is usually block-buffered when it goes to a pipe, and a
// test reading it would otherwise see events late.
void say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Accepts decimal text only if all of it is used and it lies within low..high, both included.
// "12x" fails because strtoll stops at the x, and "" fails because end stays at text. errno is
// cleared first since strtoll leaves it alone on success, so an old error would reject a good
// number. `value` is overwritten even when the result is false.
bool parseNumber(const char* text, long long low, long long high, long long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

// Fills `options` from the command line; returns false (after saying why) when
// it cannot be understood.
bool parseOptions(const std::vector<std::string>& arguments, Options& options, bool& helpAsked)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Ends parsing at once: arguments after --help are not checked, but a bad one before it
        // has already failed.
        if (option == "--help") {
            helpAsked = true;
            return true;
        }
        if (option == "--no-announce") {
            options.announce = false;
            continue;
        }
        if (option == "--verbose") {
            options.verbose = true;
            continue;
        }
        // Only options that take a value get this far, so a last argument with nothing after it
        // fails here, known or not.
        if (i + 1 >= arguments.size()) {
            std::fprintf(stderr, "tendwell-link: unknown option or missing value: %s\n", option.c_str());
            return false;
        }
        // Takes the next argument whatever it looks like: "--path --help" sets the path to
        // "--help" and shows no help.
        const char* value = arguments[++i].c_str();
        long long number = 0;
        bool good = true;
        if (option == "--port") {
            good = parseNumber(value, 1, 65535, number);
            // The cast runs before `good` is checked, so 65536 is stored as 0. That does no harm
            // because the function then returns false and main exits without using the options.
            options.port = static_cast<unsigned short>(number);
        } else if (option == "--timeout") {
            good = parseNumber(value, 0, INT_MAX, number);
            options.timeoutMs = static_cast<int>(number);
        } else if (option == "--interval") {
            // The lowest value is 1 because an interval of 0 would never move nextBeat ahead of
            // the clock, and the loop would send heartbeats without pause.
            good = parseNumber(value, 1, INT_MAX, number);
            options.intervalMs = static_cast<int>(number);
        } else if (option == "--pid") {
            good = parseNumber(value, LLONG_MIN, LLONG_MAX, number);
            options.pid = number;
        } else if (option == "--count") {
            good = parseNumber(value, 0, LLONG_MAX, number);
            options.count = number;
        } else if (option == "--freeze-after") {
            good = parseNumber(value, 0, LLONG_MAX, number);
            options.freezeAfter = number;
        } else if (option == "--path") {
            options.path = value;
        } else {
            std::fprintf(stderr, "tendwell-link: unknown option: %s\n", option.c_str());
            return false;
        }
        if (!good) {
            std::fprintf(stderr, "tendwell-link: bad value for %s: %s\n", option.c_str(), value);
            return false;
        }
    }
    return true;
}

// Shared by the --count limit and the Goodbye event; the result is the exit code main returns.
int sayGoodbye(tendwell::LinkClient& link)
{
    const tendwell::LinkError error = link.disconnect();
    if (!error.ok()) {
        say("goodbye failed: " + error.text);
        return ExitLinkFailed;
    }
    say("disconnected");
    return ExitGoodbye;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else, so that a signal sent as soon as we have spoken
    // is handled and not fatal.
    if (!tendwell::linkprogram::catchControlEvents())
        std::fprintf(stderr, "tendwell-link: cannot catch the control signals\n");

    Options options;
    bool helpAsked = false;
    if (!parseOptions(tendwell::linkprogram::utf8Arguments(argc, argv), options, helpAsked)) {
        std::fprintf(stderr, "Try 'tendwell-link --help'.\n");
        return ExitUsage;
    }
    if (helpAsked) {
        std::fputs(usageText, stdout);
        return ExitGoodbye;
    }

    tendwell::LinkClient link;
    if (const tendwell::LinkError error = link.connect(options.port); !error.ok()) {
        say("connect failed: " + error.text);
        return ExitConnectFailed;
    }
    say("connected 127.0.0.1:" + std::to_string(options.port));

    if (options.announce) {
        // Path and pid are replaced independently, so a test can announce a foreign pid with the
        // real path, or the reverse.
        const std::string path = options.path ? *options.path : tendwell::ownExecutablePath();
        const std::int64_t pid = options.pid ? *options.pid : tendwell::ownProcessId();
        if (const tendwell::LinkError error = link.announce(path, pid, options.timeoutMs); !error.ok()) {
            say("announce failed: " + error.text);
            return ExitLinkFailed;
        }
        say("announced path=" + path + " pid=" + std::to_string(pid) + " timeout=" + std::to_string(options.timeoutMs));
    }

    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(options.intervalMs);
    // The first heartbeat is due one interval from now, not at once. The steady clock keeps the
    // rhythm when the system time is changed.
    auto nextBeat = Clock::now() + interval;
    long long beats = 0;
    bool frozen = false;
    for (;;) {
        // Tested before the freeze, so with equal numbers the goodbye wins. With --count 5
        // --freeze-after 3, beats stays at 3 and the count is never reached.
        if (options.count && beats >= *options.count)
            return sayGoodbye(link);
        if (!frozen && options.freezeAfter && beats >= *options.freezeAfter) {
            frozen = true;
            say("frozen: heartbeats stopped");
        }
        int waitMs = -1;
        if (!frozen) {
            // The cast cuts off fractions: with 0.4 ms left the wait is 0, and the loop comes
            // round again until the beat is really due. A beat already late gives a negative
            // number, which also becomes 0.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextBeat - Clock::now());
            waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        switch (tendwell::linkprogram::waitForControlEvent(waitMs)) {
        case ControlEvent::None:
            // None does not by itself mean that a beat is due, because the wait was rounded down;
            // sending without this test would put beats slightly early.
            if (frozen || Clock::now() < nextBeat)
                break;
            if (const tendwell::LinkError error = link.heartbeat(); !error.ok()) {
                say("heartbeat failed: " + error.text);
                return ExitLinkFailed;
            }
            ++beats;
            if (options.verbose)
                say("heartbeat " + std::to_string(beats));
            // Keep the rhythm, but after a long stall start afresh rather than
            // sending the missed beats back to back.
            nextBeat += interval;
            // With an interval of 1000, a beat due at 5000 but sent at 5200 leaves the next at
            // 6000. Sent at 8300, the next would be 6000, already past, so it becomes 9300.
            if (nextBeat < Clock::now())
                nextBeat = Clock::now() + interval;
            break;
        case ControlEvent::Freeze:
            // Nothing clears the flag, and beats no longer grows, so from here only Drop or
            // Goodbye ends the run.
            frozen = true;
            say("frozen: heartbeats stopped");
            break;
        case ControlEvent::Drop:
            // Calls close() and not disconnect(), the call sayGoodbye uses, so that the link ends
            // without a goodbye.
            link.close();
            say("closed without goodbye");
            return ExitDropped;
        case ControlEvent::Goodbye:
            return sayGoodbye(link);
        }
    }
}
