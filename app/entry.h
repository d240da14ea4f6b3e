#pragma once

#include <QString>
#include <memory>

class QLockFile;
class QSharedMemory;

// What keeps a second instance of this user's away: held by the running
// instance for its whole life. Linux: a lock file in this user's private
// folder (control::socketFolder(), 0700), which no other user can make, hold or
// remove. Windows: a named segment, whose name lives in the session's own
// namespace, with a lock file in the user's own temporary folder as the turn.
struct InstanceLock
{
    InstanceLock();
    ~InstanceLock();
    std::unique_ptr<QLockFile> file;
    std::unique_ptr<QSharedMemory> segment;
};

// The program: runs a command of the command line when it is given one
// (app/cli.h); otherwise sets up the application, refuses a second instance,
// runs the main window and the command line's socket until Exit. Returns the
// exit code.
int runTendwell(int argc, char** argv);

// True when the command line holds `--version`: the program then prints its
// version and ends.
bool asksForVersion(int argc, const char* const* argv);
// True when the command line holds `--help` or `-h`: the program then prints
// its usage and ends. (The options of Qt may come first.)
bool asksForHelp(int argc, const char* const* argv);

// True when another instance of this user's holds the single-instance lock.
// Otherwise takes it for this instance (through `lock`, which must outlive the
// run). A lock a killed instance left behind is taken over; of two starts at
// the same moment exactly one goes on. When the user's private folder cannot
// be made (something else sits at its place) the start goes on unguarded.
bool anotherInstanceRunning(InstanceLock& lock);

// The refusal shown by a second instance; returns when the user closes it.
void showAlreadyRunning();

// Where there is no display, Qt's offscreen platform stands in. Call before
// the application object exists. True when it did (the caller says so once).
bool chooseOffscreenWithoutDisplay();
