// Child applications: launched at start, started again when they end.
#include "supervision/children.h"

#include "platform/childlifetime.h"
#include "platform/process.h"
#include "platform/processtree.h"
#include "supervision/detachedstart.h"
#include "supervision/engine.h"
#include "supervision/watchlist.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QVariant>
#ifdef Q_OS_WIN
#include <windows.h>
#endif
#include <QMutexLocker>
#include <QThread>
#include <algorithm>

namespace {

// A child process that dies with Tendwell, however Tendwell ends.
class ChildProcess : public QProcess
{
public:
    explicit ChildProcess(QObject* parent) : QProcess(parent), parentPid(QCoreApplication::applicationPid())
    {
#ifdef Q_OS_WIN
        // Created suspended and let go once it is in the job of Tendwell's
        // children, so that whatever it starts is in that job too. Connected
        // first: it runs before anyone else hears of the start.
        setCreateProcessArgumentsModifier(
            [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_SUSPENDED; });
#endif
        connect(this, &QProcess::started, this, [this] {
            platform::tieChildToThisProcess(processId());
            platform::resumeChild(processId());
        });
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        setChildProcessModifier([pid = parentPid] {
            platform::endWithParentInChild(pid);
            platform::leadOwnGroupInChild();
        });
#endif
    }

protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    void setupChildProcess() override
    {
        platform::endWithParentInChild(parentPid);
        platform::leadOwnGroupInChild();
    }
#endif

private:
    const qint64 parentPid;
};

// What Qt calls a crash: on Windows an end with an exception code, elsewhere an
// end by a signal, whose number comes as the exit code.
constexpr bool crashCodesAreExitCodes()
{
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

// Children are asked to end when Tendwell quits; this long is waited for all
// of them together before the rest is killed.
constexpr int childEndWaitMs = 5000;
// How long after a child's end the look for what it left behind starts.
constexpr int leftoverLookDelayMs = 50;

bool isRunning(const QProcess* process)
{
    return process && process->state() != QProcess::NotRunning;
}

bool lists(const std::vector<platform::TreeProcess>& processes, qint64 pid)
{
    return std::any_of(processes.begin(), processes.end(),
                       [pid](const platform::TreeProcess& process) { return process.pid == pid; });
}

// Asks every process of `tree` to end; its root through `root` when the
// process list did not show it.
void askTreeToEnd(QProcess* root, const platform::TreeRoot& tree)
{
    const std::vector<platform::TreeProcess> processes = platform::treeProcesses(tree);
    platform::askToEnd(processes);
    if (isRunning(root) && !lists(processes, root->processId()))
        root->terminate();
}

// Kills what is left of `tree`; its root, while it runs, through `root`, so
// that its end reads as a kill.
void killTree(QProcess* root, const platform::TreeRoot& tree)
{
    std::vector<platform::TreeProcess> processes = platform::treeProcesses(tree);
    if (isRunning(root)) {
        const qint64 rootPid = root->processId();
        processes.erase(std::remove_if(processes.begin(), processes.end(),
                                       [rootPid](const platform::TreeProcess& process) { return process.pid == rootPid; }),
                        processes.end());
        root->kill();
    }
    platform::killNow(processes);
}

// The name a removed child's process keeps while it ends.
const char* const leavingNameProperty = "tendwellName";

} // namespace

QString exitEndLine(const QString& name, qint64 pid, int killedAfterMs)
{
    const QString line = ChildApps::tr("Ended %1 (pid %2) at exit").arg(name, QString::number(pid));
    if (killedAfterMs <= 0)
        return line;
    return ChildApps::tr("%1; killed: it did not end within %2 s").arg(line, QString::number((killedAfterMs + 999) / 1000));
}

appstate::LastEnd::Way childEndWay(int exitCode, QProcess::ExitStatus exitStatus)
{
    return appstate::wayOfEnd(exitCode, exitStatus == QProcess::CrashExit, crashCodesAreExitCodes());
}

QString childEndDetail(const QString& path, int exitCode, QProcess::ExitStatus exitStatus)
{
    appstate::LastEnd end;
    end.way = childEndWay(exitCode, exitStatus);
    end.code = exitCode;
    const QString code = appstate::codeText(end);
    switch (end.way) {
    case appstate::LastEnd::Way::Exception:
        return ChildApps::tr("%1 crashed with code %2").arg(path, code);
    case appstate::LastEnd::Way::Signal:
        return ChildApps::tr("%1 was ended by signal %2").arg(path, code);
    default:
        return ChildApps::tr("%1 exited with code %2").arg(path, code);
    }
}

ChildApps::ChildApps(EngineContext& context, QObject* parent) : QObject(parent), context(context)
{
    leftovers.startTimer.setSingleShot(true);
    leftovers.startTimer.setInterval(leftoverLookDelayMs);
    connect(&leftovers.startTimer, &QTimer::timeout, this, [this] {
        if (!closing)
            leftovers.pool.start([this] { lookForLeftovers(); });
    });
}

ChildApps::~ChildApps()
{
    stopAll();
}

const ChildApp* ChildApps::find(appstate::ProgramId id) const
{
    for (const ChildApp& app : childApps)
        if (app.id == id)
            return &app;
    return nullptr;
}

ChildApp* ChildApps::record(appstate::ProgramId id)
{
    return const_cast<ChildApp*>(find(id));
}

int ChildApps::indexOfProcess(const QObject* process) const
{
    for (int i = 0; i < childApps.size(); ++i)
        if (process && childApps.at(i).process == process)
            return i;
    return -1;
}

void ChildApps::launch(QVector<ChildApp> apps)
{
    const int first = childApps.size();
    for (ChildApp& app : apps) {
        app.id = context.newId();
        resolve(app);
        childApps.append(app);
        emit added(app.id);
    }
    launching = true;
    for (int i = first; i < childApps.size(); ++i) {
        ChildApp& app = childApps[i];
        app.process = new ChildProcess(this);
        connect(app.process, &QProcess::started, this, &ChildApps::app_started);
        connect(app.process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                &ChildApps::app_finished);
        connect(app.process, &QProcess::errorOccurred, this, &ChildApps::app_error);
        if (context.outputFileOf) {
            connect(app.process, &QProcess::readyReadStandardOutput, this, &ChildApps::app_output);
            connect(app.process, &QProcess::readyReadStandardError, this, &ChildApps::app_output);
        } else {
            // Output that nobody reads would pile up in Tendwell's memory for
            // as long as the child runs; standard input stays a pipe.
            app.process->setStandardOutputFile(QProcess::nullDevice());
            app.process->setStandardErrorFile(QProcess::nullDevice());
        }
        context.logLine(tr("Run child app: %1").arg(app.path));
        startChild(app);
    }
    launching = false;
}

void ChildApps::resolve(ChildApp& app)
{
    app.startProgram = watchlist::programToStart(app.path);
    app.startFolder = app.definition.folder.isEmpty() ? watchlist::workingFolderOf(app.path) : app.definition.folder;
}

void ChildApps::configure(ChildApp& app)
{
    // Taken at each start (a process that runs keeps what it was started with).
    const definitions::Program& definition = app.definition;
    app.process->setWorkingDirectory(app.startFolder);
    app.process->setProgram(app.startProgram);
    app.process->setArguments(definition.arguments);
    QProcessEnvironment environment = definition.environment.isEmpty()
                                          ? QProcessEnvironment::systemEnvironment()
                                          : detachedstart::environmentWith(definition.environment);
    // Every process started under this start of the child carries its mark.
    app.tree = platform::TreeRoot();
    app.tree.mark = platform::newTreeMark(app.id, ++app.starts);
    if (!app.tree.mark.empty())
        environment.insert(QString::fromLatin1(platform::treeMarkVariable()), QString::fromStdString(app.tree.mark));
    app.process->setProcessEnvironment(environment);
}

void ChildApps::remove(appstate::ProgramId id)
{
    int index = -1;
    for (int i = 0; i < childApps.size(); ++i)
        if (childApps.at(i).id == id)
            index = i;
    if (index < 0)
        return;
    const ChildApp app = childApps.takeAt(index);
    emit removed(id);
    if (!app.process)
        return;
    QProcess* process = app.process;
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    context.logLine(tr("Stop %1").arg(app.path));
    process->setProperty(leavingNameProperty, app.name);
    leaving.append(process);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process, &QObject::deleteLater);
    askTreeToEnd(process, app.tree);
    const QPointer<QProcess> root(process);
    const platform::TreeRoot tree = app.tree;
    QTimer::singleShot(app.definition.stopTimeoutMs, this, [this, root, tree] {
        if (!closing)
            killTree(root, tree);
    });
}

