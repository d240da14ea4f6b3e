#pragma once

#include "supervision/appstate.h"
#include "supervision/records.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QVector>
#include <memory>
#include <unordered_map>

class EngineContext;

// What a tracked program is recognised by in the process list: one of the two
// (neither for a line without a program, which nothing answers).
struct ProcessLookup
{
    QString path; // the program file: a process that runs it (its executable or its script)
    QString name; // a process name: ProcessSnapshot's names of a process
};

// The process name given for it (the second word of its line, "process=" of
// its definition); else, when its program is written with a folder, that file,
// as it is started (a relative path taken against the current folder); else
// (a bare command, found on the search path) its file name.
ProcessLookup processLookupOf(const PidApp& app);

// The tracked applications of extern(pid).txt: started, detached, whenever no
// process of theirs runs (processLookupOf()). Once a process of a program is
// known (Tendwell started it, or found it in the process list) the system
// tells of its end (platform::ProcessWatch), and the program is dealt with at
// once; the process list is looked at, once a tick, only for programs whose
// process is not known or cannot be watched.
class TrackedApps : public QObject
{
    Q_OBJECT

public:
    TrackedApps(EngineContext& context, QObject* parent = nullptr);
    ~TrackedApps() override;

    // Takes the programs; each gets its id.
    void add(QVector<PidApp> apps);
    // No longer watches it; a process of it keeps running.
    void remove(appstate::ProgramId id);
    // Gives it a new definition; the process Tendwell started for it is
    // restarted with it.
    void redefine(appstate::ProgramId id, const PidApp& fresh);
    // Its line in the watch list moved (lines above it came or went).
    void relocate(appstate::ProgramId id, int listLine);
    // One tick's tracked step: one look at the process list for all of them
    // that need it (none while every program's process is watched).
    void check();
    // Whether the next tick has something to do: a program whose process is
    // not watched, or one that is being started, waits or is being stopped.
    bool needsTick() const;

    // The hang watch (see ChildApps): only the process Tendwell started for a
    // program is ever ended.
    void noteWindowSilence(appstate::ProgramId id, qint64 silentMs);
    bool endUnresponsive(appstate::ProgramId id, qint64 pid, int silentS);
    // Whether the process it shows is the one Tendwell started, and lives.
    static bool isOwnRunningProcess(const RunRecord& run);

    const QList<PidApp>& list() const { return pidApps; }
    const PidApp* find(appstate::ProgramId id) const;
    bool act(appstate::ProgramId id, appstate::Action action);

signals:
    void added(appstate::ProgramId id);
    void changed(appstate::ProgramId id);
    void removed(appstate::ProgramId id);

private:
    void restartPidApp(PidApp& app);

    // The system's notice of the end of a program's process.
    struct EndWatch;
    EndWatch* watchOf(const PidApp& app) const;
    // Watches the process `pid` of start time `startTime` for `app` (nothing
    // when the system cannot: the tick's look finds its end then).
    void watch(const PidApp& app, qint64 pid, quint64 startTime);
    void unwatch(appstate::ProgramId id);
    // A watched program's step without the process list: true when it is
    // done (its process runs), false when its process has ended.
    bool seeWatched(PidApp& app);
    void processEnded(appstate::ProgramId id);

    EngineContext& context;
    QList<PidApp> pidApps;
    std::unordered_map<appstate::ProgramId, std::unique_ptr<EndWatch>> watches;
    bool checkQueued = false;
    bool processListUnreadable = false; // said once until it can be read again
};
