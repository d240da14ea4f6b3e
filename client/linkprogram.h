#pragma once

// The system half of tendwell-link: its command line and how the user (or a
// test) steers it while it runs. One implementation per system
// (linkprogram_linux.cpp, linkprogram_win.cpp).

#include <string>
#include <vector>

namespace tendwell::linkprogram {

enum class ControlEvent
{
    None,    // the wait ran out
    Freeze,  // stop sending heartbeats, stay connected (Linux: SIGUSR1)
    Drop,    // end at once without a goodbye (Linux: SIGUSR2)
    Goodbye, // say goodbye and end (SIGTERM, SIGINT, SIGHUP; Windows: Ctrl+C, Ctrl+Break, console closed)
};

/// The program's arguments after the program name, in UTF-8.
std::vector<std::string> utf8Arguments(int argc, char** argv);

/// Starts catching the control events; call first thing in main(). Returns
/// false when they cannot be caught.
bool catchControlEvents();

/// Waits up to `timeoutMs` milliseconds (forever when negative) for the next
/// control event; None when none came in that time.
ControlEvent waitForControlEvent(int timeoutMs);

} // namespace tendwell::linkprogram