void ChildApps::relocate(appstate::ProgramId id, int listLine)
{
    if (ChildApp* app = record(id))
        app->listLine = listLine;
}

void ChildApps::redefine(appstate::ProgramId id, const ChildApp& fresh)
{
    ChildApp* app = record(id);
    if (!app)
        return;
    app->name = fresh.name;
    app->path = fresh.path;
    app->restartOnExit = fresh.restartOnExit;
    app->definition = fresh.definition;
    app->defined = fresh.defined;
    resolve(*app);
    emit changed(id);
    // A child the user stopped stays stopped; any other starts with the new definition.
    if (app->run.state != appstate::RunState::Stopped)
        act(id, appstate::Action::Restart);
}

void ChildApps::startChild(ChildApp& app)
{
    if (!keeperAsked) {
        keeperAsked = true;
        if (!platform::keepTreesFromOutlivingUs())
            context.logLine(tr("Processes started by children may outlive Tendwell: no keeper could be started"));
    }
    context.apply(app.run, lifecycle::Event::StartMade);
    // Before the environment is taken: under Wine the crash dialog is kept
    // away through it.
    platform::startProgramsWithoutCrashDialogs();
    configure(app);
    openOutput(app);
    app.process->start(QIODevice::ReadWrite);
    // Its identity now, while it cannot have been waited for yet: a child that
    // ends at once may be gone by the time its start is reported.
    if (const qint64 pid = app.process->processId()) {
        app.tree.pid = pid;
        app.tree.startTime = platform::processStartTime(pid).value_or(0);
    }
}

