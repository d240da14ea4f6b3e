#include "ui/mainwindow.h"

#include "app/instconf.h"
#include "log/cloger.h"
#include "ui/nofocusproxystyle.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QHeaderView>
#include <QTcpServer>
#include <QTimer>

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    setWindowIcon(QIcon(":/img/down.png"));
    setWindowFlags(Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::MSWindowsFixedSizeDialogHint);

    linkServer = nullptr;
    linkRunning = false;

    auto* conf = new InstConf(this);
    InstConf::setInstance(conf);
    setWindowTitle(conf->winTitle);

    setTrayIconActions();
    showTrayIcon();

    port = conf->port;
    logEnabled = conf->logViewEnabled;
    ui->portSpinBox->setValue(port);

    ui->processTableWidget->verticalHeader()->setDefaultSectionSize(20);
    // The table does not own its style; it lives as long as the application.
    tableStyle = new NoFocusProxyStyle();
    tableStyle->setParent(qApp);
    ui->processTableWidget->setStyle(tableStyle);

    initStartWithSystem();

    if (conf->networkEnabled) {
        sessionOpened();
        connect(ui->portToolButton, &QToolButton::clicked, this, &MainWindow::portToolButtonClicked);
    } else {
        ui->portLabel->setEnabled(false);
        ui->portSpinBox->setEnabled(false);
        ui->portToolButton->setEnabled(false);
    }

    readPidList();
    readChildList();

    timer = new QTimer(this);
    timer->setInterval(500);
    timer->setSingleShot(false);
    connect(timer, &QTimer::timeout, this, &MainWindow::checkStateProcess);
    timer->start();

    startHttpServer();

    logLine(tr("Tendwell started"));

    connect(ui->actionClose, &QAction::triggered, qApp, &QCoreApplication::quit);
}

MainWindow::~MainWindow()
{
    logLine(tr("Tendwell closed"));
    closing = true;
    timer->stop();
    // The link server and its sockets go now, while the window is whole: their
    // last signals must find a window that can still tell it is closing.
    delete linkServer;
    linkServer = nullptr;
    delete ui;
    ui = nullptr;
    // Ends the child applications without supervising their ends.
    stopChildApps();
    childApps.clear();
    pidApps.clear();
    pendingRestart.clear();
    linkedClients.clear();
}

void MainWindow::logLine(const QString& text)
{
    if (logEnabled)
        CLoger::instance()->addMessage(text, 0);
}
