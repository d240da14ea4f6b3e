// Linked clients waiting to be started again.
#include "platform/process.h"
#include "supervision/detachedstart.h"
#include "supervision/supervisor.h"

#include <QFileInfo>
#include <QProcess>
#include <QTimer>

void Supervisor::queueRestart(LinkedClient client, appstate::LastEnd::Way way)
{
    const QFileInfo program(client.path);
    if (client.path.isEmpty() || !program.exists())
        return;
    // A listed child or tracked application is brought back by its own
    // supervision; starting it here as well would run it twice.
    const QString absolutePath = program.absoluteFilePath();
    bool listed = false;
    for (const ChildApp& app : qAsConst(childApps))
        listed |= !app.path.isEmpty() && QFileInfo(app.path).absoluteFilePath() == absolutePath;
    for (const PidApp& app : qAsConst(pidApps))
        listed |= !app.path.isEmpty() && QFileInfo(app.path).absoluteFilePath() == absolutePath;
    if (listed)
        return;
    // A client that keeps going down soon after Tendwell started it waits
    // longer each time.
    RunRecord& run = clientRuns[absolutePath];
    const qint64 delayMs = restartpolicy::delayAfterEnd(run.history, noteEnd(run, way, 0), options.restartRules);
    client.notBeforeMs = nowMs() + delayMs;
    if (delayMs > 0)
        noteWaiting(run, delayMs, client.path);
    pendingRestart.append(client);
    QTimer::singleShot(int(qMax<qint64>(500, delayMs)), this, &Supervisor::checkPendingList);
}

void Supervisor::checkPendingList()
{
    if (closing)
        return;
    // One look at the process list serves every entry of this pass, as long
    // as nothing has been started since: an entry started here may be the
    // process that a later entry of the same name waits for.
    // A list that cannot be read is no proof that the old process has gone.
    platform::ProcessSnapshot processes = platform::ProcessSnapshot::takeOwn();
    bool startedSinceSnapshot = false;
    bool anyStillRunning = !processes.valid();
    qint64 nextDueMs = -1;
    for (int i = 0; processes.valid() && i < pendingRestart.size(); ++i) {
        const QString path = pendingRestart.at(i).path;
        const qint64 waitMs = pendingRestart.at(i).notBeforeMs - nowMs();
        if (waitMs > 0) {
            nextDueMs = nextDueMs < 0 ? waitMs : qMin(nextDueMs, waitMs);
            continue;
        }
        bool running = processes.contains(path.toStdString());
        if (!running && startedSinceSnapshot) {
            processes = platform::ProcessSnapshot::takeOwn();
            startedSinceSnapshot = false;
            running = !processes.valid() || processes.contains(path.toStdString());
        }
        if (running) {
            anyStillRunning = true;
            continue;
        }
        const QFileInfo program(path);
        if (!program.exists())
            continue;
        // The absolute form: a relative path means one beside our working
        // directory, not beside the new working directory.
        RunRecord& run = clientRuns[program.absoluteFilePath()];
        noteStart(run);
        const detachedstart::Result result = detachedstart::start(program.absoluteFilePath(), program.absolutePath());
        if (!result.started) {
            logLine(tr("%1 failed to start: %2").arg(path, result.reason));
            noteFailedStart(run, result.reason);
            const qint64 delayMs = qMax<qint64>(500, restartpolicy::delayAfterEnd(run.history, 0, options.restartRules));
            noteWaiting(run, delayMs, path);
            pendingRestart[i].notBeforeMs = nowMs() + delayMs;
            nextDueMs = nextDueMs < 0 ? delayMs : qMin(nextDueMs, delayMs);
            continue;
        }
        noteRunning(run, result.pid);
        pendingRestart.removeAt(i);
        --i;
        startedSinceSnapshot = true;
    }
    if (anyStillRunning)
        nextDueMs = nextDueMs < 0 ? 500 : qMin<qint64>(nextDueMs, 500);
    if (nextDueMs >= 0)
        QTimer::singleShot(int(qMax<qint64>(1, nextDueMs)), this, &Supervisor::checkPendingList);
}
