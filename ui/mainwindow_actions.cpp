// The About box, the Settings action and the start-at-logon check box.
#include "ui/mainwindow.h"

void MainWindow::initStartWithSystem() {}

void MainWindow::on_actionAbout_triggered() {}

void MainWindow::on_checkBoxStartWindows_stateChanged(int _state)
{
    Q_UNUSED(_state)
}

void MainWindow::on_actionSettings_triggered() {}
