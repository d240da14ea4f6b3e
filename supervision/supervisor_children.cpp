// Child applications: launched at start, started again when they end.
#include "platform/childlifetime.h"
#include "platform/process.h"
#include "supervision/supervisor.h"
#include "supervision/watchlist.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

namespace {

// A child process that dies with Tendwell, however Tendwell ends.
class ChildProcess : public QProcess
{
public:
    explicit ChildProcess(QObject* parent) : QProcess(parent), parentPid(QCoreApplication::applicationPid())
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        setChildProcessModifier([pid = parentPid] { platform::endWithParentInChild(pid); });
#endif
    }

protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    void setupChildProcess() override { platform::endWithParentInChild(parentPid); }
#endif

private:
    const qint64 parentPid;
};

// Index of the first record whose process sent the signal; -1 for none.
int indexOfProcess(const QList<ChildApp>& apps, const QObject* process)
{
    for (int i = 0; i < apps.size(); ++i)
        if (process && apps.at(i).process == process)
            return i;
    return -1;
}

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

} // namespace

QString childEndDetail(const QString& path, int exitCode, QProcess::ExitStatus exitStatus)
{
    if (exitStatus == QProcess::CrashExit && crashCodesAreExitCodes())
        return Supervisor::tr("%1 crashed with code 0x%2").arg(path, QString::number(uint(exitCode), 16).toUpper());
    if (exitStatus == QProcess::CrashExit)
        return Supervisor::tr("%1 was ended by signal %2").arg(path, QString::number(exitCode));
    return Supervisor::tr("%1 exited with code %2").arg(path, QString::number(exitCode));
}

void Supervisor::launchChildApps()
{
    launching = true;
    for (ChildApp& app : childApps) {
        app.process = new ChildProcess(this);
        connect(app.process, &QProcess::started, this, &Supervisor::app_started);
        connect(app.process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                &Supervisor::app_finished);
        connect(app.process, &QProcess::errorOccurred, this, &Supervisor::app_error);
        // Output that nobody reads would pile up in Tendwell's memory for as
        // long as the child runs; standard input stays a pipe.
        app.process->setStandardOutputFile(QProcess::nullDevice());
        app.process->setStandardErrorFile(QProcess::nullDevice());
        logLine(tr("Run child app: %1").arg(app.path));
        // Program and folder are fixed here, once: every restart uses the same.
        app.process->setWorkingDirectory(watchlist::workingFolderOf(app.path));
        app.process->setProgram(watchlist::programToStart(app.path));
        app.process->setArguments(QStringList());
        startChild(app);
    }
    launching = false;
}

void Supervisor::startChild(ChildApp& app)
{
    noteStart(app.run);
    app.process->start(QIODevice::ReadWrite);
}

void Supervisor::stopChildApps()
{
    // First cut every process off from the engine, so that no end below (nor
    // a signal still queued) reaches a slot; then ask them all to end at once,
    // give them time together, and kill whatever still runs.
    for (const ChildApp& app : qAsConst(childApps))
        if (app.process)
            app.process->disconnect(this);
    for (const ChildApp& app : qAsConst(childApps))
        if (app.process && app.process->state() != QProcess::NotRunning)
            app.process->terminate();
    const QDeadlineTimer deadline(childEndWaitMs);
    for (const ChildApp& app : qAsConst(childApps))
        if (app.process && app.process->state() != QProcess::NotRunning)
            app.process->waitForFinished(int(qMax<qint64>(1, deadline.remainingTime())));
    for (ChildApp& app : childApps) {
        if (!app.process)
            continue;
        if (app.process->state() != QProcess::NotRunning) {
            app.process->kill();
            app.process->waitForFinished(childEndWaitMs);
        }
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
    ChildApp& app = childApps[index];
    const qint64 pid = app.process->processId();
    platform::tieChildToThisProcess(pid);
    noteRunning(app.run, pid);
    const QString line = tr("%1 is started").arg(app.path);
    if (launching) {
        // Windows reports a start inside start() itself, Linux later through the
        // event loop: the line follows the start-up lines on both.
        const auto logLater = [this, line] {
            if (!closing)
                logLine(line);
        };
        QMetaObject::invokeMethod(this, logLater, Qt::QueuedConnection);
    } else {
        logLine(line);
    }
    emit rowsChanged();
}

void Supervisor::app_error(QProcess::ProcessError error)
{
    if (closing || error != QProcess::FailedToStart)
        return;
    const int index = indexOfProcess(childApps, sender());
    if (index < 0)
        return;
    ChildApp& app = childApps[index];
    logLine(tr("%1 failed to start: %2").arg(app.path, app.process->errorString()));
    noteFailedStart(app.run, app.process->errorString());
    scheduleChildStart(app, restartpolicy::delayAfterEnd(app.run.history, 0, options.restartRules), true);
}

void Supervisor::app_finished(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (closing)
        return;
    const int index = indexOfProcess(childApps, sender());
    if (index < 0)
        return;
    ChildApp& app = childApps[index];
    logLine(tr("%1 is stoped").arg(app.path));
    logLine(childEndDetail(app.path, exitCode, exitStatus));
    const qint64 upMs = noteEnd(app.run, exitStatus == QProcess::CrashExit && !crashCodesAreExitCodes()
                                             ? appstate::LastEnd::Way::Signal
                                             : appstate::LastEnd::Way::Exit,
                                exitCode);

    if (exitStatus == QProcess::NormalExit && !app.restartOnExit) {
        // The object is the sender of this very signal: release it afterwards.
        app.process->deleteLater();
        const int row = childRow(index);
        childApps.removeAt(index);
        emit rowsRemoved(row, 1);
        return;
    }
    scheduleChildStart(app, restartpolicy::delayAfterEnd(app.run.history, upMs, options.restartRules), false);
}

void Supervisor::scheduleChildStart(ChildApp& app, qint64 delayMs, bool afterFailure)
{
    if (delayMs <= 0 && !afterFailure) {
        // At once, inside the slot of its end: the child is down until it runs again.
        restartChild(app);
        return;
    }
    if (delayMs > 0)
        noteWaiting(app.run, delayMs, app.path);
    emit rowsChanged();
    // A failed start is never tried again inside its own error signal.
    QProcess* process = app.process;
    QTimer::singleShot(int(delayMs), process, [this, process] {
        const int index = indexOfProcess(childApps, process);
        if (closing || index < 0 || process->state() != QProcess::NotRunning)
            return;
        restartChild(childApps[index]);
    });
}

void Supervisor::restartChild(ChildApp& app)
{
    logLine(tr("Restart %1").arg(app.path));
    startChild(app);
    emit rowsChanged();
}
