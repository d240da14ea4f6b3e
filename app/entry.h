#pragma once

#include <QString>

class QSharedMemory;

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

// True when another instance holds the single-instance segment. Clears first
// a segment that only a killed instance left behind. Otherwise takes the
// segment for this instance (through `segment`, which must outlive the run).
// Starts at the same moment take turns (a lock file in the temporary folder),
// so exactly one of them goes on.
bool anotherInstanceRunning(QSharedMemory& segment);

// The refusal shown by a second instance; returns when the user closes it.
void showAlreadyRunning();

// Where there is no display, Qt's offscreen platform stands in. Call before
// the application object exists. True when it did (the caller says so once).
bool chooseOffscreenWithoutDisplay();
