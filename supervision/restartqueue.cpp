// Linked clients waiting to be started again.
#include "platform/process.h"
#include "supervision/detachedstart.h"
#include "supervision/engine.h"
#include "supervision/linked.h"

#include <QFileInfo>
#include <QTimer>
#include <limits>

namespace {

// How soon the queue looks again for an old process that still runs: first
// after firstRecheckMs, each time twice as long, at most lastRecheckMs.
constexpr qint64 firstRecheckMs = 2;
constexpr qint64 lastRecheckMs = 500;
// How long after a dropped connection its entry is first looked at.
constexpr qint64 droppedGraceMs = 500;

} // namespace

void LinkedClients::queueRestart(LinkedClient client, appstate::LastEnd::Way way, bool askedByUser)
{
    const QFileInfo program(client.path);
    if (client.path.isEmpty() || !program.exists())
        return;
    // A listed child or tracked application is brought back by its own
    // supervision; starting it here as well would run it twice.
    const QString absolutePath = program.absoluteFilePath();
    if (isListed(absolutePath))
        return;
    // A client that keeps going down soon after Tendwell started it waits
    // longer each time; a restart the user asked for starts at once.
    RunRecord& run = clientRuns[absolutePath];
    if (askedByUser)
        context.apply(run, lifecycle::Event::RestartAsked);
    lifecycle::Facts facts;
    facts.way = way;
    const lifecycle::Step step = context.apply(run, lifecycle::Event::Ended, facts);
    const qint64 delayMs = step.effect == lifecycle::Effect::StartLater ? step.delayMs : 0;
    client.id = 0;
    client.notBeforeMs = context.nowMs() + delayMs;
    if (delayMs > 0)
        context.logWaiting(client.path, delayMs);
    pendingRestart.append(client);
    // A process that Tendwell ended (frozen, or restarted by the user) is
    // waited for only as long as it still runs: its entry is looked at once
    // the event that queued it is dealt with. One that closed its connection
    // ends on its own and is given a moment first.
    const bool endedByUs = way == appstate::LastEnd::Way::Frozen || askedByUser;
    stillRunningRecheckMs = 0;
    schedulePendingCheck(qMax(delayMs, endedByUs ? qint64(0) : droppedGraceMs));
}

void LinkedClients::schedulePendingCheck(qint64 delayMs)
{
    const qint64 waitMs = qBound(qint64(0), delayMs, qint64(std::numeric_limits<int>::max()));
    if (pendingTimer.isActive() && pendingTimer.remainingTime() <= waitMs)
        return;
    pendingTimer.start(int(waitMs));
}

void LinkedClients::checkPendingList()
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
        const qint64 waitMs = pendingRestart.at(i).notBeforeMs - context.nowMs();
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
        context.apply(run, lifecycle::Event::StartMade);
        // As the announced process was started, where that is known; in the
        // program's folder when its working folder has gone since.
        QStringList arguments;
        QString folder = program.absolutePath();
        if (const std::optional<clientlaunch::Launch>& launch = pendingRestart.at(i).launch) {
            arguments = launch->arguments;
            if (QFileInfo(launch->folder).isDir())
                folder = launch->folder;
            else
                context.logLine(tr("%1: its working folder %2 no longer exists; it starts in its program's folder")
                                    .arg(path, launch->folder));
        }
        // Its output goes to the file of its program's name.
        const QString outputFile = context.outputFileNamed ? context.outputFileNamed(program.fileName()) : QString();
        const detachedstart::Result result =
            detachedstart::start(program.absoluteFilePath(), folder, arguments, {}, outputFile);
        if (!result.started) {
            context.logLine(tr("%1 failed to start: %2").arg(path, result.reason));
            lifecycle::Facts facts;
            facts.reason = result.reason;
            facts.minDelayMs = 500;
            const qint64 delayMs = context.apply(run, lifecycle::Event::StartFailed, facts).delayMs;
            context.logWaiting(path, delayMs);
            pendingRestart[i].notBeforeMs = context.nowMs() + delayMs;
            nextDueMs = nextDueMs < 0 ? delayMs : qMin(nextDueMs, delayMs);
            continue;
        }
        lifecycle::Facts facts;
        facts.pid = result.pid;
        facts.startTime = platform::processStartTime(result.pid).value_or(0);
        context.apply(run, lifecycle::Event::Started, facts);
        clientOutputs.insert(program.absoluteFilePath(), outputFile);
        pendingRestart.removeAt(i);
        --i;
        startedSinceSnapshot = true;
    }
    // An old process that still runs is mostly one just ended (a frozen client
    // killed a moment ago): looked for again soon, then less and less often,
    // up to twice a second for one that goes on running.
    if (anyStillRunning) {
        stillRunningRecheckMs = qBound(qint64(firstRecheckMs), qint64(stillRunningRecheckMs * 2), qint64(lastRecheckMs));
        nextDueMs = nextDueMs < 0 ? stillRunningRecheckMs : qMin(nextDueMs, stillRunningRecheckMs);
    }
    if (nextDueMs >= 0) {
        pendingTimer.stop();
        schedulePendingCheck(qMax<qint64>(1, nextDueMs));
    }
}
