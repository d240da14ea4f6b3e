// The client link: applications connect, announce themselves and send heartbeats.
#include "ui/mainwindow.h"

void MainWindow::sessionOpened() {}

void MainWindow::setConnection() {}

void MainWindow::disconnection() {}

void MainWindow::inMessage() {}

void MainWindow::portToolButtonClicked(bool on)
{
    Q_UNUSED(on)
}
