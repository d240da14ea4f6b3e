// Tracked applications: started, detached, whenever no process of theirs runs.
#include "supervision/tracked.h"

#include "platform/process.h"
#include "platform/processwatch.h"
#include "platform/processtree.h"
#include "supervision/detachedstart.h"
#include "supervision/engine.h"
#include "supervision/watchlist.h"

#ifdef Q_OS_WIN
#include <QWinEventNotifier>
#else
#include <QSocketNotifier>
#endif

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

// The pids of the processes that count for a program, by its lookup.
std::vector<long long> pidsFound(const platform::ProcessSnapshot& snapshot, const ProcessLookup& lookup)
{
    return lookup.path.isEmpty() ? snapshot.pidsNamed(lookup.name.toStdString())
                                 : snapshot.pidsRunning(lookup.path.toStdString());
}

} // namespace

ProcessLookup processLookupOf(const PidApp& app)
{
    ProcessLookup lookup;
    if (!app.definition.processName.isEmpty())
        lookup.name = app.definition.processName;
    else if (watchlist::fileName(app.path) != app.path)
        lookup.path = watchlist::programToStart(app.path);
    else
        lookup.name = app.processName;
    return lookup;
}

struct TrackedApps::EndWatch
{
    platform::ProcessWatch process;
    QObject* notifier = nullptr; // fires once the process has ended

    ~EndWatch()
    {
        // The notifier lets go of the handle before the handle is closed; it
        // may be the very one that is firing now.
#ifdef Q_OS_WIN
        static_cast<QWinEventNotifier*>(notifier)->setEnabled(false);
#else
        static_cast<QSocketNotifier*>(notifier)->setEnabled(false);
#endif
        notifier->deleteLater();
    }
};

TrackedApps::TrackedApps(EngineContext& context, QObject* parent) : QObject(parent), context(context) {}

TrackedApps::~TrackedApps() = default;

TrackedApps::EndWatch* TrackedApps::watchOf(const PidApp& app) const
{
    const auto found = watches.find(app.id);
    if (found == watches.end() || found->second->process.pid() != app.run.pid)
        return nullptr;
    return found->second.get();
}

bool TrackedApps::needsTick() const
{
    for (const PidApp& app : pidApps)
        if (app.run.state != appstate::RunState::Stopped &&
            !(app.run.state == appstate::RunState::Running && watchOf(app)))
            return true;
    return false;
}

void TrackedApps::watch(const PidApp& app, qint64 pid, quint64 startTime)
{
    if (watchOf(app) && app.run.pid == pid)
        return;
    unwatch(app.id);
    platform::ProcessWatch process = platform::ProcessWatch::open(pid, startTime);
    if (!process.valid())
        return;
    auto watch = std::make_unique<EndWatch>();
    const appstate::ProgramId id = app.id;
#ifdef Q_OS_WIN
    auto* notifier = new QWinEventNotifier(reinterpret_cast<Qt::HANDLE>(process.nativeHandle()), this);
    connect(notifier, &QWinEventNotifier::activated, this, [this, id] { processEnded(id); });
#else
    auto* notifier = new QSocketNotifier(qintptr(process.nativeHandle()), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, id] { processEnded(id); });
#endif
    watch->process = std::move(process);
    watch->notifier = notifier;
    watches[id] = std::move(watch);
}

void TrackedApps::unwatch(appstate::ProgramId id)
{
    watches.erase(id);
}

bool TrackedApps::seeWatched(PidApp& app)
{
    RunRecord& run = app.run;
    // A running one's end is told; one just started is running once its
    // watch shows it alive.
    if (run.state == appstate::RunState::Running)
        return true;
    if (watchOf(app)->process.hasEnded()) {
        unwatch(app.id); // its notice is on its way; the look at the list deals with it now
        return false;
    }
    lifecycle::Facts facts;
    facts.pid = run.pid;
    if (context.apply(run, lifecycle::Event::SeenRunning, facts).changed)
        emit changed(app.id);
    return true;
}

void TrackedApps::processEnded(appstate::ProgramId id)
{
    unwatch(id);
    // The whole step, as the tick makes it, right after this turn of the
    // event loop: ends that come together are dealt with in one look.
    if (checkQueued)
        return;
    checkQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            checkQueued = false;
            check();
        },
        Qt::QueuedConnection);
}

void TrackedApps::add(QVector<PidApp> apps)
{
    for (PidApp& app : apps) {
        app.id = context.newId();
        pidApps.append(app);
        emit added(app.id);
    }
}

void TrackedApps::remove(appstate::ProgramId id)
{
    for (int i = 0; i < pidApps.size(); ++i)
        if (pidApps.at(i).id == id) {
            unwatch(id);
            pidApps.removeAt(i);
            emit removed(id);
            return;
        }
}

