// Child applications: launched at start, started again when they end.
#include "supervision/supervisor.h"
#include "supervision/watchlist.h"

namespace {

// Index of the first record whose process sent the signal; -1 for none.
int indexOfProcess(const QList<ChildApp>& apps, const QObject* process)
{
    for (int i = 0; i < apps.size(); ++i)
        if (process && apps.at(i).process == process)
            return i;
    return -1;
}

// Children are ended when Tendwell quits; this long is waited for each one.
constexpr int childEndWaitMs = 5000;

} // namespace

void Supervisor::launchChildApps()
{
    for (ChildApp& app : childApps) {
        app.process = new QProcess(this);
        connect(app.process, &QProcess::started, this, &Supervisor::app_started);
        connect(app.process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                &Supervisor::app_finished);
        // Output that nobody reads would pile up in Tendwell's memory for as
        // long as the child runs; standard input stays a pipe.
        app.process->setStandardOutputFile(QProcess::nullDevice());
        app.process->setStandardErrorFile(QProcess::nullDevice());
        logLine(tr("Run child app: %1").arg(app.path));
        // Program and folder are fixed here, once: every restart uses the same.
        app.process->setWorkingDirectory(watchlist::workingFolderOf(app.path));
        app.process->setProgram(watchlist::programToStart(app.path));
        app.process->setArguments(QStringList());
        app.process->start(QIODevice::ReadWrite);
    }
}

void Supervisor::stopChildApps()
{
    // First cut every process off from this window, so that no end below (nor
    // a signal still queued) reaches a slot; then end them all before waiting.
    for (const ChildApp& app : qAsConst(childApps))
        if (app.process)
            app.process->disconnect(this);
    for (const ChildApp& app : qAsConst(childApps))
        if (app.process && app.process->state() != QProcess::NotRunning)
            app.process->kill();
    for (ChildApp& app : childApps) {
        if (!app.process)
            continue;
        if (app.process->state() != QProcess::NotRunning)
            app.process->waitForFinished(childEndWaitMs);
        delete app.process;
        app.process = nullptr;
    }
}

void Supervisor::app_started()
{
    if (closing)
        return;
    const int index = indexOfProcess(childApps, sender());
    if (index < 0)
        return;
    logLine(tr("%1 is started").arg(childApps.at(index).path));
}

void Supervisor::app_finished(int exitCode, QProcess::ExitStatus exitStatus)
{
    Q_UNUSED(exitCode)
    if (closing)
        return;
    const int index = indexOfProcess(childApps, sender());
    if (index < 0)
        return;
    const ChildApp& app = childApps.at(index);
    logLine(tr("%1 is stoped").arg(app.path));

    if (exitStatus == QProcess::NormalExit && !app.restartOnExit) {
        // The object is the sender of this very signal: release it afterwards.
        app.process->deleteLater();
        const int row = childRow(index);
        childApps.removeAt(index);
        emit rowsRemoved(row, 1);
        return;
    }

    // At once, inside this slot: the child is down until it runs again.
    logLine(tr("Restart %1").arg(app.path));
    app.process->start(QIODevice::ReadWrite);
}