void ChildApps::openOutput(ChildApp& app)
{
    if (!context.outputFileOf)
        return;
    // Each start writes to the file of the name it has now.
    const QString path = context.outputFileOf(app.id);
    if (!app.output || app.output->path() != path)
        app.output = std::make_shared<programoutput::Writer>(path, context.outputLimits);
    app.outputPath = path;
    app.output->note(tr("started: %1").arg(app.path), QDateTime::currentDateTime());
}

void ChildApps::app_output()
{
    if (closing)
        return;
    const int index = indexOfProcess(sender());
    if (index < 0)
        return;
    ChildApp& app = childApps[index];
    if (app.output)
        takeOutput(app);
}

void ChildApps::takeOutput(ChildApp& app)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray out = app.process->readAllStandardOutput();
    if (!out.isEmpty())
        app.output->add(programoutput::Stream::Out, out, now);
    const QByteArray err = app.process->readAllStandardError();
    if (!err.isEmpty())
        app.output->add(programoutput::Stream::Err, err, now);
}

void ChildApps::stopAll()
{
    closing = true;
    leftovers.startTimer.stop();
    // A look for leftovers still under way ends first: what it found is
    // ended below with everything else.
    leftovers.pool.clear();
    leftovers.pool.waitForDone();
    // First cut every process off from the engine, so that no end below (nor
    // a signal still queued) reaches a slot; then ask every child and every
    // process started under one to end at once, give them time together, and
    // kill whatever still runs. Each child that ran is named in the log.
    struct Ending
    {
        QProcess* root = nullptr;
        QString name;
        qint64 pid = 0;
        bool killed = false;
    };
    QVector<Ending> endings;
    auto note = [&endings](QProcess* process, const QString& name) {
        endings.append({process, name, isRunning(process) ? process->processId() : 0, false});
    };
    for (const QPointer<QProcess>& process : qAsConst(leaving))
        if (process)
            note(process, process->property(leavingNameProperty).toString());
    leaving.clear();
    for (const ChildApp& app : qAsConst(childApps))
        if (app.process) {
            app.process->disconnect(this);
            note(app.process, app.name);
        }
    const std::vector<platform::TreeProcess> marked = platform::allTreeProcesses();
    platform::askToEnd(marked);
    for (const Ending& ending : qAsConst(endings))
        if (isRunning(ending.root) && !lists(marked, ending.root->processId()))
            ending.root->terminate();
    const QDeadlineTimer deadline(childEndWaitMs);
    for (const Ending& ending : qAsConst(endings))
        if (isRunning(ending.root))
            ending.root->waitForFinished(int(qMax<qint64>(1, deadline.remainingTime())));
    // What the children started may take a moment longer than they did.
    if (!marked.empty())
        while (!deadline.hasExpired() && !platform::allTreeProcesses().empty())
            QThread::msleep(20);
    platform::killNow(platform::allTreeProcesses());
    for (Ending& ending : endings)
        if (isRunning(ending.root)) {
            ending.killed = true;
            ending.root->kill();
            ending.root->waitForFinished(childEndWaitMs);
        }
    for (const Ending& ending : qAsConst(endings)) {
        if (ending.pid == 0)
            continue;
        context.logLine(ending.killed ? exitEndLine(ending.name, ending.pid, childEndWaitMs)
                                      : exitEndLine(ending.name, ending.pid));
    }
    for (ChildApp& app : childApps) {
        delete app.process;
        app.process = nullptr;
    }
}