void TrackedApps::relocate(appstate::ProgramId id, int listLine)
{
    if (PidApp* app = const_cast<PidApp*>(find(id)))
        app->listLine = listLine;
}

void TrackedApps::redefine(appstate::ProgramId id, const PidApp& fresh)
{
    PidApp* app = const_cast<PidApp*>(find(id));
    if (!app)
        return;
    app->name = fresh.name;
    app->path = fresh.path;
    app->processName = fresh.processName;
    app->definition = fresh.definition;
    app->defined = fresh.defined;
    emit changed(id);
    if (startedProcessLives(app->run))
        act(id, appstate::Action::Restart);
    else
        unwatch(id); // someone else's process: the new lookup decides whether it counts
}

const PidApp* TrackedApps::find(appstate::ProgramId id) const
{
    for (const PidApp& app : pidApps)
        if (app.id == id)
            return &app;
    return nullptr;
}

void TrackedApps::restartPidApp(PidApp& app)
{
    context.logLine(tr("Restart pid app: %1").arg(app.path));
    context.apply(app.run, lifecycle::Event::StartMade);
    const definitions::Program& definition = app.definition;
    // Its output goes into its file (the file of the name it has now).
    if (context.outputFileOf)
        app.outputPath = context.outputFileOf(app.id);
    const detachedstart::Result result =
        detachedstart::start(watchlist::programToStart(app.path),
                             definition.folder.isEmpty() ? watchlist::workingFolderOf(app.path) : definition.folder,
                             definition.arguments, definition.environment, app.outputPath);
    if (!result.started) {
        context.logLine(tr("%1 failed to start: %2").arg(app.path, result.reason));
        lifecycle::Facts facts;
        facts.reason = result.reason;
        const lifecycle::Step step = context.apply(app.run, lifecycle::Event::StartFailed, facts);
        if (step.delayMs > 0)
            context.logWaiting(app.path, step.delayMs);
        return;
    }
    // Running only once the process list shows it or it has stayed a while.
    lifecycle::Facts facts;
    facts.pid = result.pid;
    facts.startTime = platform::processStartTime(result.pid).value_or(0);
    context.apply(app.run, lifecycle::Event::Spawned, facts);
    watch(app, facts.pid, facts.startTime);
}

void TrackedApps::check()
{
    // A program whose process is watched needs no look at the process list:
    // its end comes as a notice.
    bool anyUnwatched = false;
    for (PidApp& app : pidApps)
        if (app.run.state != appstate::RunState::Stopped && !(watchOf(app) && seeWatched(app)))
            anyUnwatched = true;
    if (!anyUnwatched)
        return;
    // One look at the process list answers for every tracked application, as
    // long as nothing has been started since: a start may be the very process
    // that a later line looks for (two lines of one name start it once). Only
    // our own user's processes count.
    platform::ProcessSnapshot snapshot = platform::ProcessSnapshot::takeOwn();
    if (!snapshot.valid()) {
        // Unknown is not missing: nothing is started on a list not read.
        if (!processListUnreadable)
            context.logLine(tr("The process list cannot be read; tracked programs are not checked until it can"));
        processListUnreadable = true;
        return;
    }
    processListUnreadable = false;
    bool startedSinceSnapshot = false;
    for (PidApp& app : pidApps) {
        RunRecord& run = app.run;
        if (run.state == appstate::RunState::Stopped)
            continue; // held by the user: not looked for, not started
        bool shown = false;
        if (watchOf(app))
            continue; // seen above
        if (startedProcessLives(run)) {
            lifecycle::Facts facts;
            facts.pid = run.pid;
            if (context.apply(run, lifecycle::Event::SeenRunning, facts).changed)
                emit changed(app.id);
            watch(app, run.pid, run.startTime);
            continue;
        }
        const ProcessLookup lookup = processLookupOf(app);
        std::vector<long long> running = pidsFound(snapshot, lookup);
        if (running.empty() && startedSinceSnapshot) {
            snapshot = platform::ProcessSnapshot::takeOwn();
            startedSinceSnapshot = false;
            if (!snapshot.valid())
                return;
            running = pidsFound(snapshot, lookup);
        }
        if (run.startedAtMs >= 0) {
            // The process started for it has ended (or was gone before its
            // start time could be read).
            lifecycle::Facts facts;
            facts.way = appstate::LastEnd::Way::Gone;
            const lifecycle::Step step = context.apply(run, lifecycle::Event::Ended, facts);
            shown = true;
            if (step.effect == lifecycle::Effect::None) {
                emit changed(app.id); // a stop the user asked for is done
                continue;
            }
            if (running.empty() && step.effect == lifecycle::Effect::StartLater) {
                if (!run.nameNoticeLogged)
                    context.logLine(
                        lookup.path.isEmpty()
                            ? tr("%1 ended; it counts as running while a process named %2 runs")
                                  .arg(app.path, lookup.name)
                            : tr("%1 ended; it counts as running while a process runs %2").arg(app.path, lookup.path));
                run.nameNoticeLogged = true;
                context.logWaiting(app.path, step.delayMs);
                emit changed(app.id);
                continue;
            }
        }
        if (run.state == appstate::RunState::Stopping) {
            emit changed(app.id);
            continue; // its end is awaited
        }
        if (!running.empty()) {
            // An instance that Tendwell did not start (or that changed its
            // process): its name or its program file decides.
            lifecycle::Facts facts;
            facts.pid = running.front();
            if (context.apply(run, lifecycle::Event::SeenRunning, facts).changed || shown)
                emit changed(app.id);
            quint64 startTime = snapshot.startTimeOf(facts.pid);
            if (startTime == 0)
                startTime = platform::processStartTime(facts.pid).value_or(0);
            watch(app, facts.pid, startTime);
            continue;
        }
        // Someone else's instance of it has gone.
        shown |= context.apply(run, lifecycle::Event::Vanished).changed;
        if (context.apply(run, lifecycle::Event::Due).effect != lifecycle::Effect::StartNow) {
            if (shown)
                emit changed(app.id);
            continue;
        }
        restartPidApp(app);
        startedSinceSnapshot = true;
        emit changed(app.id);
    }
}

