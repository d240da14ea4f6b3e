// Tracked applications: started, detached, whenever no process of their name runs.
#include "ui/mainwindow.h"

void MainWindow::restartPidApp(const QString& path)
{
    Q_UNUSED(path)
}

void MainWindow::checkTrackedApps()
{
}
