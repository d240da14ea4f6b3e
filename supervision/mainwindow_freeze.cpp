// Linked clients that fell silent, and the status handed to the HTTP page.
#include "ui/mainwindow.h"

void MainWindow::checkFrozenClients(const QDateTime& now, QStringList& clientPaths)
{
    Q_UNUSED(now)
    Q_UNUSED(clientPaths)
}

void MainWindow::publishStatus(const QStringList& clientPaths)
{
    Q_UNUSED(clientPaths)
}
