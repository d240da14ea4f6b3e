// The tray icon and the window's hide and show rules.
#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>

void MainWindow::setTrayIconActions()
{
    // The tray texts are plain strings: they do not go through the translation lookup.
    hideAction = new QAction(QStringLiteral("Hide"), this);
    showAction = new QAction(QStringLiteral("Show"), this);
    exitAction = new QAction(QStringLiteral("Exit"), this);
    connect(hideAction, &QAction::triggered, this, &QWidget::hide);
    connect(showAction, &QAction::triggered, this, &MainWindow::slotShowAction);
    // Not quit(): under Qt 6 it asks the windows to close first, and this one only hides.
    connect(exitAction, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); });

    trayIconMenu = new QMenu(this);
    trayIconMenu->addAction(hideAction);
    trayIconMenu->addAction(showAction);
    trayIconMenu->addSeparator();
    trayIconMenu->addAction(exitAction);
}

void MainWindow::showTrayIcon()
{
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setIcon(windowIcon()); // one decoded picture for both
    trayIcon->setContextMenu(trayIconMenu);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::trayIconActivated);
    trayIcon->show();
}

void MainWindow::leaveScreen()
{
    hide();
    if (trayIcon)
        trayIcon->hide();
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

bool MainWindow::canHideToTray()
{
    // Asked each time: a notification area can appear or go while the program runs.
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::changeEvent(QEvent* event)
{
    // Brought back from minimised: the form is there before the window is drawn.
    if (event->type() == QEvent::WindowStateChange && !isMinimized() && isVisible())
        buildForm();
    QMainWindow::changeEvent(event);
    // Without a notification area a hidden window could never come back, so it stays minimised.
    if (event->type() != QEvent::WindowStateChange || !isMinimized() || !canHideToTray())
        return;
    // Hidden once this event is done: showMinimized() shows the window again right after it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (isMinimized())
                hide();
        },
        Qt::QueuedConnection);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    logLine(tr("Close event received"));
    if (canHideToTray()) {
        // Accepted: the window is hidden and the program goes on in the tray.
        event->accept();
        return;
    }
    event->ignore();
    showMinimized();
}
