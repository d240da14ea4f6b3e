// The tray icon and the window's hide and show rules.
#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>

void MainWindow::setTrayIconActions()
{
    hideAction = new QAction(tr("Hide"), this);
    showAction = new QAction(tr("Show"), this);
    exitAction = new QAction(tr("Exit"), this);
    connect(hideAction, &QAction::triggered, this, &QWidget::hide);
    connect(showAction, &QAction::triggered, this, &MainWindow::slotShowAction);
    connect(exitAction, &QAction::triggered, qApp, &QCoreApplication::quit);

    trayIconMenu = new QMenu(this);
    trayIconMenu->addAction(hideAction);
    trayIconMenu->addAction(showAction);
    trayIconMenu->addSeparator();
    trayIconMenu->addAction(exitAction);
}

void MainWindow::showTrayIcon()
{
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setIcon(QIcon(":/img/down.png"));
    trayIcon->setContextMenu(trayIconMenu);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::trayIconActivated);
    trayIcon->show();
}

void MainWindow::trayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
        emit showAction->triggered(false);
}

void MainWindow::trayActionExecute()
{
    emit showAction->triggered(false);
}

void MainWindow::slotShowAction()
{
    activateWindow();
    showNormal();
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        hide();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    logLine(tr("Close event received"));
    event->accept();
}
