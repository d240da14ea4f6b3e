#pragma once

#include "supervision/appstate.h"
#include "supervision/records.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QVector>

class EngineContext;

// The tracked applications of extern(pid).txt: started, detached, whenever no
// process of their name runs; looked for once a tick.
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
