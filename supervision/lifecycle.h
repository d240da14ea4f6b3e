#pragma once

#include "supervision/appstate.h"
#include "supervision/records.h"
#include "supervision/restartpolicy.h"

#include <QDateTime>
#include <QString>

// One program's life as a table: its run state and an event give the next
// state and what its kind must do. apply() is the only writer of a run
// record's state and of its companions (pid, start times, waits, last end);
// it is pure: the time comes in as an argument, and nothing is started,
// ended or logged here. Each kind of program decides which event happened.
namespace lifecycle {

enum class Event
{
    StartMade,    // Tendwell is making a start of it now
    Spawned,      // the started process exists but is not yet seen running (facts: pid, startTime)
    Started,      // its process runs (facts: pid, startTime)
    SeenRunning,  // a process of it is seen running (facts: pid; the started one when it is run.pid)
    StartFailed,  // the start failed (facts: reason, minDelayMs)
    Ended,        // its process ended (facts: way, code, restart, minDelayMs)
    Vanished,     // a process of it that Tendwell did not start has gone
    Due,          // asks whether it may be started now (a timer fired, the tick came)
    StopAsked,    // the user stops it (facts: hasProcess)
    StartAsked,   // the user starts it
    RestartAsked, // the user restarts it (facts: hasProcess)
    Unhealthy,    // it runs but fails its check: it is ended and counts as ended (facts: way)
};

enum class Effect
{
    None,
    StartNow,   // start it at once
    StartLater, // start it after Step::delayMs; ask Due when the time comes
    Stop,       // end its process politely; its end comes back as Ended
    Kill,       // end its process at once; then, unless the next state is Stopped, start it
                // after Step::delayMs (0: at once)
    Forget,     // it ended cleanly and is done: the kind removes its record
};

// What the next state is and what to do.
struct Step
{
    appstate::RunState next = appstate::RunState::Starting;
    Effect effect = Effect::None;
    qint64 delayMs = 0;   // for StartLater and Kill
    bool changed = false; // the record changed in a way that is shown
};

// The moment of an event: monotonic milliseconds for every deadline, UTC for
// what is shown.
struct Now
{
    qint64 ms = 0;
    QDateTime utc;
};

// What the kind knows of an event; each event reads only the members it names.
// An end without a restart other than a clean exit always keeps the record,
// Exited, until the user starts it or it is taken out of its list: a failure
// is never shown as nothing.
struct Facts
{
    qint64 pid = 0;
    quint64 startTime = 0; // identity of `pid` (0 when unknown)
    appstate::LastEnd::Way way = appstate::LastEnd::Way::Gone;
    int code = 0;                // exit code or signal number of an end
    bool restart = true;         // Ended: the kind's rule starts it again after this end
    bool forgetCleanExit = true; // Ended with code 0 and no restart: the kind drops its record
    QString reason;              // StartFailed: the system's words
    qint64 minDelayMs = 0;       // the shortest wait the kind allows before a retry
    bool hasProcess = true;      // StopAsked/RestartAsked: a process that Tendwell may end is there
};

// The event of a user's action.
Event eventOf(appstate::Action action);

Step apply(RunRecord& run, Event event, const Now& now, const restartpolicy::Rules& rules, const Facts& facts = {});

// Names for tests and messages: "StartMade", "Started" ...
const char* eventName(Event event);
const char* effectName(Effect effect);

} // namespace lifecycle
