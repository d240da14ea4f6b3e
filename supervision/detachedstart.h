#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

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

// Starts `program` with `arguments` in `folder`; `environment` ("KEY=VALUE")
// is added to Tendwell's own. With an `outputFile`, the program's standard
// output and error are appended to it (after a line of Tendwell's that says
// when it started); otherwise they go where Tendwell's own go.
Result start(const QString& program, const QString& folder, const QStringList& arguments = {},
             const QStringList& environment = {}, const QString& outputFile = {});

// Tendwell's own environment with `additions` ("KEY=VALUE") put over it.
QProcessEnvironment environmentWith(const QStringList& additions);

} // namespace detachedstart
