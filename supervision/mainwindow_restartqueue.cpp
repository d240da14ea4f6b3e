// Linked clients waiting to be started again.
#include "ui/mainwindow.h"

void MainWindow::queueRestart(const LinkedClient& client)
{
    Q_UNUSED(client)
}

void MainWindow::checkPendingList() {}
