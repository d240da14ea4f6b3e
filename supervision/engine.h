#pragma once

#include "log/programoutput.h"
#include "supervision/appstate.h"
#include "supervision/lifecycle.h"
#include "supervision/restartpolicy.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QString>
#include <functional>

// What the kinds of programs share inside one engine: the monotonic clock,
// the restart rules, the event log and the source of program ids.
class EngineContext
{
public:
    EngineContext(bool logEnabled, const restartpolicy::Rules& rules) : rules(rules), logEnabled(logEnabled)
    {
        clock.start();
    }

    // Monotonic ms: a changed wall clock moves no deadline.
    qint64 nowMs() const { return clock.elapsed(); }
    lifecycle::Now now() const { return {clock.elapsed(), QDateTime::currentDateTimeUtc()}; }
    // A new program id, never given before in this run.
    appstate::ProgramId newId() { return ++lastId; }
    // Hands a line to the event log when logging is on.
    void logLine(const QString& text) const;
    // Says that `path` is held back for `delayMs` before its next start.
    void logWaiting(const QString& path, qint64 delayMs) const;
    // One step of a program's life (see lifecycle.h), at this moment.
    lifecycle::Step apply(RunRecord& run, lifecycle::Event event, const lifecycle::Facts& facts = {}) const
    {
        return lifecycle::apply(run, event, now(), rules, facts);
    }

    const restartpolicy::Rules rules;
    const bool logEnabled;
    // The file that a start of program `id` writes its output to; empty (or
    // no function) when output is not kept.
    std::function<QString(appstate::ProgramId)> outputFileOf;
    // The same for a program known only by `name` (a linked client started again).
    std::function<QString(const QString& name)> outputFileNamed;
    programoutput::Limits outputLimits = programoutput::limitsFor(programoutput::defaultTotalBytes);

private:
    QElapsedTimer clock;
    appstate::ProgramId lastId = 0;
};

// A run record's state as the engine shows it.
appstate::AppState stateOf(appstate::ProgramId id, appstate::Kind kind, const QString& name, const QString& path,
                           const RunRecord& run);
