#pragma once

#include "supervision/appstate.h"
#include "supervision/records.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QVector>
#include <atomic>

class EngineContext;

// How a child's end reads (appstate::wayOfEnd() for this system).
appstate::LastEnd::Way childEndWay(int exitCode, QProcess::ExitStatus exitStatus);

// The second log line of a child's end: its exit code, or what ended it,
// with the name of the code ("crashed with code 0xC0000005 (access
// violation)", "was ended by signal 11 (SIGSEGV)").
QString childEndDetail(const QString& path, int exitCode, QProcess::ExitStatus exitStatus);

// The line of a child ended because Tendwell quits: "Ended <name> (pid N) at
// exit", and how it was killed when it did not end within `killedAfterMs`.
QString exitEndLine(const QString& name, qint64 pid, int killedAfterMs = 0);

// The child applications of extern(child).txt: started as child processes
// of Tendwell, started again when they end as their line asks, stopped and
// started by the user.
class ChildApps : public QObject
{
    Q_OBJECT

public:
    ChildApps(EngineContext& context, QObject* parent = nullptr);
    // Ends the children without supervising their ends.
    ~ChildApps() override;

    // Takes the children (each gets its id), then starts them.
    void launch(QVector<ChildApp> apps);
    // Forgets a child at once; its process is asked to end and killed after
    // the child's stop time-out.
    void remove(appstate::ProgramId id);
    // Gives a child a new definition; one that runs is restarted with it.
    void redefine(appstate::ProgramId id, const ChildApp& fresh);
    // Its line in the watch list moved (lines above it came or went).
    void relocate(appstate::ProgramId id, int listLine);
    // Ends every child together: asked first, killed after a while. No end is
    // supervised after this.
    void stopAll();

    // The hang watch: how long its window has gone without answering (shown
    // while it runs); and the end of a child whose window has not answered
    // for `silentS` seconds: its tree is killed and it starts again, its end
    // noted as Unresponsive. False when `pid` is no longer its running process.
    void noteWindowSilence(appstate::ProgramId id, qint64 silentMs);
    bool endUnresponsive(appstate::ProgramId id, qint64 pid, int silentS);

    const QList<ChildApp>& list() const { return childApps; }
    // Watch-list children that ended for good with exit code 0 (without
    // "true"): their lines are still in the list, but they are not started
    // again. One that exited with another code keeps its record, Exited.
    QList<ChildApp>& finished() { return finishedLines; }
    const ChildApp* find(appstate::ProgramId id) const;
    bool act(appstate::ProgramId id, appstate::Action action);

signals:
    void added(appstate::ProgramId id);
    void changed(appstate::ProgramId id);
    void removed(appstate::ProgramId id);

private slots:
    void app_started();
    void app_finished(int exitCode, QProcess::ExitStatus exitStatus);
    void app_error(QProcess::ProcessError error);
    void app_output();

private:
    ChildApp* record(appstate::ProgramId id);
    int indexOfProcess(const QObject* process) const;
    // What is started and in which folder, from its path and definition.
    static void resolve(ChildApp& app);
    // Program, arguments, folder and environment of the child's next start.
    void configure(ChildApp& app);
    void startChild(ChildApp& app);
    // Opens the output file of the child's next start.
    void openOutput(ChildApp& app);
    // Writes what the child has written since the last look.
    void takeOutput(ChildApp& app);
    // Starts it again: "Restart %1", the start, the view told.
    void restartChild(ChildApp& app);
    // Starts it again after `delayMs` (at once for 0 unless `later`, inside
    // the slot of its end).
    void scheduleChildStart(ChildApp& app, qint64 delayMs, bool later);
    // Asks the lifecycle after `delayMs` whether the child of `process` is due.
    void armStartTimer(QProcess* process, qint64 delayMs);
    // Asks its process and every process started under it to end, and kills
    // what has not after its stop time-out.
    void stopProcess(ChildApp& app);
    // Ends what is left of a tree whose root has ended: asked first, killed
    // after `timeoutMs`. The process list is read on a thread of its own.
    void endLeftovers(const platform::TreeRoot& tree, int timeoutMs);
    // The thread's work: every tree that ended since it last looked.
    void lookForLeftovers();

    EngineContext& context;
    QList<ChildApp> childApps;
    QList<QPointer<QProcess>> leaving; // processes of removed children, until they end
    QList<ChildApp> finishedLines;
    struct EndedTree
    {
        platform::TreeRoot tree;
        int timeoutMs = 0;
    };
    // Trees whose root has ended, waiting for one thread to look for what is left of them.
    struct Leftovers
    {
        QMutex mutex;
        QVector<EndedTree> trees; // guarded by mutex, as lookQueued
        bool lookQueued = false;
        QThreadPool pool;
        QTimer startTimer; // on the engine's thread: holds the look until a restart has had its moment
        Leftovers() { pool.setMaxThreadCount(1); }
    } leftovers;
    std::atomic<bool> closing{false}; // being destroyed: no slot may touch records then
    bool launching = false;           // inside launch()
    bool keeperAsked = false;
};
