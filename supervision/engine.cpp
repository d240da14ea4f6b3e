/*
 * Writes supervision messages to the log when logging is on, and condenses the record of a
 * program's runs into the state shown for it.
 */
#include "supervision/engine.h"

#include "log/cloger.h"

#include <QCoreApplication>

void EngineContext::logLine(const QString& text) const
{
    if (logEnabled)
        CLoger::instance()->addMessage(text, 0);
}

void EngineContext::logWaiting(const QString& path, qint64 delayMs) const
{
    // Rounded up to whole seconds: 1500 ms is shown as 2 s, and 1 ms as 1 s rather than 0.
    logLine(QCoreApplication::translate("Supervisor", "%1 keeps ending; next start in %2 s")
                .arg(path, QString::number((delayMs + 999) / 1000)));
}

appstate::AppState stateOf(appstate::ProgramId id, appstate::Kind kind, const QString& name, const QString& path,
                           const RunRecord& run)
{
    appstate::AppState state;
    state.id = id;
    state.kind = kind;
    state.name = name;
    state.path = path;
    state.state = run.state;
    state.pid = run.pid;
    // The first start is no restart: 3 starts give 2, and a program never started gives 0, not -1.
    state.restarts = qMax(0, run.starts - 1);
    state.upSince = run.upSince;
    state.lastStart = run.lastStart;
    state.nextStart = run.nextStart;
    state.failure = run.failure;
    state.lastEnd = run.lastEnd;
    state.windowSilentS = int(run.windowSilentMs / 1000);
    state.hangEnds = run.hangEnds;
    state.crashes = run.crashes;
    return state;
}
