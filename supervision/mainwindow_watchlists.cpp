// Reading the two watch lists into records and table rows.
#include "ui/mainwindow.h"

void MainWindow::readPidList() {}

void MainWindow::readChildList()
{
    launchChildApps();
}
