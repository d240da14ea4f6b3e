#pragma once

#include "log/programoutput.h"
#include "platform/processtree.h"
#include "supervision/appstate.h"
#include "supervision/clientlaunch.h"
#include "supervision/definitions.h"
#include "supervision/restartpolicy.h"

#include <QDateTime>
#include <QString>
#include <memory>

class QProcess;
class QTimer;

// What the supervisor keeps of one program's runs: its process, its starts and
// ends, and the restart policy's memory of it.
struct RunRecord
{
    appstate::RunState state = appstate::RunState::Starting;
    qint64 pid = 0;          // the process started (or seen) for it; 0 when none
    quint64 startTime = 0;   // identity of `pid` when Tendwell started it; 0 otherwise
    int starts = 0;          // starts Tendwell made
    qint64 startedAtMs = -1; // monotonic time of the last start; -1 when none
    qint64 nextStartMs = -1; // monotonic time of the next start while waiting
    QDateTime upSince;       // UTC, while running
    QDateTime lastStart;     // UTC of the last start
    QDateTime nextStart;     // UTC of the next start while waiting
    QString failure;         // the system's reason of the last failed start
    appstate::LastEnd lastEnd;
    restartpolicy::History history;
    bool startAfterStop = false;   // while Stopping: a restart was asked, so it starts once ended
    bool nameNoticeLogged = false; // the name looked for has been said once
    qint64 windowSilentMs = 0;     // while running: how long its window has not answered (hang watch)
    int hangEnds = 0;              // ends because its window did not answer
    int crashes = 0;               // ends by a signal or an exception code
};

// Notes how long its window has not answered; true when the whole seconds
// shown for it change.
inline bool noteWindowSilence(RunRecord& run, qint64 silentMs)
{
    const bool shownChanges = run.windowSilentMs / 1000 != silentMs / 1000;
    run.windowSilentMs = silentMs;
    return shownChanges;
}

// A child application of extern(child).txt: started as a child process of
// Tendwell and started again when it ends.
struct ChildApp
{
    appstate::ProgramId id = 0;
    QString name;                // shown: as defined, else the file name of `path`
    QString path;                // as written in the watch list
    bool restartOnExit = false;  // second word exactly "true"
    QProcess* process = nullptr; // owned by the supervisor
    RunRecord run;
    // How it is started and its restart rule; for a watch-list line, the
    // line's meaning (no arguments, on-crash or "true": always).
    definitions::Program definition;
    bool defined = false; // from the definitions file, not a watch list
    int listLine = 0;     // its line in the watch list (from 1); 0 for a defined program
    // What is started and where, resolved once when it is listed: a relative
    // path means one from Tendwell's folder at that moment.
    QString startProgram;
    QString startFolder;
    // The process tree of its current (or last) start, and how many starts it had.
    platform::TreeRoot tree;
    unsigned long long starts = 0;
    // Its output file while Tendwell reads its output (the current or last start's).
    QString outputPath;
    std::shared_ptr<programoutput::Writer> output;
    // Seconds its window had not answered when Tendwell ended it for that; 0
    // when this start was not ended for a hang.
    int hangEndS = 0;
};

// A tracked application of extern(pid).txt: started, detached, whenever no
// process of its name runs.
struct PidApp
{
    appstate::ProgramId id = 0;
    QString name;        // shown: as defined, else `processName`
    QString path;        // what is started
    QString processName; // what is looked for in the process list
    RunRecord run;
    definitions::Program definition; // how it is started
    bool defined = false;            // from the definitions file, not a watch list
    QString outputPath;              // the file its output goes to, once Tendwell has started it
    int listLine = 0;                // its line in the watch list (from 1); 0 for a defined program
};

// A client connected over the client link. When it was last heard and its
// last heartbeat are kept by the link server, under `connection`.
struct LinkedClient
{
    appstate::ProgramId id = 0; // 0 while queued for a restart: it has no row then
    qint64 pid = 0;             // announced process
    QString path;               // announced program
    qint32 timeout = 10000;     // silence allowed, in ms
    qintptr connection = -1;    // the link server's connection; -1 once it is closed
    quint16 peerPort = 0;       // the client's port of the connection
    QString name;               // first column: "NoName" until announced
    QDateTime connectedUtc;     // when the connection was accepted
    // Identity of the announced process when it was accepted, so that a
    // reused pid is never killed in its place (0: none accepted).
    quint64 startTime = 0;
    qint64 notBeforeMs = 0; // while queued for a restart: monotonic time it may start
    // The arguments and working folder of the announced process, read when it
    // announced itself, to start it again the same way; nothing when they
    // could not be read or belong to another program than the announced one.
    // Never shown or logged: arguments may hold secrets.
    std::optional<clientlaunch::Launch> launch;
};
