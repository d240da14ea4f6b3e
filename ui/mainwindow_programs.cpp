// One program's actions: the table's context menu (start, stop, restart, show
// output, edit, remove), a double-click to edit, and File → Add program.
#include "supervision/supervisor.h"
#include "ui/mainwindow.h"
#include "ui/processtableview.h"
#include "ui/programactions.h"
#include "ui/outputview.h"
#include "ui/programdialog.h"
#include "ui_mainwindow.h"

#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>

// Called once, from buildForm(), after the table view exists: the double-click handler reads it,
// and the aiming below asks the engine for state. The menu holds the form's own actions, so
// enabling or disabling one shows wherever else that action appears.
void MainWindow::initProgramActions()
{
    rowMenu = new QMenu(this);
    rowMenu->setObjectName("programMenu");
    rowMenu->addAction(ui->actionStartProgram);
    rowMenu->addAction(ui->actionStopProgram);
    rowMenu->addAction(ui->actionRestartProgram);
    rowMenu->addSeparator();
    rowMenu->addAction(ui->actionShowOutput);
    rowMenu->addSeparator();
    rowMenu->addAction(ui->actionEditProgram);
    rowMenu->addAction(ui->actionRemoveProgram);
    // Sets the enabled flags before a row has been chosen; id 0 stands for no program.
    aimProgramActions(0);

    QTableWidget* table = ui->processTableWidget;
    connect(table, &QWidget::customContextMenuRequested, this, &MainWindow::showProgramMenu);
    connect(table, &QTableWidget::cellDoubleClicked, this, [this](int row) {
        // Aimed first, because the edit action opens whatever actionsProgram holds, which may
        // still be the row of an earlier menu.
        aimProgramActions(tableView->idAt(row));
        if (ui->actionEditProgram->isEnabled())
            ui->actionEditProgram->trigger();
    });
    connect(ui->actionStartProgram, &QAction::triggered, this, [this] { actOnProgram(appstate::Action::Start); });
    connect(ui->actionStopProgram, &QAction::triggered, this, [this] { actOnProgram(appstate::Action::Stop); });
    connect(ui->actionRestartProgram, &QAction::triggered, this, [this] { actOnProgram(appstate::Action::Restart); });
    connect(ui->actionEditProgram, &QAction::triggered, this, [this] { openProgramDialog(actionsProgram); });
    connect(ui->actionRemoveProgram, &QAction::triggered, this, &MainWindow::removeProgram);
    connect(ui->actionShowOutput, &QAction::triggered, this, [this] {
        // Read at the moment of the click, so the path is the one the engine reports now. The view
        // is shown without blocking and deletes itself on close, so several can be open side by
        // side.
        const appstate::AppState state = engine->state(actionsProgram);
        if (state.output.isEmpty())
            return;
        auto* view = new OutputView(state.handle, state.output, this);
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->show();
    });
    connect(ui->actionAddProgram, &QAction::triggered, this, [this] { openProgramDialog(0); });
}

void MainWindow::showProgramMenu(const QPoint& pos)
{
    QTableWidget* table = ui->processTableWidget;
    // The position is in viewport coordinates, which rowAt() expects; below the last row it gives
    // -1.
    const appstate::ProgramId id = tableView->idAt(table->rowAt(pos.y()));
    if (id == 0)
        return;
    // popup() returns at once, so the choice arrives later and finds its program through
    // actionsProgram.
    aimProgramActions(id);
    rowMenu->popup(table->viewport()->mapToGlobal(pos));
}

// Makes `id` the target of the row actions. The flags are a snapshot of its state at this call;
// they do not follow later changes until the next aiming.
void MainWindow::aimProgramActions(appstate::ProgramId id)
{
    actionsProgram = id;
    const ApplicableActions applicable = applicableActions(engine->state(id));
    ui->actionStartProgram->setEnabled(applicable.start);
    ui->actionStopProgram->setEnabled(applicable.stop);
    ui->actionRestartProgram->setEnabled(applicable.restart);
    ui->actionEditProgram->setEnabled(applicable.edit);
    ui->actionRemoveProgram->setEnabled(applicable.remove);
    ui->actionShowOutput->setEnabled(applicable.showOutput);
}

void MainWindow::actOnProgram(appstate::Action action)
{
    engine->act(actionsProgram, action);
}

void MainWindow::openProgramDialog(appstate::ProgramId id)
{
    // For a new program the dialog gets a default-constructed definition; for an existing one, a
    // copy, so edits reach the engine only through `save`.
    definitions::Program program;
    ProgramDialog::Save save;
    if (id == 0) {
        // The new id becomes a yes or no for the dialog: 0 means the program was not added.
        save = [engine = engine](const definitions::Program& added, QString* error) {
            return engine->addProgram(added, error) != 0;
        };
    } else {
        const std::optional<definitions::Program> known = engine->definition(id);
        if (!known)
            return; // a linked client, or a program gone meanwhile
        program = *known;
        // The id is captured by value: aiming the actions at another row while the dialog is open
        // does not redirect the save.
        save = [engine = engine, id](const definitions::Program& changed, QString* error) {
            return engine->updateProgram(id, changed, error);
        };
    }
    auto* dialog = new ProgramDialog(program, save, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(id == 0 ? tr("Add program") : tr("Edit %1").arg(engine->state(id).name));
    // Window-modal and not exec(): the table goes on changing while the dialog is open.
    dialog->open();
}

void MainWindow::removeProgram()
{
    // Id and name are taken before the question box, which runs its own event loop, so the
    // question, the removal and the error text concern the same program. Without an interactive
    // display the removal goes ahead unasked.
    const appstate::ProgramId id = actionsProgram;
    const QString name = engine->state(id).name;
    if (isInteractiveDisplay() &&
        QMessageBox::question(this, tr("Tendwell"), tr("Remove %1?").arg(name)) != QMessageBox::Yes)
        return;
    QString error;
    if (!engine->removeProgram(id, &error))
        ui->statusBar->showMessage(tr("%1 was not removed: %2").arg(name, error));
}

// The minimal platform counts as non-interactive too.
bool MainWindow::isInteractiveDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}
