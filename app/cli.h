#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// `tendwell COMMAND ...`: commands to the running Tendwell of this user,
// through its control socket (app/controlserver.h). The command path needs no
// display: it makes no GUI application object and never shows a box.
namespace cli {

// True when the first argument is a command word, --help or -h: the program
// then runs that command instead of starting. Only the first argument counts:
// after Qt's own options a command word is left over from a start, and refused.
bool asksForCommand(int argc, const char* const* argv);

// What a command line asks for.
struct Invocation
{
    bool help = false;   // print the usage and end
    QString error;       // a usage error: what is wrong with the command line
    QJsonObject request; // otherwise the request for Tendwell
    bool json = false;   // status: the answer's programs as JSON
    bool logs = false;   // print the named program's output
    int logLines = 0;    // logs: how many of its last lines
    bool follow = false; // logs: then each new line
};

// Reads the arguments after the program's name. The paths of "add" stay as
// given; run() makes them absolute in its own folder.
Invocation parse(const QStringList& arguments);
// The usage text of --help and of a usage error.
QString usage();

// The text of `status`: one line per program, in the order given: handle,
// kind, state, pid ("-" for none) and restarts, in aligned columns.
QString statusText(const QJsonArray& programs);

// Runs the command of the command line and returns the exit code: 0 done,
// 1 refused (the reason on standard error), 2 no program of that name,
// 3 Tendwell is not running, 64 a usage error.
int run(int argc, char** argv);

} // namespace cli