void ChildApps::app_started()
{
    if (closing)
        return;
    const int index = indexOfProcess(sender());
    if (index < 0)
        return;
    ChildApp& app = childApps[index];
    const qint64 pid = app.process->processId();
    lifecycle::Facts facts;
    facts.pid = pid;
    facts.startTime = platform::processStartTime(pid).value_or(app.tree.pid == pid ? app.tree.startTime : 0);
    app.tree.pid = pid;
    app.tree.startTime = facts.startTime;
    platform::reportTreeRoot(pid, facts.startTime);
    context.apply(app.run, lifecycle::Event::Started, facts);
    const QString line = tr("%1 is started").arg(app.path);
    if (launching) {
        // Windows reports a start inside start() itself, Linux later through the
        // event loop: the line follows the start-up lines on both.
        const auto logLater = [this, line] {
            if (!closing)
                context.logLine(line);
        };
        QMetaObject::invokeMethod(this, logLater, Qt::QueuedConnection);
    } else {
        context.logLine(line);
    }
    emit changed(app.id);
}

void ChildApps::app_error(QProcess::ProcessError error)
{
    if (closing || error != QProcess::FailedToStart)
        return;
    const int index = indexOfProcess(sender());
    if (index < 0)
        return;
    ChildApp& app = childApps[index];
    context.logLine(tr("%1 failed to start: %2").arg(app.path, app.process->errorString()));
    lifecycle::Facts facts;
    facts.reason = app.process->errorString();
    const lifecycle::Step step = context.apply(app.run, lifecycle::Event::StartFailed, facts);
    if (step.effect == lifecycle::Effect::StartLater)
        scheduleChildStart(app, step.delayMs, true);
    else
        emit changed(app.id);
}

