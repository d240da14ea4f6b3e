#pragma once

#include "supervision/appstate.h"
#include "supervision/records.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QVector>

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
// process of theirs runs (processLookupOf()); looked for once a tick.
class TrackedApps : public QObject
{
    Q_OBJECT

public:
    TrackedApps(EngineContext& context, QObject* parent = nullptr);

    // Takes the programs; each gets its id.
    void add(QVector<PidApp> apps);
    // No longer watches it; a process of it keeps running.
    void remove(appstate::ProgramId id);
    // Gives it a new definition; the process Tendwell started for it is
    // restarted with it.
    void redefine(appstate::ProgramId id, const PidApp& fresh);
    // Its line in the watch list moved (lines above it came or went).
    void relocate(appstate::ProgramId id, int listLine);
    // One tick's tracked step: one look at the process list for all of them.
    void check();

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

    EngineContext& context;
    QList<PidApp> pidApps;
    bool processListUnreadable = false; // said once until it can be read again
};
