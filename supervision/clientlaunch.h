#pragma once

#include "platform/processlaunch.h"

#include <QString>
#include <QStringList>
#include <optional>

// How a linked client is started again: with the arguments and in the working
// folder that its process had when it announced itself.
namespace clientlaunch {

struct Launch
{
    QStringList arguments; // after the program, as the program saw them
    QString folder;        // its working folder then
};

// The launch of `program` (the announced program, an absolute path) from what
// was read of the process that announced it, when that process runs the
// program: as its executable (all its arguments), or as a script ("#!" at
// its start) that its interpreter was given as the first or second argument
// (the arguments after that one; an interpreter option may come first).
// Nothing when the process runs some other program: its arguments would mean
// nothing to this one.
std::optional<Launch> launchOf(const QString& program, const platform::ProcessLaunch& process);

} // namespace clientlaunch