void ChildApps::app_finished(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (closing)
        return;
    const int index = indexOfProcess(sender());
    if (index < 0)
        return;
    ChildApp& app = childApps[index];
    // What it started ends with it, after whatever its end leads to.
    endLeftovers(app.tree, app.definition.stopTimeoutMs);
    // Ended by Tendwell because its window did not answer: that is its end,
    // whatever code the kill left.
    const int hangEndS = app.hangEndS;
    app.hangEndS = 0;
    const QString detail = hangEndS > 0
                               ? tr("%1 was ended: window not responding for %2 s").arg(app.path).arg(hangEndS)
                               : childEndDetail(app.path, exitCode, exitStatus);
    context.logLine(tr("%1 is stoped").arg(app.path));
    context.logLine(detail);
    if (app.output) {
        takeOutput(app);
        const QDateTime now = QDateTime::currentDateTime();
        app.output->finish(now);
        app.output->note(tr("ended: %1").arg(detail), now);
    }
    lifecycle::Facts facts;
    facts.way = childEndWay(exitCode, exitStatus);
    facts.code = exitCode;
    // A watch-list line: a normal end is the end of it unless the line says
    // "true" (an exit with code 0 takes its row away, any other stays shown);
    // a defined program follows its restart rule and stays listed. A crash is
    // what Qt calls one and, on Windows, any end by an exception (Qt takes
    // 0xE06D7363, an uncaught C++ exception, for a normal exit).
    const bool crashed = exitStatus == QProcess::CrashExit || facts.way == appstate::LastEnd::Way::Exception;
    facts.restart = definitions::restartsAfter(app.definition.restart, crashed, exitCode);
    facts.forgetCleanExit = !app.defined;
    if (hangEndS > 0) {
        // A hang is never the end of it: it is started again, by the restart policy's waits.
        facts.way = appstate::LastEnd::Way::Unresponsive;
        facts.code = hangEndS;
        facts.restart = true;
    }
    const lifecycle::Step step = context.apply(app.run, lifecycle::Event::Ended, facts);
    switch (step.effect) {
    case lifecycle::Effect::Forget: {
        // The object is the sender of this very signal: release it afterwards.
        app.process->deleteLater();
        const appstate::ProgramId id = app.id;
        // Its line is done: a reload must not take it for a new one.
        ChildApp done = childApps.takeAt(index);
        done.process = nullptr;
        finishedLines.append(done);
        emit removed(id);
        return;
    }
    case lifecycle::Effect::StartNow:
        // At once, inside the slot of its end: the child is down until it runs again.
        restartChild(app);
        return;
    case lifecycle::Effect::StartLater:
        scheduleChildStart(app, step.delayMs, false);
        return;
    default:
        emit changed(app.id);
        return;
    }
}

void ChildApps::scheduleChildStart(ChildApp& app, qint64 delayMs, bool later)
{
    if (delayMs <= 0 && !later) {
        restartChild(app);
        return;
    }
    if (delayMs > 0)
        context.logWaiting(app.path, delayMs);
    emit changed(app.id);
    // A failed start is never tried again inside its own error signal.
    armStartTimer(app.process, delayMs);
}

void ChildApps::armStartTimer(QProcess* process, qint64 delayMs)
{
    QTimer::singleShot(int(delayMs), Qt::PreciseTimer, process, [this, process] {
        const int index = indexOfProcess(process);
        if (closing || index < 0 || process->state() != QProcess::NotRunning)
            return;
        ChildApp& app = childApps[index];
        // Stopped by the user meanwhile, or started by the user already:
        // nothing to do. A timer that came early waits for the rest.
        const lifecycle::Step step = context.apply(app.run, lifecycle::Event::Due);
        if (step.effect == lifecycle::Effect::StartNow)
            restartChild(app);
        else if (step.effect == lifecycle::Effect::StartLater)
            armStartTimer(process, step.delayMs);
    });
}

void ChildApps::restartChild(ChildApp& app)
{
    context.logLine(tr("Restart %1").arg(app.path));
    startChild(app);
    emit changed(app.id);
}

