// Child applications: launched at start, started again when they end.
#include "ui/mainwindow.h"

void MainWindow::launchChildApps() {}

void MainWindow::stopChildApps() {}

void MainWindow::app_started() {}

void MainWindow::app_finished(int exitCode, QProcess::ExitStatus exitStatus)
{
    Q_UNUSED(exitCode)
    Q_UNUSED(exitStatus)
}
