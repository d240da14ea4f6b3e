// Tracked applications: started, detached, whenever no process of theirs runs.
#include "platform/process.h"
#include "supervision/detachedstart.h"
#include "supervision/supervisor.h"
#include "supervision/watchlist.h"

namespace {

// The process Tendwell started for a program, while that very process lives
// (its pid together with its start time), whatever name it shows.
bool startedProcessLives(const RunRecord& run)
{
    if (run.pid == 0 || run.startTime == 0)
        return false;
    const std::optional<unsigned long long> startTime = platform::processStartTime(run.pid);
    return startTime && *startTime == run.startTime;
}

} // namespace

void Supervisor::restartPidApp(PidApp& app)
{
    logLine(tr("Restart pid app: %1").arg(app.path));
    noteStart(app.run);
    const detachedstart::Result result =
        detachedstart::start(watchlist::programToStart(app.path), watchlist::workingFolderOf(app.path));
    if (!result.started) {
        logLine(tr("%1 failed to start: %2").arg(app.path, result.reason));
        noteFailedStart(app.run, result.reason);
        const qint64 delayMs = restartpolicy::delayAfterEnd(app.run.history, 0, options.restartRules);
        if (delayMs > 0)
            noteWaiting(app.run, delayMs, app.path);
        return;
    }
    noteRunning(app.run, result.pid);
    // Running only once the process list shows it or it has stayed a while.
    app.run.state = appstate::RunState::Starting;
    app.run.upSince = QDateTime();
}

void Supervisor::checkTrackedApps()
{
    if (pidApps.isEmpty())
        return;
    // One look at the process list answers for every tracked application, as
    // long as nothing has been started since: a start may be the very process
    // that a later line looks for (two lines of one name start it once). Only
    // our own user's processes count.
    platform::ProcessSnapshot snapshot = platform::ProcessSnapshot::takeOwn();
    if (!snapshot.valid()) {
        // Unknown is not missing: nothing is started on a list not read.
        if (!processListUnreadable)
            logLine(tr("The process list cannot be read; tracked programs are not checked until it can"));
        processListUnreadable = true;
        return;
    }
    processListUnreadable = false;
    bool startedSinceSnapshot = false;
    bool changed = false;
    for (PidApp& app : pidApps) {
        RunRecord& run = app.run;
        if (startedProcessLives(run)) {
            if (run.state != appstate::RunState::Running) {
                run.state = appstate::RunState::Running;
                run.upSince = run.lastStart;
                changed = true;
            }
            continue;
        }
        const std::string name = app.processName.toStdString();
        if (!snapshot.contains(name) && startedSinceSnapshot) {
            snapshot = platform::ProcessSnapshot::takeOwn();
            startedSinceSnapshot = false;
            if (!snapshot.valid())
                return;
        }
        const std::vector<long long> running = snapshot.pidsNamed(name);
        if (run.startedAtMs >= 0) {
            // The process started for it has ended (or was gone before its
            // start time could be read).
            const qint64 upMs = noteEnd(run, appstate::LastEnd::Way::Gone, 0);
            const qint64 delayMs = restartpolicy::delayAfterEnd(run.history, upMs, options.restartRules);
            changed = true;
            if (running.empty() && delayMs > 0) {
                if (!run.nameNoticeLogged)
                    logLine(tr("%1 ended; it counts as running while a process named %2 runs")
                                .arg(app.path, app.processName));
                run.nameNoticeLogged = true;
                noteWaiting(run, delayMs, app.path);
                continue;
            }
        }
        if (!running.empty()) {
            // An instance that Tendwell did not start (or that changed its
            // process): the name decides.
            if (run.state != appstate::RunState::Running || run.pid != running.front()) {
                run.state = appstate::RunState::Running;
                run.pid = running.front();
                run.startTime = 0;
                if (!run.upSince.isValid())
                    run.upSince = QDateTime::currentDateTimeUtc();
                changed = true;
            }
            continue;
        }
        if (run.state == appstate::RunState::Running) {
            // Someone else's instance of it has gone.
            noteEnd(run, appstate::LastEnd::Way::Gone, 0);
            changed = true;
        }
        if (run.nextStartMs >= 0 && nowMs() < run.nextStartMs)
            continue;
        restartPidApp(app);
        startedSinceSnapshot = true;
        changed = true;
    }
    if (changed)
        emit rowsChanged();
}