void ChildApps::stopProcess(ChildApp& app)
{
    QProcess* process = app.process;
    if (process->state() == QProcess::NotRunning)
        return;
    askTreeToEnd(process, app.tree);
    const appstate::ProgramId id = app.id;
    const QPointer<QProcess> root(process);
    const platform::TreeRoot tree = app.tree;
    QTimer::singleShot(app.definition.stopTimeoutMs, this, [this, root, id, tree] {
        if (closing)
            return;
        const ChildApp* app = find(id);
        // Its root still runs only when it is this very start.
        const bool rootRuns = app && root && app->process == root && isRunning(root) && root->processId() == tree.pid;
        if (rootRuns)
            context.logLine(
                tr("%1 did not end within %2 ms; killed").arg(app->path).arg(app->definition.stopTimeoutMs));
        killTree(rootRuns ? root.data() : nullptr, tree);
    });
}

void ChildApps::endLeftovers(const platform::TreeRoot& tree, int timeoutMs)
{
    // Looked for on a thread of its own: reading the process list takes far
    // longer than a restart, and must hold up neither the restart nor the next
    // end of a child. Ends that come while a look is waiting join it.
    // The look starts a moment after the end, not at once: on a machine with
    // few cores it would otherwise take a core from the restart that follows
    // the end, while the new process is still being started.
    QMutexLocker lock(&leftovers.mutex);
    leftovers.trees.append({tree, timeoutMs});
    if (leftovers.lookQueued)
        return;
    leftovers.lookQueued = true;
    leftovers.startTimer.start();
}

void ChildApps::lookForLeftovers()
{
    for (;;) {
        QVector<EndedTree> trees;
        {
            QMutexLocker lock(&leftovers.mutex);
            trees.swap(leftovers.trees);
            if (trees.isEmpty() || closing) {
                leftovers.lookQueued = false;
                return;
            }
        }
        for (const EndedTree& ended : qAsConst(trees)) {
            const std::vector<platform::TreeProcess> left = platform::treeProcesses(ended.tree);
            if (left.empty())
                continue;
            platform::askToEnd(left);
            // What has not ended after the stop time-out is killed; the timer
            // lives on the engine's thread.
            const platform::TreeRoot tree = ended.tree;
            const int timeoutMs = ended.timeoutMs;
            QMetaObject::invokeMethod(
                this,
                [this, tree, timeoutMs] {
                    if (closing)
                        return;
                    QTimer::singleShot(timeoutMs, this, [this, tree] {
                        if (!closing)
                            platform::killNow(platform::treeProcesses(tree));
                    });
                },
                Qt::QueuedConnection);
        }
    }
}

void ChildApps::noteWindowSilence(appstate::ProgramId id, qint64 silentMs)
{
    ChildApp* app = record(id);
    if (!app || closing)
        return;
    if (::noteWindowSilence(app->run, silentMs))
        emit changed(id);
}

bool ChildApps::endUnresponsive(appstate::ProgramId id, qint64 pid, int silentS)
{
    ChildApp* app = record(id);
    if (!app || closing || !isRunning(app->process) || app->run.state != appstate::RunState::Running ||
        app->run.pid != pid || app->tree.pid != pid)
        return false;
    context.logLine(tr("%1: window not responding for %2 s; ending it").arg(app->path).arg(silentS));
    app->hangEndS = silentS;
    killTree(app->process, app->tree);
    return true;
}

bool ChildApps::act(appstate::ProgramId id, appstate::Action action)
{
    ChildApp* app = record(id);
    if (!app || closing)
        return false;
    lifecycle::Facts facts;
    facts.hasProcess = app->process && app->process->state() != QProcess::NotRunning;
    const lifecycle::Event event = lifecycle::eventOf(action);
    const lifecycle::Step step = context.apply(app->run, event, facts);
    switch (step.effect) {
    case lifecycle::Effect::Stop:
        context.logLine(tr("Stop %1").arg(app->path));
        stopProcess(*app);
        break;
    case lifecycle::Effect::StartNow:
        context.logLine(tr("Start %1").arg(app->path));
        startChild(*app);
        break;
    default:
        if (step.changed && event == lifecycle::Event::StopAsked)
            context.logLine(tr("Stop %1").arg(app->path)); // held while it waited: no process to end
        break;
    }
    if (step.changed || step.effect != lifecycle::Effect::None)
        emit changed(id);
    return step.changed || step.effect != lifecycle::Effect::None;
}
