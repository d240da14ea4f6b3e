// Linked clients waiting to be started again.
#include "platform/process.h"
#include "supervision/supervisor.h"

#include <QFileInfo>
#include <QProcess>
#include <QTimer>

void Supervisor::queueRestart(const LinkedClient& client)
{
    const QFileInfo program(client.path);
    if (client.path.isEmpty() || !program.exists())
        return;
    // A listed child or tracked application is brought back by its own
    // supervision; starting it here as well would run it twice.
    const QString absolutePath = program.absoluteFilePath();
    bool listed = false;
    for (const ChildApp& app : qAsConst(childApps))
        listed |= !app.path.isEmpty() && QFileInfo(app.path).absoluteFilePath() == absolutePath;
    for (const PidApp& app : qAsConst(pidApps))
        listed |= !app.path.isEmpty() && QFileInfo(app.path).absoluteFilePath() == absolutePath;
    if (listed)
        return;
    pendingRestart.append(client);
    QTimer::singleShot(500, this, &Supervisor::checkPendingList);
}

void Supervisor::checkPendingList()
{
    if (closing)
        return;
    // One look at the process list serves every entry of this pass, as long
    // as nothing has been started since: an entry started here may be the
    // process that a later entry of the same name waits for.
    platform::ProcessSnapshot processes = platform::ProcessSnapshot::take();
    bool startedSinceSnapshot = false;
    bool anyStillRunning = false;
    for (int i = 0; i < pendingRestart.size(); ++i) {
        const QString path = pendingRestart.at(i).path;
        bool running = processes.contains(path.toStdString());
        if (!running && startedSinceSnapshot) {
            processes = platform::ProcessSnapshot::take();
            startedSinceSnapshot = false;
            running = processes.contains(path.toStdString());
        }
        if (running) {
            anyStillRunning = true;
            continue;
        }
        const QFileInfo program(path);
        if (!program.exists())
            continue;
        pendingRestart.removeAt(i);
        --i;
        // The absolute form: a relative path means one beside our working
        // directory, not beside the new working directory.
        QProcess::startDetached(program.absoluteFilePath(), {}, program.absolutePath());
        startedSinceSnapshot = true;
    }
    if (anyStillRunning)
        QTimer::singleShot(500, this, &Supervisor::checkPendingList);
}
