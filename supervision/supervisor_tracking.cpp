// Tracked applications: started, detached, whenever no process of their name runs.
#include "platform/process.h"
#include "supervision/supervisor.h"
#include "supervision/watchlist.h"

#include <QProcess>

void Supervisor::restartPidApp(const QString& path)
{
    logLine(tr("Restart pid app: %1").arg(path));
    // The result is not looked at: a start that fails is tried again at the
    // next tick, since no process of the name appears.
    QProcess::startDetached(watchlist::programToStart(path), QStringList(), watchlist::workingFolderOf(path));
}

void Supervisor::checkTrackedApps()
{
    if (pidApps.isEmpty())
        return;
    // One look at the process list answers for every tracked application, as
    // long as nothing has been started since: a start may be the very process
    // that a later line looks for (two lines of one name start it once).
    platform::ProcessSnapshot snapshot = platform::ProcessSnapshot::take();
    bool startedSinceSnapshot = false;
    for (const PidApp& app : qAsConst(pidApps)) {
        const std::string name = app.processName.toStdString();
        if (snapshot.contains(name))
            continue;
        if (startedSinceSnapshot) {
            snapshot = platform::ProcessSnapshot::take();
            startedSinceSnapshot = false;
            if (snapshot.contains(name))
                continue;
        }
        restartPidApp(app.path);
        startedSinceSnapshot = true;
    }
}
