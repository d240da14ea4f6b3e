// The 500 ms supervision tick.
#include "ui/mainwindow.h"

#include <QDateTime>

void MainWindow::checkStateProcess()
{
    // Without this, a late tick could start a tracked application again during closing.
    if (closing)
        return;
    QStringList clientPaths;
    checkFrozenClients(QDateTime::currentDateTime(), clientPaths);
    checkTrackedApps();
    publishStatus(clientPaths);
}
