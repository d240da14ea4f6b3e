// The 500 ms supervision tick.
#include "ui/mainwindow.h"

void MainWindow::checkStateProcess() {}
