#pragma once

#include <QString>

// Starting a program that runs on its own, detached from Tendwell.
namespace detachedstart {

struct Result
{
    bool started = false;
    qint64 pid = 0; // the started process
    QString reason; // why it did not start (the system's words where it has some)
};

// Why `program` (a path, or a bare name looked up through the search path)
// cannot be started, as the system would put it; empty when nothing is seen
// against it.
QString startProblem(const QString& program);

// Starts `program` without arguments in `folder`.
Result start(const QString& program, const QString& folder);

} // namespace detachedstart