bool TrackedApps::isOwnRunningProcess(const RunRecord& run)
{
    return run.state == appstate::RunState::Running && startedProcessLives(run);
}

void TrackedApps::noteWindowSilence(appstate::ProgramId id, qint64 silentMs)
{
    PidApp* app = const_cast<PidApp*>(find(id));
    if (!app)
        return;
    if (::noteWindowSilence(app->run, silentMs))
        emit changed(id);
}

bool TrackedApps::endUnresponsive(appstate::ProgramId id, qint64 pid, int silentS)
{
    PidApp* app = const_cast<PidApp*>(find(id));
    if (!app || app->run.pid != pid || !isOwnRunningProcess(app->run))
        return false;
    const platform::TreeProcess process{pid, app->run.startTime};
    context.logLine(tr("%1: window not responding for %2 s; ending it").arg(app->path).arg(silentS));
    lifecycle::Facts facts;
    facts.way = appstate::LastEnd::Way::Unresponsive;
    facts.code = silentS;
    const lifecycle::Step step = context.apply(app->run, lifecycle::Event::Unhealthy, facts);
    platform::killNow({process});
    context.logLine(tr("%1 was ended: window not responding for %2 s").arg(app->path).arg(silentS));
    // The tick starts it again once its wait is over.
    if (step.effect == lifecycle::Effect::Kill && step.delayMs > 0)
        context.logWaiting(app->path, step.delayMs);
    emit changed(id);
    return true;
}

bool TrackedApps::act(appstate::ProgramId id, appstate::Action action)
{
    PidApp* app = const_cast<PidApp*>(find(id));
    if (!app)
        return false;
    RunRecord& run = app->run;
    // Only the process Tendwell started is ever ended here: a process that
    // merely has the name may be anyone's.
    const bool ours = startedProcessLives(run);
    const bool othersRuns = run.state == appstate::RunState::Running && !ours;
    if (action == appstate::Action::Restart && othersRuns) {
        context.logLine(tr("%1 is not restarted: its process %2 was not started by Tendwell")
                            .arg(app->path, QString::number(run.pid)));
        return false;
    }
    lifecycle::Facts facts;
    facts.hasProcess = ours;
    const lifecycle::Event event = lifecycle::eventOf(action);
    const qint64 pid = run.pid;
    const lifecycle::Step step = context.apply(run, event, facts);
    switch (step.effect) {
    case lifecycle::Effect::Stop:
        context.logLine(tr("Stop %1, pid %2").arg(app->path, QString::number(pid)));
        platform::terminateProcess(pid);
        break;
    case lifecycle::Effect::StartNow:
        restartPidApp(*app);
        break;
    default:
        if (step.changed && othersRuns)
            context.logLine(tr("Stop %1: its process %2 was not started by Tendwell and is left running")
                                .arg(app->path, QString::number(pid)));
        else if (step.changed)
            context.logLine(tr("Stop %1").arg(app->path));
        break;
    }
    const bool acted = step.changed || step.effect != lifecycle::Effect::None;
    if (acted)
        emit changed(id);
    return acted;
}
