// Tracked applications: started, detached, whenever no process of their name runs.
#include "platform/process.h"
#include "supervision/watchlist.h"
#include "ui/mainwindow.h"

void MainWindow::restartPidApp(const QString& path)
{
    logLine(tr("Restart pid app: %1").arg(path));
    // The result is not looked at: a start that fails is tried again at the
    // next tick, since no process of the name appears.
    QProcess::startDetached(watchlist::programToStart(path), QStringList(), watchlist::workingFolderOf(path));
}

void MainWindow::checkTrackedApps()
{
    if (pidApps.isEmpty())
        return;
    // One look at the process list answers for every tracked application.
    const platform::ProcessSnapshot snapshot = platform::ProcessSnapshot::take();
    for (const PidApp& app : qAsConst(pidApps))
        if (!snapshot.contains(app.processName.toStdString()))
            restartPidApp(app.path);
}
