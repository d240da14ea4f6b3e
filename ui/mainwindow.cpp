#include "ui/mainwindow.h"

#include "app/instconf.h"
#include "log/cloger.h"
#include "supervision/supervisor.h"
#include "ui/nofocusproxystyle.h"
#include "ui/processtable.h"
#include "ui/processtableview.h"
#include "ui/trayattention.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>

namespace {

// The engine's options from the settings store.
Supervisor::Options engineOptions(const InstConf& conf)
{
    Supervisor::Options options;
    options.dataFolder = InstConf::dataFolder();
    options.outputFolder = QDir(InstConf::dataFolder()).filePath("output");
    options.outputBytes = qint64(qMax(1, conf.outputMaxMB)) * 1024 * 1024;
    options.logEnabled = conf.logViewEnabled;
    options.networkEnabled = conf.networkEnabled;
    options.port = conf.port;
    if (conf.dumpEnabled)
        options.hangDumpFolder = conf.dumpPath;
    return options;
}

} // namespace

MainWindow::MainWindow(QWidget* parent, FormBuild build) : QMainWindow(parent)
{
    setWindowIcon(QIcon(":/img/down.png"));
    setWindowFlags(Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::MSWindowsFixedSizeDialogHint);

    auto* conf = new InstConf(this);
    InstConf::setInstance(conf);
    setWindowTitle(conf->winTitle);

    setTrayIconActions();
    showTrayIcon();

    // The engine starts the link, reads the lists, launches the children and
    // starts its tick and the status page, in that order.
    // The link starts on the port of the settings: one outside 1..65535 is
    // said and leaves the link off rather than starting it on the port the
    // spin box brings it to (the button then starts it there).
    engine = new Supervisor(engineOptions(*conf), this);
    attention = new TrayAttention(engine, trayIcon, conf->notifyEnabled, this);
    connect(engine, &Supervisor::linkRunningChanged, this, &MainWindow::showLinkRunning);
    // A problem of a watch list or of programs.ini stays in the status bar
    // until the next one (the log and standard error have it as well).
    connect(engine, &Supervisor::noticed, this, [this](const QString& text) {
        lastNotice = text;
        if (ui)
            ui->statusBar->showMessage(text);
    });
    // The form (or, without it, the window itself) brings the autostart entry
    // up to date before the engine starts, as the check box did.
    if (build == FormBuild::Now)
        buildForm();
    else
        keepStartWithSystem();
    engine->start();
}

void MainWindow::showMinimisedAtStart()
{
    // The form brings the window's size when it is built. The window keeps a
    // size of its own until then, so that one brought back maximised straight
    // away is never tiny once made normal.
    showMinimized();
}

void MainWindow::buildForm()
{
    if (ui)
        return;
    ui = new Ui::MainWindow;
    ui->setupUi(this);
    // The form's own title gives way to the settings' one.
    setWindowTitle(InstConf::instance()->winTitle);
    if (isVisible()) {
        // Shown at once, not at the next turn of the event loop: the window is being drawn.
        centralWidget()->show();
        menuBar()->show();
        statusBar()->show();
    }

    const InstConf& conf = *InstConf::instance();
    ui->portSpinBox->setValue(conf.port);

    ui->processTableWidget->verticalHeader()->setDefaultSectionSize(20);
    processtable::setUpColumns(ui->processTableWidget);
    // The table does not own its style; it lives as long as the application.
    tableStyle = new NoFocusProxyStyle();
    tableStyle->setParent(qApp);
    ui->processTableWidget->setStyle(tableStyle);

    initStartWithSystem();

    tableView = new ProcessTableView(engine, ui->processTableWidget, this);
    initProgramActions();
    showLinkRunning(engine->isLinkRunning());
    if (!lastNotice.isEmpty())
        ui->statusBar->showMessage(lastNotice);
    if (conf.networkEnabled) {
        connect(ui->portToolButton, &QToolButton::clicked, this, &MainWindow::portToolButtonClicked);
    } else {
        ui->portLabel->setEnabled(false);
        ui->portSpinBox->setEnabled(false);
        ui->portToolButton->setEnabled(false);
    }

    // Not quit(): under Qt 6 it asks the windows to close first, and this one only hides.
    connect(ui->actionClose, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); });
}

// Asking for the form is what a test does before it looks at the window: it is built then.
Ui::MainWindow* MainWindow::form() const
{
    const_cast<MainWindow*>(this)->buildForm();
    return ui;
}

ProcessTableView* MainWindow::processTable() const
{
    form();
    return tableView;
}

QMenu* MainWindow::programMenu() const
{
    form();
    return rowMenu;
}

void MainWindow::setVisible(bool visible)
{
    // A window shown minimised needs no form until it is brought back (changeEvent).
    if (visible && !(windowState() & Qt::WindowMinimized))
        buildForm();
    QMainWindow::setVisible(visible);
}

MainWindow::~MainWindow()
{
    // The engine goes while the window is whole: it logs "Tendwell closed",
    // ends its link and ends the child applications.
    delete engine;
    engine = nullptr;
    delete ui;
    ui = nullptr;
}

void MainWindow::portToolButtonClicked(bool on)
{
    Q_UNUSED(on)
    if (engine->isLinkRunning()) {
        engine->stopLink();
        return;
    }
    const int port = ui->portSpinBox->value();
    // A port the link could start on is kept for the next run.
    if (engine->startLink(quint16(port)) && port != InstConf::instance()->port) {
        InstConf::instance()->port = port;
        InstConf::instance()->save();
    }
}

void MainWindow::showLinkRunning(bool running)
{
    if (!ui)
        return; // shown when the form is built
    ui->portToolButton->setIcon(QIcon(running ? ":/img/connected.png" : ":/img/disconnected.png"));
    // While the link runs the box shows the port it listens on.
    ui->portSpinBox->setReadOnly(running);
}

void MainWindow::logLine(const QString& text)
{
    if (InstConf::instance()->logViewEnabled)
        CLoger::instance()->addMessage(text, 0);
}
